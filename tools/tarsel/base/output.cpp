/*
 * Carries a command's output from the name the user gave to a finished file, and turns numbers
 * into text for such files. An Output first compares file identities with the inputs, then settles
 * on standard output, a stream opened in place, or a PendingFile; writers use its stream and must
 * end with Commit, since a destructor reports no error. A PendingFile enters its path in a fixed
 * table of atomic pointers, which a signal handler can walk while normal code is stopped at any
 * point. PutNumber and CountTexts stand apart from this and only fill buffers that the caller
 * owns.
 */
#include "base/output.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <direct.h>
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
    const int fd =
        _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) _close(fd);
#else
    // O_EXCL makes a taken name fail with EEXIST, on which PendingFile tries another. Mode 0666 is
    // cut down by the umask, so the finished file has the permissions of any newly created one.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) close(fd);
#endif
    return stream;
}

// The file the output really goes to: a symlink's final target (which may not exist yet),
// so that the link stays a link and its target is written.
std::string Resolve(const std::string& target) {
    fs::path path = target;
    // The bound ends a cycle such as a -> b -> a, which would otherwise be followed forever.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        // A path that does not exist is no symlink either, so a new file's name comes back from
        // here unchanged.
        if (!fs::is_symlink(path, error)) return path.string();
        const fs::path next = fs::read_symlink(path, error);
        if (error) return path.string();
        // A relative link counts from the link's own folder: /data/out that points to run/a
        // becomes /data/run/a.
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    throw std::runtime_error("cannot write " + target + ": too many levels of symbolic links");
}

// The table of RemoveTemporaries: paths copied into memory of their own, so that a signal
// handler reads them without taking a lock.
constexpr int kTrackedPaths = 64;
// A null entry is a free slot; any other entry owns a malloc'ed path, which Untrack frees.
std::atomic<char*> g_tracked[kTrackedPaths];

// Whether path names something that is not a regular file and is to be written in place.
bool WrittenInPlace(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // A name with no file behind it yet is not written in place, so it gets a PendingFile.
    if (error || !fs::exists(status)) return false;
    if (fs::is_directory(status)) {
        throw std::runtime_error("cannot write " + path + ": it is a folder");
    }
    return !fs::is_regular_file(status);
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& path) {
#if defined(_WIN32)
    // Access 0 asks for the file's attributes only, not its data, and the backup flag lets folders
    // be opened too.
    const HANDLE handle =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    if (!ok) return std::nullopt;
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
    if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
#endif
}

namespace {

void Refuse(const std::optional<FileIdentity>& out, const std::string& name,
            const std::vector<std::string>& inputs) {
    // Two empty optionals compare equal, so without this return an output that does not exist yet
    // would match an input that cannot be found.
    if (!out) return;
    for (const std::string& input : inputs) {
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
        // With the tag 0001f3a2, the target out.csv is written as .out.csv.0001f3a2.tmp.
        std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
        const fs::path candidate = folder / ("." + name + "." + tag + ".tmp");
        stream_ = CreateNew(candidate.string());
        if (stream_ != nullptr) {
            path_ = candidate.string();
            slot_ = Track(path_);
            return;
        }
        // Only a taken name is worth another try; a missing folder or a refused permission would
        // fail the same way 100 times.
        if (errno != EEXIST) throw Failure("cannot write", target_, errno);
    }
    throw Failure("cannot make a temporary file beside", target_, EEXIST);
}

PendingFile::~PendingFile() {
    if (!committed_) {
        if (stream_ != nullptr) std::fclose(stream_);
        std::error_code ignored;
        // The overload with an error code does not throw for a file that cannot be removed, as a
        // destructor must not.
        fs::remove(path_, ignored);
    }
    // Given up last, so that a signal during the removal still finds the path in the table.
    Untrack(slot_);
}

void PendingFile::CloseStream() {
    if (stream_ == nullptr) return;
    // Read before fclose, after which the stream may not be touched; it tells of a write that
    // failed earlier, even if the close succeeds.
    const bool failed = std::ferror(stream_) != 0;
    const int closed = std::fclose(stream_);
    // Cleared before the throw, so that the destructor does not close the stream a second time.
    stream_ = nullptr;
    if (failed || closed != 0) throw Failure("cannot write", target_, errno ? errno : EIO);
}

void PendingFile::Commit() {
    // The stream is already null when RegularPath handed the path to another writer; then only the
    // rename is left to do.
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
    // Set only after the rename has succeeded; until then the destructor still removes the
    // temporary file.
    committed_ = true;
}

void WriteWholeFile(const std::string& path, const std::string& text) {
    Output file(path, {});
    if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size()) {
        throw Failure("cannot write", path, errno);
    }
    file.Commit();
}

Output::Output(const std::string& name, const std::vector<std::string>& inputs)
    : name_(name), toStdout_(name == "-") {
    if (toStdout_) {
        RefuseInputAsOutput(stdout, "(standard output)", inputs);
        return;
    }
    // Both this check and the folder test must come before fopen, whose "wb" empties an existing
    // file at once.
    RefuseInputAsOutput(name, inputs);
    if (WrittenInPlace(name)) {
        direct_ = std::fopen(name.c_str(), "wb");
        if (direct_ == nullptr) throw Failure("cannot write", name, errno);
        return;
    }
    pending_ = std::make_unique<PendingFile>(name);
}

Output::~Output() {
    if (direct_ != nullptr) std::fclose(direct_);
}

std::FILE* Output::stream() const {
    if (toStdout_) return stdout;
    return pending_ ? pending_->stream() : direct_;
}

const std::string& Output::RegularPath(const std::string& what) {
    if (!pending_) {
        throw std::runtime_error(what + " is written to a regular file only; " + name_ +
                                 " is none. Name a file with -o");
    }
    // From here on stream() gives nullptr, and Commit renames whatever the other writer left at
    // the path.
    pending_->CloseStream();
    return pending_->path();
}

void Output::Commit() {
    if (pending_) {
        pending_->Commit();
        return;
    }
    std::FILE* out = stream();
    const bool failed = std::fflush(out) != 0 || std::ferror(out) != 0;
    // Saved at once, because the fclose below may change errno. A failed close is reported only
    // when the flush went well, so the first error is the one told.
    const int error = errno;
    if (direct_ != nullptr) {
        const bool closed = std::fclose(direct_) == 0;
        direct_ = nullptr;
        if (!failed && !closed) throw Failure("cannot write", name_, errno);
    }
    if (failed) throw Failure("cannot write", toStdout_ ? "standard output" : name_, error);
}

int Track(const std::string& path) {
    char* copy = static_cast<char*>(std::malloc(path.size() + 1));
    if (copy == nullptr) return -1;
    std::memcpy(copy, path.c_str(), path.size() + 1);
    for (int slot = 0; slot < kTrackedPaths; ++slot) {
        // Set anew for each slot, because a failed exchange stores the occupant's pointer in it.
        // The exchange claims a slot in one step, so two threads cannot both take it.
        char* expected = nullptr;
        if (g_tracked[slot].compare_exchange_strong(expected, copy)) return slot;
    }
    std::free(copy);
    return -1;
}

void Untrack(int slot) {
    if (slot < 0 || slot >= kTrackedPaths) return;
    // The slot is emptied before the memory is freed, so a handler that interrupts this thread
    // between the two finds null and not a freed path.
    std::free(g_tracked[slot].exchange(nullptr));
}

void RemoveTemporaries() {
    // From the top down, because a TempDirectory tracks its folder before its files: with the
    // folder in slot 3 and files in 4 and 5, the files go first and rmdir then finds the folder
    // empty.
    for (int slot = kTrackedPaths - 1; slot >= 0; --slot) {
        const char* path = g_tracked[slot].load();
        if (path == nullptr) continue;
#if defined(_WIN32)
        if (_unlink(path) != 0) _rmdir(path);
#else
        if (unlink(path) != 0) rmdir(path);
#endif
    }
}

char* PutNumber(char* at, double value) {
    // The longest result has 16 characters, as in -1.23456789e-308, so it fits the room. No null
    // is written after it, and the locale has no say in the decimal point.
    return std::to_chars(at, at + kNumberText, value, std::chars_format::general, 9).ptr;
}

// One entry for each bit pattern of a count: Put casts to unsigned, so -1 uses entry 65535.
CountTexts::CountTexts(double scale, bool raw) : scale_(scale), raw_(raw), texts_(65536) {}

// Put calls this while the entry's length is 0. A number has at least one character, so the length
// stored here also marks the entry as made. Count 1000 at scale 0.0005 gives "0.5", or "1000" when
// raw.
void CountTexts::Make(Text& text, std::int16_t count) const {
    char number[kNumberText];
    char* end = raw_ ? std::to_chars(number, number + sizeof number, count).ptr
                     : PutNumber(number, count * scale_);
    const auto length = static_cast<std::size_t>(end - number);
    std::memcpy(text.bytes, number, length);
    text.length = static_cast<std::uint8_t>(length);
}

}  // namespace tarsel::output
