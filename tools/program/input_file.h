// Input files that the programs read whole or in part: only regular files,
// opened without blocking (a FIFO without a writer, a device), and no larger
// than their format can use.
#pragma once

#include <cstdint>
#include <string>

namespace program {

// Opens `path` for reading; a file that is not a regular file or holds more
// than `most` bytes is refused. Returns the descriptor (close-on-exec,
// blocking reads), or -1 with *why saying why without the file's name.
int openInputFile(const std::string& path, uint64_t most, std::string* why);

// The same check alone: an empty string when the file would be opened.
std::string checkInputFile(const std::string& path, uint64_t most);

// Reads the whole of such a file into *text; false with *why set when it
// is refused or cannot be read.
bool readInputFile(const std::string& path, uint64_t most, std::string* text, std::string* why);

// "N bytes", "N KiB" or "N MiB", for messages about a limit.
std::string byteCount(uint64_t bytes);

}  // namespace program
