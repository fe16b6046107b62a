// Writing output files without ever destroying one: the output is written to a temporary
// file beside the target and renamed over it only once it is complete, and an output that
// is one of the command's own input files (the same file, however it is named: a symlink,
// a hard link, another spelling of the path) is refused before anything is written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::output {

// What makes a file the same file: its device and its file number.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at path (symlinks followed), or nullopt when there is none.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// The identity of the file an open stream writes to (standard output redirected to a
// file), or nullopt when it is no file (a terminal, a pipe) or cannot be told.
std::optional<FileIdentity> IdentityOf(std::FILE* stream);

// Throws std::runtime_error naming the file when output is the same file as one of inputs.
void RefuseInputAsOutput(const std::string& output, const std::vector<std::string>& inputs);
// The same for an open stream, e.g. standard output appended to an input ("name" says which).
void RefuseInputAsOutput(std::FILE* stream, const std::string& name,
                         const std::vector<std::string>& inputs);

// An output file in the making: a new temporary file in the target's folder, named after
// the target. Commit() renames it over the target; without Commit() the temporary file is
// removed and the target stays as it was.
class PendingFile {
public:
    // Throws std::runtime_error when the temporary file cannot be made.
    explicit PendingFile(const std::string& target);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::string& target() const { return target_; }
    // Where to write: the temporary file's path, for writers that open it themselves.
    const std::string& path() const { return path_; }
    // The temporary file open for binary writing; closed by Commit() or the destructor.
    std::FILE* stream() const { return stream_; }
    // Closes the stream, so that another writer may open path() itself.
    void CloseStream();

    // Flushes and closes the file, then renames it over the target; throws
    // std::runtime_error (and leaves the target as it was) on any failure.
    void Commit();

private:
    std::string target_;
    std::string path_;
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
};

// Writes text to path through a PendingFile.
void WriteWholeFile(const std::string& path, const std::string& text);

}  // namespace tarsel::output
