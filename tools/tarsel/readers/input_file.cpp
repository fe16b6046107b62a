/*
 * Tells regular files from everything else and opens only the former. KindOf and KindInFolder
 * describe a path without opening it, while OpenRegular checks the path, opens it and checks the
 * open file again before handing it over. All of them rest on KindOfMode, where an empty string
 * means a regular file, and failures to open leave as Refused.
 */
#include "readers/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tarsel::input {

namespace {

#if defined(_WIN32)
using Status = struct _stat64;
int StatOf(const std::string& path, Status* status) {
    return _stat64(path.c_str(), status);
}
#else
using Status = struct stat;
int StatOf(const std::string& path, Status* status) {
    return stat(path.c_str(), status);
}
#endif

// The mask drops the permission bits and leaves the type: octal 100644 becomes 100000, a regular
// file.
std::string KindOfMode(unsigned mode) {
    if ((mode & S_IFMT) == S_IFREG) return {};
    if ((mode & S_IFMT) == S_IFDIR) return "a directory";
    if ((mode & S_IFMT) == S_IFCHR) return "a character device";
#if !defined(_WIN32)
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
#else
    if ((mode & S_IFMT) == _S_IFIFO) return "a pipe";
#endif
    return "not a regular file";
}

[[noreturn]] void Refuse(const std::string& path, const std::string& kind) {
    throw Refused(path + ": is " + kind +
                  ", not a file; recordings are read from regular files only (copy what a pipe "
                  "or a device holds into a file first)");
}

[[noreturn]] void CannotOpen(const std::string& path, int error) {
    throw Refused(path + ": cannot open: " + std::strerror(error));
}

}  // namespace

// stat follows links, so a link to a FIFO is reported as a FIFO. An empty result does not prove
// that the file exists, as a failed stat gives the same.
std::string KindOf(const std::string& path) {
    Status status{};
    if (StatOf(path, &status) != 0) return {};
    return KindOfMode(static_cast<unsigned>(status.st_mode));
}

std::string KindInFolder(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path where(path);
    // symlink_status looks at the link itself, where a plain status would already have followed
    // it.
    if (fs::is_symlink(fs::symlink_status(where, error))) {
        const fs::path target = fs::canonical(where, error);
        if (error) return {};  // a link that leads nowhere names nothing
        const fs::path parent = where.parent_path();
        // A bare file name has an empty parent, which stands for the current folder. Both sides
        // are made canonical, so a folder that is itself reached through a link still compares
        // equal.
        const fs::path home = fs::canonical(parent.empty() ? fs::path(".") : parent, error);
        if (error || target.parent_path() != home) {
            return "a link that leads out of its folder (to " + target.string() + ")";
        }
    }
    // A link that stays in its folder may still lead to a directory or a device, so the target's
    // kind is checked too.
    return KindOf(path);
}

Opened OpenRegular(const std::string& path) {
    // A path that holds a NUL byte would name another file than the one shown.
    if (path.find('\0') != std::string::npos) throw Refused("a file name with a NUL byte");
    Status status{};
    if (StatOf(path, &status) != 0) CannotOpen(path, errno);
    if (const std::string kind = KindOfMode(static_cast<unsigned>(status.st_mode)); !kind.empty()) {
        Refuse(path, kind);
    }
    Opened opened;
#if defined(_WIN32)
    opened.file = std::fopen(path.c_str(), "rb");
    if (opened.file == nullptr) CannotOpen(path, errno);
    // A device name (CON, COM1, ...) opens the device whatever folder it is given in.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(opened.file)));
    Status open{};
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
        _fstat64(_fileno(opened.file), &open) != 0 || (open.st_mode & S_IFMT) != S_IFREG) {
        std::fclose(opened.file);
        Refuse(path, "a device");
    }
    // The size comes from the open file, not from the earlier look at the path, which may have
    // named another file.
    opened.bytes = static_cast<std::uint64_t>(open.st_size);
#else
    // O_NONBLOCK: should the path have become a FIFO since the look above, the open returns
    // at once instead of waiting for a writer, and the check below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) CannotOpen(path, errno);
    Status open{};
    if (fstat(fd, &open) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        CannotOpen(path, error);
    }
    if (const std::string kind = KindOfMode(static_cast<unsigned>(open.st_mode)); !kind.empty()) {
        ::close(fd);
        Refuse(path, kind);
    }
    const int flags = fcntl(fd, F_GETFL);
    // The flag was needed only for the open; the caller gets a stream with ordinary blocking
    // reads.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    opened.file = fdopen(fd, "rb");
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close.
    if (opened.file == nullptr) {
        const int error = errno;
        ::close(fd);
        CannotOpen(path, error);
    }
    opened.bytes = static_cast<std::uint64_t>(open.st_size);
#endif
    return opened;
}

}  // namespace tarsel::input
