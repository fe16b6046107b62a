// Log files through the platform layer: direct I/O where the file system takes it, plain
// writes where it does not (tmpfs, pipes, devices), the same bytes either way; write
// failures; identities; and the hooks with which tests fail, hold or force plain writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "platform/testing.h"

namespace tarsel::platform {
namespace {

using Bytes = std::vector<unsigned char>;

// The disk the project is built on: /tmp may be tmpfs, which takes no direct I/O.
std::string ScratchDirectory() {
#if defined(_WIN32)
    return std::filesystem::temp_directory_path().string();
#else
    return TARSEL_SCRATCH_DIR;
#endif
}

std::string ScratchPath(const std::string& name) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return ScratchDirectory() + "/tarsel-platform-" + test->name() + "-" + name;
}

bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Bytes ReadBack(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stream as the writer makes one: a 40-byte header, then words, ending inside a block.
Bytes MakeStream(std::size_t bytes) {
    Bytes stream(bytes);
    for (std::size_t i = 0; i < bytes; ++i) stream[i] = static_cast<unsigned char>(i * 131 + 7);
    return stream;
}

// An aligned copy of stream[from, from + length), zero-padded to `padded` bytes.
struct AlignedCopy {
    AlignedCopy(const Bytes& stream, std::size_t from, std::size_t length, std::size_t padded,
                std::size_t alignment)
        : block(AllocateAlignedZeroed(padded, alignment)) {
        if (block != nullptr) std::memcpy(block, stream.data() + from, length);
    }
    ~AlignedCopy() { ReleaseAligned(block); }
    AlignedCopy(const AlignedCopy&) = delete;
    AlignedCopy& operator=(const AlignedCopy&) = delete;
    void* block;
};

// Writes the stream the way the disk writer may: on a file with offsets, the unaligned
// header first, whole aligned blocks after it, the rest of the first block late, and the
// last block padded and then cut back; on a pipe or device, in order, in uneven pieces.
void WriteStream(const LogFileHandle& handle, const Bytes& stream) {
    if (!handle.seekable) {
        std::size_t at = 0;
        for (std::size_t piece = 40; at < stream.size(); piece = piece * 3 + 1) {
            const std::size_t length = std::min(piece, stream.size() - at);
            ASSERT_TRUE(WriteLogFile(handle, at, stream.data() + at, length)) << "at " << at;
            at += length;
        }
        return;
    }
    const std::size_t block = std::max<std::size_t>(handle.alignment, 4096);
    const std::size_t whole = stream.size() / block;
    ASSERT_GE(whole, 2u);
    ASSERT_TRUE(WriteLogFile(handle, 0, stream.data(), 40));
    AlignedCopy middle(stream, block, (whole - 1) * block, (whole - 1) * block, block);
    ASSERT_NE(middle.block, nullptr);
    ASSERT_TRUE(WriteLogFile(handle, block, middle.block, (whole - 1) * block));
    ASSERT_TRUE(WriteLogFile(handle, 40, stream.data() + 40, block - 40));
    const std::size_t tail = stream.size() - whole * block;
    AlignedCopy last(stream, whole * block, tail, block, block);
    ASSERT_NE(last.block, nullptr);
    ASSERT_TRUE(WriteLogFile(handle, whole * block, last.block, block));
    ASSERT_TRUE(SetLogFileLength(handle, stream.size()));
}

#if !defined(_WIN32)
bool DescriptorIsDirect(const LogFileHandle& handle) {
    return (fcntl(static_cast<int>(handle.file), F_GETFL) & O_DIRECT) != 0;
}
#endif

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { testing::ResetFaults(); }
    void TearDown() override {
        testing::ResetFaults();
        CloseLogFile(handle);
        for (const std::string& path : made) std::filesystem::remove(path);
    }
    std::string Path(const std::string& name) {
        made.push_back(ScratchPath(name));
        return made.back();
    }
    LogFileHandle handle;
    std::vector<std::string> made;
};

TEST_F(LogFileTest, RegularFileOnTheDiskIsWrittenDirectWithTheSameBytes) {
#if !defined(_WIN32)
    struct statfs volume {};
    ASSERT_EQ(statfs(ScratchDirectory().c_str(), &volume), 0);
    if (volume.f_type == TMPFS_MAGIC) GTEST_SKIP() << ScratchDirectory() << " is on tmpfs";
#endif
    const std::string path = Path("direct.tlog");
    ASSERT_TRUE(CreateLogFile(path.c_str(), handle));
    EXPECT_TRUE(handle.direct);
    EXPECT_TRUE(handle.seekable);
    // A power of two that a sector divides.
    EXPECT_GE(handle.alignment, 512u);
    EXPECT_EQ(handle.alignment & (handle.alignment - 1), 0u);
#if !defined(_WIN32)
    EXPECT_TRUE(DescriptorIsDirect(handle));
#endif
    const Bytes stream = MakeStream(3 * std::max<std::size_t>(handle.alignment, 4096) + 1000);
    WriteStream(handle, stream);
#if !defined(_WIN32)
    // The unaligned pieces went through the page cache; direct I/O is back on after them.
    EXPECT_TRUE(DescriptorIsDirect(handle));
#endif
    CloseLogFile(handle);
    EXPECT_EQ(handle.file, kNoFile);
    EXPECT_EQ(ReadBack(path), stream);
}

TEST_F(LogFileTest, OpeningEmptiesAnExistingFile) {
    const std::string path = Path("again.tlog");
    { std::ofstream(path, std::ios::binary) << std::string(10'000, 'x'); }
    ASSERT_TRUE(CreateLogFile(path.c_str(), handle));
    CloseLogFile(handle);
    EXPECT_TRUE(ReadBack(path).empty());
}

// Files that refuse direct I/O, or must not get it, take plain writes with the same bytes.
TEST_F(LogFileTest, FilesWithoutDirectIoTakePlainWritesWithTheSameBytes) {
    struct Case {
        const char* name;
        std::string path;  // empty: a file on the disk with plain files forced
        bool seekable;
    };
    std::vector<Case> cases = {{"forced plain", "", true}};
#if defined(_WIN32)
    cases.push_back({"null device", "NUL", false});
#else
    cases.push_back({"tmpfs", "/dev/shm/tarsel-platform-" + std::to_string(getpid()), true});
    cases.push_back({"null device", "/dev/null", false});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool forced = c.path.empty();
        const std::string path = forced ? Path("plain.tlog") : c.path;
        if (!forced && c.seekable) made.push_back(path);
        testing::ForcePlainFiles(forced);
        ASSERT_TRUE(CreateLogFile(path.c_str(), handle));
        EXPECT_FALSE(handle.direct);
        EXPECT_EQ(handle.alignment, 1u);
        EXPECT_EQ(handle.seekable, c.seekable);
#if !defined(_WIN32)
        EXPECT_FALSE(DescriptorIsDirect(handle));
#endif
        const Bytes stream = MakeStream(3 * 4096 + 1000);
        WriteStream(handle, stream);
        EXPECT_TRUE(SetLogFileLength(handle, 5));  // cuts a file; nothing on a device
        CloseLogFile(handle);
        if (c.seekable) {
            EXPECT_EQ(ReadBack(path), Bytes(stream.begin(), stream.begin() + 5));
        }
    }
}

// A pipe: writes append in order, offsets do not matter, and the reader gets the stream.
#if defined(_WIN32)
TEST_F(LogFileTest, PipeTakesPlainWritesInOrder) {
    const std::string name =
        "\\\\.\\pipe\\tarsel-platform-" + std::to_string(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     1, 0, 65536, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    Bytes received;
    std::thread reader([&] {
        ConnectNamedPipe(server, nullptr);
        unsigned char buffer[4096];
        DWORD got = 0;
        while (ReadFile(server, buffer, sizeof buffer, &got, nullptr) != 0 && got != 0) {
            received.insert(received.end(), buffer, buffer + got);
        }
    });
    const bool opened = CreateLogFile(name.c_str(), handle);
    EXPECT_TRUE(opened) << "error " << GetLastError();
    const Bytes stream = MakeStream(3 * 4096 + 1000);
    if (opened) {
        EXPECT_FALSE(handle.direct);
        EXPECT_FALSE(handle.seekable);
        WriteStream(handle, stream);
        EXPECT_TRUE(SetLogFileLength(handle, 5));
        CloseLogFile(handle);
    } else {
        // Lets the reader's connect return, so that it can end.
        CloseHandle(
            CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    }
    reader.join();
    CloseHandle(server);
    if (opened) {
        EXPECT_EQ(received, stream);
    }
}
#else
TEST_F(LogFileTest, PipeTakesPlainWritesInOrder) {
    const std::string path = Path("fifo");
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    Bytes received;
    std::thread reader([&] {
        const int fd = open(path.c_str(), O_RDONLY);
        unsigned char buffer[4096];
        ssize_t got = 0;
        while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0) {
            received.insert(received.end(), buffer, buffer + got);
        }
        if (fd >= 0) close(fd);
    });
    ASSERT_TRUE(CreateLogFile(path.c_str(), handle));
    EXPECT_FALSE(handle.direct);
    EXPECT_FALSE(handle.seekable);
    // Not in packet mode: a direct flag left on a pipe would split the stream into packets
    // that a reader with a smaller buffer loses the rest of.
    EXPECT_FALSE(DescriptorIsDirect(handle));
    const Bytes stream = MakeStream(3 * 4096 + 1000);
    WriteStream(handle, stream);
    EXPECT_TRUE(SetLogFileLength(handle, 5));
    CloseLogFile(handle);
    reader.join();
    EXPECT_EQ(received, stream);
}
#endif

#if !defined(_WIN32)
// The reader of the log went away: the write fails, and the host is not ended by SIGPIPE.
TEST_F(LogFileTest, PipeWithoutReaderFailsTheWriteAndSparesTheHost) {
    const std::string path = Path("fifo");
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::thread reader([&] {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) close(fd);
    });
    ASSERT_TRUE(CreateLogFile(path.c_str(), handle));
    reader.join();
    const Bytes stream = MakeStream(100);
    EXPECT_FALSE(WriteLogFile(handle, 0, stream.data(), stream.size()));
    // Nothing of it is left pending for the thread either.
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}
#endif

#if !defined(_WIN32)
// Past the process's file-size limit a write or a cut raises SIGXFSZ, which ends the
// process by default: the call fails instead, nothing is left pending, and the thread's
// mask and the signal's disposition are the host's as before. The write is short first:
// the bytes up to the limit are in the file.
TEST_F(LogFileTest, WritesAndCutsPastTheFileSizeLimitFailAndSpareTheHost) {
    ASSERT_TRUE(CreateLogFile(Path("limited.tlog").c_str(), handle));
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    ASSERT_TRUE(before.rlim_max == RLIM_INFINITY || before.rlim_max >= 8192);
    rlimit limited = before;
    limited.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    sigset_t maskBefore;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
    const Bytes stream = MakeStream(3 * 4096);
    const bool first = WriteLogFile(handle, 0, stream.data(), 4096);
    const bool past = WriteLogFile(handle, 4096, stream.data() + 4096, 2 * 4096);
    const bool cut = SetLogFileLength(handle, 1 << 20);
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_TRUE(first);
    EXPECT_FALSE(past);
    EXPECT_FALSE(cut);
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGXFSZ), 0);
    sigset_t maskAfter;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
    for (const int signal : {SIGXFSZ, SIGPIPE, SIGTTOU})
        EXPECT_EQ(sigismember(&maskAfter, signal), sigismember(&maskBefore, signal)) << signal;
    struct sigaction disposition {};
    ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &disposition), 0);
    EXPECT_EQ(disposition.sa_handler, SIG_DFL);
    CloseLogFile(handle);
    EXPECT_EQ(ReadBack(made.back()), Bytes(stream.begin(), stream.begin() + 8192));
}
#endif

TEST_F(LogFileTest, PathsThatCannotBeOpenedFail) {
    const std::string missing = ScratchDirectory() + "/no-such-directory/file.tlog";
    for (const std::string& path : {missing, ScratchDirectory()}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(CreateLogFile(path.c_str(), handle));
        EXPECT_EQ(handle.file, kNoFile);
    }
    EXPECT_FALSE(CreateLogFile(nullptr, handle));
}

#if !defined(_WIN32)
TEST_F(LogFileTest, WriteToAFullDeviceFails) {
    ASSERT_TRUE(CreateLogFile("/dev/full", handle));
    EXPECT_FALSE(handle.seekable);
    const Bytes stream = MakeStream(100);
    EXPECT_FALSE(WriteLogFile(handle, 0, stream.data(), stream.size()));
}
#endif

TEST_F(LogFileTest, InjectedFailuresFailOnlyTheChosenWrites) {
    const std::string path = Path("faults.tlog");
    testing::ForcePlainFiles(true);
    ASSERT_TRUE(CreateLogFile(path.c_str(), handle));
    const Bytes stream = MakeStream(30);
    testing::FailFileWrites(1, 1);
    EXPECT_TRUE(WriteLogFile(handle, 0, stream.data(), 10));
    EXPECT_FALSE(WriteLogFile(handle, 10, stream.data() + 10, 10));
    EXPECT_TRUE(WriteLogFile(handle, 20, stream.data() + 20, 10));
    CloseLogFile(handle);
    // The failed write wrote nothing: its place stays a hole of zeros.
    Bytes expected = stream;
    std::fill(expected.begin() + 10, expected.begin() + 20, 0);
    EXPECT_EQ(ReadBack(path), expected);
}

TEST_F(LogFileTest, HeldWriteBlocksUntilReleased) {
    const std::string path = Path("held.tlog");
    ASSERT_TRUE(CreateLogFile(path.c_str(), handle));
    const Bytes stream = MakeStream(4096);
    AlignedCopy block(stream, 0, stream.size(), stream.size(), 4096);
    ASSERT_NE(block.block, nullptr);
    testing::HoldFileWrites(true);
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        EXPECT_TRUE(WriteLogFile(handle, 0, block.block, stream.size()));
        returned.store(true);
    });
    ASSERT_TRUE(WaitUntil([] { return testing::HeldFileWrites() == 1; }));
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(ReadBack(path).empty());
    testing::HoldFileWrites(false);
    writer.join();
    EXPECT_EQ(testing::HeldFileWrites(), 0);
    CloseLogFile(handle);
    EXPECT_EQ(ReadBack(path), stream);
}

TEST_F(LogFileTest, IdentityTellsTheSameFileUnderAnotherSpellingFromAnother) {
    const std::string path = Path("identity.tlog");
    const std::string other = Path("other.tlog");
    ASSERT_TRUE(CreateLogFile(path.c_str(), handle));
    { std::ofstream(other, std::ios::binary) << "x"; }
    const std::filesystem::path spelled =
        std::filesystem::path(ScratchDirectory()) / "." / std::filesystem::path(path).filename();
    FileIdentity open;
    FileIdentity same;
    FileIdentity different;
    ASSERT_TRUE(IdentityOfFile(handle, open));
    ASSERT_TRUE(IdentityOfPath(spelled.string().c_str(), same));
    ASSERT_TRUE(IdentityOfPath(other.c_str(), different));
    EXPECT_EQ(open.volume, same.volume);
    EXPECT_EQ(open.index, same.index);
    EXPECT_FALSE(open.volume == different.volume && open.index == different.index);
    FileIdentity none;
    EXPECT_FALSE(IdentityOfPath((ScratchDirectory() + "/no-such-file").c_str(), none));
    LogFileHandle closed;
    EXPECT_FALSE(IdentityOfFile(closed, none));
}

TEST(AlignedBlocks, AreAlignedZeroedAndCountedAsAllocations) {
    testing::ResetFaults();
    for (const std::size_t alignment : {std::size_t{4096}, std::size_t{65536}}) {
        SCOPED_TRACE(alignment);
        void* block = AllocateAlignedZeroed(3 * alignment + 8, alignment);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
        const auto* bytes = static_cast<const unsigned char*>(block);
        EXPECT_TRUE(
            std::all_of(bytes, bytes + 3 * alignment + 8, [](unsigned char b) { return b == 0; }));
        ReleaseAligned(block);
    }
    testing::FailAllocations(1);
    EXPECT_EQ(AllocateAlignedZeroed(4096, 4096), nullptr);
    void* block = AllocateAlignedZeroed(4096, 4096);
    EXPECT_NE(block, nullptr);
    ReleaseAligned(block);
    ReleaseAligned(nullptr);
}

// Linux only: Windows has no descriptor limit for kernel handles.
#if !defined(_WIN32)
TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    RaiseOpenFileLimit();
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    if (before.rlim_max == RLIM_INFINITY) {
        EXPECT_GT(after.rlim_cur, 1024u);
    } else {
        EXPECT_EQ(after.rlim_cur, before.rlim_max);
    }
}
#endif

}  // namespace
}  // namespace tarsel::platform
