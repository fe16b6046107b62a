// Opening the files of a recording for reading without ever blocking: what is not a regular
// file (a FIFO, a device, a socket, a folder) is refused before it is opened, and once more
// on the open file, so that a file swapped for a FIFO between the look and the open cannot
// hang the reader either.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace tarsel::input {

// Why a file cannot be read, with the path and a message for the user.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a path is when it is no regular file ("a FIFO (named pipe)", "a character device",
// "a directory", ...), or empty for a regular file or a path that names nothing.
std::string KindOf(const std::string& path);

// The same for a file of a recording, which must lie in its own folder: a link that leads
// to a file elsewhere is "a link that leads out of its folder (to TARGET)". Empty for a
// regular file there (or a link to one beside it) and for a path that names nothing.
std::string KindInFolder(const std::string& path);

struct Opened {
    std::FILE* file = nullptr;  // open for binary reading; the caller closes it
    std::uint64_t bytes = 0;    // its size when it was opened
};

// Opens path for reading when it is a regular file; throws Refused saying "PATH: is a FIFO
// (named pipe), not a file", "PATH: cannot open: No such file or directory", ...
Opened OpenRegular(const std::string& path);

}  // namespace tarsel::input
