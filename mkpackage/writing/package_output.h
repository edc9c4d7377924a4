// The package as it is written by writeContents (content_placing.cpp):
// output through a buffer, and the bytes written so far read back or
// compared where they still are.
#pragma once

#include <cstdint>
#include <string>

// Output through a buffer, so that many small contents go out in a few
// large writes; flushed before anything else touches the file.
struct Output {
    int file;
    uint64_t end;  // where the next byte goes
    std::string pending;
};

// Writes out what is pending; false with *why when the package cannot be
// written.
bool flushOutput(Output* out, std::string* why);

// Adds bytes to what is pending, written out once the buffer is full.
bool appendOutput(Output* out, const char* bytes, size_t size, std::string* why);

// The SHA-256 of bytes.
std::string sha256(const char* bytes, size_t size);

// The SHA-256 of `size` bytes at offset of the package written so far.
bool digestOfWritten(Output* out, uint64_t offset, uint64_t size, std::string* digest,
                     std::string* why);

// Whether `size` bytes at offset of the package written so far are the
// same as bytes, into *same: compared in the output buffer where they
// still are, read back otherwise. False when they cannot be read back.
bool sameAsWritten(Output* out, uint64_t offset, const char* bytes, size_t size, bool* same,
                   std::string* why);
