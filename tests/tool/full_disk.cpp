// A stand-in for a volume that fills up, for the tarsel program run by the tests: loaded
// with LD_PRELOAD, it lets the files in one folder take so many bytes in all, then fails
// every further write to them with "No space left on device", as a full disk does: the
// driver's writes of the log files and the tool's buffered writes of its sidecar alike.
//   TARSEL_FULL_DIR     the folder whose files share the space
//   TARSEL_FULL_BYTES   the bytes they may take
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "preload_path.h"

namespace {

std::atomic<long long> written{0};

// Whether fd is a file in the folder: its path as the process sees it.
bool InFolder(int fd) {
    const char* folder = std::getenv("TARSEL_FULL_DIR");
    char path[PATH_MAX];
    if (folder == nullptr || !tarsel::test::PathOf(fd, path, sizeof path)) return false;
    const std::size_t size = std::strlen(folder);
    return std::strncmp(path, folder, size) == 0 && path[size] == '/';
}

// Whether a write of `bytes` to fd finds no room: the space is taken, or would be.
bool Full(int fd, std::size_t bytes) {
    if (!InFolder(fd)) return false;
    const char* limit = std::getenv("TARSEL_FULL_BYTES");
    const long long room = limit == nullptr ? 0 : std::atoll(limit);
    if (written.fetch_add(static_cast<long long>(bytes)) + static_cast<long long>(bytes) <= room) {
        return false;
    }
    errno = ENOSPC;
    return true;
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t bytes) {
    static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    return Full(fd, bytes) ? -1 : next(fd, data, bytes);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) {
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return Full(fd, bytes) ? -1 : next(fd, data, bytes, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t bytes, off64_t offset) {
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return Full(fd, bytes) ? -1 : next(fd, data, bytes, offset);
}

// Buffered writes reach the disk inside the C library, past these functions: they find the
// volume full when it is full already.
extern "C" size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    static const auto next = Next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    if (Full(fileno(stream), size * count)) return 0;
    return next(data, size, count, stream);
}

extern "C" int fflush(FILE* stream) {
    static const auto next = Next<int (*)(FILE*)>("fflush");
    if (stream != nullptr && Full(fileno(stream), 0)) return EOF;
    return next(stream);
}
