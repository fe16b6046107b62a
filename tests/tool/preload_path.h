// For the tests' LD_PRELOAD stand-ins: the path of an open file as the process sees it.
#pragma once

#include <limits.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace tarsel::test {

// The path of fd into path (size bytes); false when it has none.
inline bool PathOf(int fd, char* path, std::size_t size) {
    if (fd < 0) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, size - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    return true;
}

}  // namespace tarsel::test
