// Whole-file operations: each call opens its file, does its work and closes
// it again, so no file stays open between calls. Paths are Windows paths
// (backslashes, "c:" drive); the platform layer maps them where needed.
#pragma once

#include <cstdint>

// The largest file the whole-file operations measure and load: sizes are
// signed 32-bit counts.
constexpr int64_t kLargestFileSize = INT32_MAX;

// The size of the file in bytes; 0 when it cannot be opened (or is empty),
// -1 when its size cannot be taken or does not fit a signed 32-bit count.
int32_t fsFileSize(const char* path);

// Reads the file whole into buffer, which holds `size` bytes. True only when
// the file holds exactly `size` bytes (size > 0) and all of them were read;
// a file that changed size since it was measured is not read, so the read
// never goes past the buffer.
bool fsLoadFile(void* buffer, int32_t size, const char* path);

// Writes `size` bytes from data as the whole file at path, creating it or
// replacing what it held. Returns nullptr on success. On failure (the file
// cannot be opened, or not every byte reached it, as on a full disk) returns
// messageText, which then reads "fsSaveFile failed".
const char* fsSaveFile(const char* path, const void* data, int32_t size);
