// The contents of a --tree package: which of them hold the same bytes, and
// their bytes copied from the tree into the package as it is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mkpackage/tree/tree_items.h"

// Which contents are the same bytes, so that they share one range of the
// package, as their index in *order: for each item given, the index of the
// first item with the same bytes (itself for the first). Only items of one
// size are compared, by the SHA-256 of their first 64 KiB, and those alike
// there by the SHA-256 of the whole: the bytes are read from disk in a
// bounded buffer, never all at once. A file that cannot be read as the
// walk found it is noted as a problem.
void findSameContents(const std::vector<const Item*>& items, std::vector<size_t>* order);

// A 64-bit hash of a small content and its size, for finding the earlier
// contents that may hold the same bytes: contents alike in it are compared
// byte for byte before they share a range.
uint64_t smallContentHash(const char* bytes, size_t size);

// Writes the contents, in order, to the package open at file from offset
// start on, each at the end of what is written so far unless it holds the
// same bytes as an earlier one, whose place it then shares: *offsets gets
// each one's place, *end the package's size. Each file is read once, as
// the walk found it; only contents of one size are compared (a small one,
// of 64 KiB or less, by smallContentHash and then byte for byte, and not
// at all when no other content has its size; a large
// one by the SHA-256 of its first 64 KiB and, where those agree, of the
// whole, taken back from the package when it is the same). False with
// *why, and *failed the item concerned (nullptr when writing the package
// failed).
bool writeContents(int file, uint64_t start, const std::vector<const Item*>& contents,
                   std::vector<uint64_t>* offsets, uint64_t* end, std::string* why,
                   const Item** failed);

// Copies a tree file's bytes to out, exactly the size the walk found; false
// with *why when the file is not as the walk found it (replaced, shorter,
// longer, written to) or cannot be read or written.
bool copyTreeFile(int out, const Item& item, std::string* why);

// What the contents' files share (same_contents.cpp, content_placing.cpp,
// file_copy.cpp, package_output.cpp).

// How much of a file is compared before the whole is: files of one size
// that differ at all mostly differ here.
constexpr uint64_t kPrefixBytes = 64 * 1024;

// The buffer a file is read through, for hashing and for copying where the
// kernel cannot copy it itself.
constexpr size_t kBufferBytes = 1 << 20;

// That buffer, one for the run.
std::vector<char>& contentBuffer();

// A content small enough to be read whole, exactly its walked size: its
// bytes in memory, or read now into a buffer kept from file to file, into
// *bytes (valid until the next call).
bool readSmall(const Item& item, const char** bytes, std::string* why);
