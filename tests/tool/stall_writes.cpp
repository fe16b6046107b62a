// A stand-in for a disk that stops answering, for the tarsel program run by the tests: loaded
// with LD_PRELOAD, it holds every write to one file past its first bytes until a flag file
// appears, as a frozen volume or a vanished network share holds a writer.
//   TARSEL_STALL_FILE   the file whose writes are held
//   TARSEL_STALL_UNTIL  the flag file that ends the hold
#include <dlfcn.h>
#include <limits.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "preload_path.h"

namespace {

// Whether fd is the held file: its path as the process sees it.
bool IsHeld(int fd) {
    const char* held = std::getenv("TARSEL_STALL_FILE");
    char path[PATH_MAX];
    return held != nullptr && tarsel::test::PathOf(fd, path, sizeof path) &&
           std::strcmp(path, held) == 0;
}

void HoldWhileFrozen() {
    const char* until = std::getenv("TARSEL_STALL_UNTIL");
    if (until == nullptr) return;
    const timespec pause{0, 10'000'000};
    while (access(until, F_OK) != 0) nanosleep(&pause, nullptr);
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The header at offset 0 goes through, so that the open succeeds; every later write waits.
extern "C" ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) {
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (offset > 0 && IsHeld(fd)) HoldWhileFrozen();
    return next(fd, data, bytes, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t bytes, off64_t offset) {
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (offset > 0 && IsHeld(fd)) HoldWhileFrozen();
    return next(fd, data, bytes, offset);
}
