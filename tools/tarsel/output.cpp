/*
 * Makes output files in two stages and tells files apart by identity rather than by name. A
 * PendingFile claims a fresh name in its constructor, the caller fills it through stream() or by
 * opening path(), and Commit() puts it in place; the destructor clears up when that step was not
 * reached. stream_ and committed_ carry the state between these calls, a null stream_ meaning that
 * it is closed already. RefuseInputAsOutput must be called before writing, as PendingFile makes no
 * such check itself.
 */
#include "output.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tarsel::output {
namespace {

std::runtime_error Failure(const std::string& what, const std::string& path, int error) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

// Opens path for writing only when no file has that name; nullptr (errno set) otherwise.
std::FILE* CreateNew(const std::string& path) {
#if defined(_WIN32)
    // Binary mode, here and in _fdopen, keeps the C runtime from turning each line feed into two
    // characters.
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* stream = _fdopen(fd, "wb");
    // A stream owns its descriptor and closes it with itself; without a stream it has to be closed
    // here.
    if (stream == nullptr) _close(fd);
#else
    // O_EXCL makes the test and the creation one step, and its EEXIST is what the constructor's
    // retry waits for.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) close(fd);
#endif
    return stream;
}

// The file the output really goes to: a symlink's target, so that the link stays a link.
std::string Resolve(const std::string& target) {
    std::error_code error;
    // A rename would replace the link itself. weakly_canonical also takes a link whose target does
    // not exist yet; on an error the path is used as given.
    if (fs::is_symlink(target, error)) {
        const fs::path real = fs::weakly_canonical(target, error);
        if (!error) return real.string();
    }
    return target;
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& path) {
#if defined(_WIN32)
    // Access 0 asks for the file's attributes alone; the backup flag lets a folder be opened too.
    const HANDLE handle = CreateFileA(path.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    if (!ok) return std::nullopt;
    // The two halves make one number: high 1 and low 5 give 4294967301.
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
#else
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
#endif
}

std::optional<FileIdentity> IdentityOf(std::FILE* stream) {
#if defined(_WIN32)
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
#else
    struct stat status;
    // A device such as /dev/null has an inode as well, so a regular file is asked for.
    if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
#endif
}

namespace {

void Refuse(const std::optional<FileIdentity>& out, const std::string& name,
            const std::vector<std::string>& inputs) {
    if (!out) return;
    for (const std::string& input : inputs) {
        // An input that cannot be identified gives nullopt, which differs from out, known here to
        // hold a value.
        if (IdentityOf(input) == out) {
            throw std::runtime_error("the output " + name + " is the input file " + input +
                                     "; it would be overwritten. Choose another output file");
        }
    }
}

}  // namespace

void RefuseInputAsOutput(const std::string& output, const std::vector<std::string>& inputs) {
    Refuse(IdentityOf(output), output, inputs);
}

void RefuseInputAsOutput(std::FILE* stream, const std::string& name,
                         const std::vector<std::string>& inputs) {
    Refuse(IdentityOf(stream), name, inputs);
}

PendingFile::PendingFile(const std::string& target) : target_(Resolve(target)) {
    const fs::path where(target_);
    const fs::path folder = where.parent_path();
    const std::string name = where.filename().string();
    std::random_device seed;
    std::mt19937 random(seed());
    // A hidden name in the same folder, so that the rename stays on one file system.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[16];
        // For out.csv and the number 0x1a2b the name is .out.csv.00001a2b.tmp.
        std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
        const fs::path candidate = folder / ("." + name + "." + tag + ".tmp");
        stream_ = CreateNew(candidate.string());
        if (stream_ != nullptr) {
            path_ = candidate.string();
            return;
        }
        // Only a taken name is worth another try; a missing folder or a denied permission would
        // fail again.
        if (errno != EEXIST) throw Failure("cannot write", target_, errno);
    }
    throw Failure("cannot make a temporary file beside", target_, EEXIST);
}

PendingFile::~PendingFile() {
    if (committed_) return;
    // Closed before the removal, because Windows does not remove a file that is open this way.
    if (stream_ != nullptr) std::fclose(stream_);
    std::error_code ignored;
    fs::remove(path_, ignored);
}

void PendingFile::CloseStream() {
    if (stream_ == nullptr) return;
    // Asked before fclose, after which the stream may not be touched; it catches an earlier write
    // that failed unnoticed.
    const bool failed = std::ferror(stream_) != 0;
    const int closed = std::fclose(stream_);
    // Cleared before the throw below, so that the destructor does not close the stream twice.
    stream_ = nullptr;
    if (failed || closed != 0) throw Failure("cannot write", target_, errno ? errno : EIO);
}

void PendingFile::Commit() {
    // After CloseStream() only the rename is left to do.
    if (stream_ != nullptr) {
        if (std::fflush(stream_) != 0) throw Failure("cannot write", target_, errno);
#if !defined(_WIN32)
        // On disk before it takes the target's place, so that a crash leaves one or the other.
        if (fsync(fileno(stream_)) != 0 && errno != EINVAL) {
            throw Failure("cannot write", target_, errno);
        }
#endif
        CloseStream();
    }
    std::error_code error;
    fs::rename(path_, target_, error);
    if (error) {
        throw std::runtime_error("cannot replace " + target_ + ": " + error.message());
    }
    // Set last: a throw above leaves it false, and the destructor then removes the temporary file.
    committed_ = true;
}

void WriteWholeFile(const std::string& path, const std::string& text) {
    PendingFile file(path);
    if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size()) {
        throw Failure("cannot write", path, errno);
    }
    file.Commit();
}

}  // namespace tarsel::output
