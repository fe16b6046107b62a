// Writing output files without ever destroying one: a regular file is written to a temporary
// file beside the target and renamed over it only once it is complete (through a symlink,
// beside the link's final target, so that the link stays); what is not a regular file (a
// device, a FIFO, standard output) is written directly, never replaced; and an output that
// is one of the command's own input files (the same file, however it is named: a symlink,
// a hard link, another spelling of the path) is refused before anything is written. The
// temporary files in the making are known to RemoveTemporaries, for a signal handler.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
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
    int slot_ = -1;  // in the table of RemoveTemporaries
};

// Writes text to path through a PendingFile, or directly where path is no regular file.
void WriteWholeFile(const std::string& path, const std::string& text);

// Where a command's output goes, as the user named it: "-" is standard output; a name that
// is not a regular file (a device, a FIFO) is written directly; any other name is written
// through a PendingFile. The constructor refuses an output that is one of inputs, and a
// folder, before anything is opened; it throws std::runtime_error with a message.
class Output {
public:
    Output(const std::string& name, const std::vector<std::string>& inputs);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    const std::string& name() const { return name_; }
    bool toStdout() const { return toStdout_; }
    // Written in place, with no temporary file: standard output, a device, a FIFO.
    bool direct() const { return pending_ == nullptr; }
    std::FILE* stream() const;
    // The temporary file's path for a writer that opens the file itself and needs to seek
    // (HDF5), after closing the stream; throws saying that what needs a regular file when
    // the output is none.
    const std::string& RegularPath(const std::string& what);
    // Flushes and closes the output (renames a temporary file over the target); throws
    // std::runtime_error on any failure to write.
    void Commit();

private:
    std::string name_;
    bool toStdout_ = false;
    std::unique_ptr<PendingFile> pending_;
    std::FILE* direct_ = nullptr;
};

// The temporary files and folders in the making (PendingFile's, and those of Track), for
// a signal handler: removes each one, the latest first. Safe to call from a handler.
void RemoveTemporaries();
// Makes RemoveTemporaries remove path (a file, or an empty folder) until Untrack(slot);
// returns the slot, or -1 when the table is full.
int Track(const std::string& path);
void Untrack(int slot);

// ---- Numbers as the text outputs write them ----

// The longest text AppendNumber writes, with room to spare: sign, 9 digits, point, exponent.
inline constexpr std::size_t kNumberText = 24;

// Writes value as printf's %.9g does (the shortest text of 9 significant digits) at `at`,
// which has kNumberText bytes of room; returns the end.
char* PutNumber(char* at, double value);

// The text of each 16-bit count of a column: the count itself (raw), or count x scale as
// PutNumber writes it. A 16-bit count has 65,536 values, so each text is made the first
// time its count comes and copied from then on: a long export formats every value once,
// a short one only the values it has.
class CountTexts {
public:
    CountTexts(double scale, bool raw);
    // Writes count's text at `at`, which has kNumberText bytes of room; returns the end.
    char* Put(char* at, std::int16_t count) {
        Text& text = texts_[static_cast<std::uint16_t>(count)];
        if (text.length == 0) Make(text, count);
        std::memcpy(at, text.bytes, sizeof text.bytes);
        return at + text.length;
    }
    double scale() const { return scale_; }

private:
    struct Text {
        std::uint8_t length = 0;  // 0 until made
        char bytes[kNumberText - 1];
    };
    void Make(Text& text, std::int16_t count) const;

    double scale_;
    bool raw_;
    std::vector<Text> texts_;
};

}  // namespace tarsel::output
