// Opening a log file on a volume that does not answer: the open keeps to its bound, what it
// gave up on never touches a later recording, and while it lingers further opens are
// refused without piling up threads or descriptors, which all come back once the disk
// answers.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>

#include "platform/testing.h"
#include "streaming_fixture.h"

namespace tarsel::acquisition {
namespace {

using Clock = std::chrono::steady_clock;

// A failed open's bound: its second of grace for the disk, with room for a busy machine.
constexpr double kOpenBoundSeconds = 1.0 + 3.0;

template <typename Call>
double SecondsOf(Call&& call) {
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool NothingLingers() {
    return state.writerCounts.opensLingering.load() == 0 &&
           state.writerCounts.writersEnded.load() == state.writerCounts.writersStarted.load();
}

#if !defined(_WIN32)
// Threads and descriptors of this process now.
std::size_t EntriesOf(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}
#endif

// A named pipe with no reader: opening it for writing waits for one. Release() opens a
// reading end (which reads nothing) so that such an open returns.
class ReaderlessPipe {
public:
    explicit ReaderlessPipe(std::string fifoPath) : name(std::move(fifoPath)) {
#if !defined(_WIN32)
        std::remove(name.c_str());
        made = mkfifo(name.c_str(), 0600) == 0;
#endif
    }
    ~ReaderlessPipe() {
#if !defined(_WIN32)
        if (end >= 0) close(end);
        if (made) unlink(name.c_str());
#endif
    }
    ReaderlessPipe(const ReaderlessPipe&) = delete;
    ReaderlessPipe& operator=(const ReaderlessPipe&) = delete;
    bool ok() const {
        return made;
    }
    const std::string& path() const {
        return name;
    }
    void Release() {
#if !defined(_WIN32)
        if (end < 0) end = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
    }

private:
    std::string name;
    bool made = false;
    int end = -1;
};

class BoundedOpenTest : public StreamingTest {
protected:
    void TearDown() override {
        platform::testing::HoldFileOpens(false);
        platform::testing::HoldFileWrites(false);
        if (pipe) pipe->Release();
        StreamingTest::TearDown();
        pipe.reset();
    }
    // An open that must fail within its bound with report; refused as busy, it fails at
    // once, with no wait at all on the caller's thread.
    void ExpectFailsInBound(const std::string& path, const char* report) {
        cluster.clear();
        std::int32_t result = -1;
        const std::uint64_t slept = platform::testing::SleptMs();
        EXPECT_LT(SecondsOf([&] { result = Tarsel_Open_Log_File(path.c_str(), cluster); }),
                  kOpenBoundSeconds);
        if (std::string(report) == "Open Log File - Writer Busy ") {
            EXPECT_EQ(platform::testing::SleptMs(), slept);
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(cluster.message(), report);
        EXPECT_EQ(cluster.code(), 513);
        EXPECT_EQ(state.loggingActive, 0);
    }

    std::optional<ReaderlessPipe> pipe;
};

struct Unanswered {
    const char* name;
    // Makes the volume stop answering and returns the path to open.
    std::function<std::string()> stall;
    std::function<void()> answer;
    // Bytes the given-up file may hold once its calls have returned: none when the open
    // was given up before its header write began.
    std::uintmax_t bytesLeft;
};

// Each call the open makes, held: the open fails within its bound, leaving the logging
// closed; a retry meanwhile is refused as busy, also within the bound; once the volume
// answers, the given-up open does nothing further and the retry works as a program makes
// it, with no new setup: its file starts with the setup's header. The pipe is what
// a LabVIEW program meets with a path to a FIFO; the held open stands for a share that
// went away or a frozen volume, on every system.
TEST_F(BoundedOpenTest, AnOpenThatTheVolumeDoesNotAnswerFailsWithinItsBound) {
    const Unanswered cases[] = {
        {"the open itself",
         [this] {
             platform::testing::HoldFileOpens(true);
             return File("held-open.tlog");
         },
         [] { platform::testing::HoldFileOpens(false); }, 0},
        {"the header write",
         [this] {
             platform::testing::HoldNextFileWrites(1);
             return File("held-header.tlog");
         },
         [] { platform::testing::ReleaseFileWrites(); }, 40},
#if !defined(_WIN32)
        {"a pipe with no reader",
         [this] {
             pipe.emplace(TempPath("readerless.fifo"));
             EXPECT_TRUE(pipe->ok());
             return pipe->path();
         },
         [this] { pipe->Release(); }, 0},
#endif
    };
    for (const Unanswered& c : cases) {
        SCOPED_TRACE(c.name);
        Start(1023);
        ASSERT_EQ(SetUpAcquisition(), 0);
        const std::vector<unsigned char> header = SetupHeaderBytes();
        const std::string path = c.stall();
        ExpectFailsInBound(path, "Open Log File - File Open ");
        ExpectFailsInBound(File("retry.tlog"), "Open Log File - Writer Busy ");
        EXPECT_FALSE(std::filesystem::exists(made.back()));
        c.answer();
        ASSERT_TRUE(WaitUntil(NothingLingers));
        if (!pipe) {
            EXPECT_LE(std::filesystem::file_size(path), c.bytesLeft);
        }

        cluster.clear();
        const std::string next = File("next.tlog");
        EXPECT_EQ(Tarsel_Open_Log_File(next.c_str(), cluster), 1) << cluster.message();
        std::vector<std::uint32_t> words;
        for (int call = 0; call < 6; ++call) {
            ASSERT_EQ(Step(1024), 1024u);
            words.insert(words.end(), block.begin(), block.end());
        }
        Tarsel_Close_Log_File();
        EXPECT_FALSE(cluster.status()) << cluster.message();
        EXPECT_TRUE(ReadBytes(next) == LogBytes(header, words, 0, words.size()))
            << FileSize(next) << " bytes";
        pipe.reset();
        StreamingTest::SetUp();
    }
}

// An open whose calls are slow but finish within the bound is a success, however the
// time falls between the open and the header write.
TEST_F(BoundedOpenTest, AnOpenThatFinishesWithinItsBoundSucceeds) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    platform::testing::HoldFileOpens(true);
    platform::testing::HoldNextFileWrites(1);
    std::thread disk([] {
        WaitUntil([] { return platform::testing::HeldFileOpens() > 0; });
        platform::testing::HoldFileOpens(false);
        WaitUntil([] { return platform::testing::HeldFileWrites() > 0; });
        platform::testing::ReleaseFileWrites();
    });
    const std::string path = File("slow.tlog");
    EXPECT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1) << cluster.message();
    disk.join();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    EXPECT_EQ(state.loggingActive, 1);
    Tarsel_Close_Log_File();
    EXPECT_EQ(FileSize(path), 40u);
}

// A header write that an open gave up on returns only after a new recording of the same
// path has been asked for: that open is refused while the write lingers, and the recording
// made once it has returned holds exactly its own header and words. The first header is
// marked, so that a stale write of it would show in a file without direct writes too.
TEST_F(BoundedOpenTest, AGivenUpHeaderWriteNeverTouchesALaterRecordingOfItsPath) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    state.header->reserved2 = 0xBAD;
    const std::string path = File("again.tlog");
    platform::testing::HoldNextFileWrites(1);
    ExpectFailsInBound(path, "Open Log File - File Open ");
    ASSERT_EQ(platform::testing::HeldFileWrites(), 1);
    ExpectFailsInBound(path, "Open Log File - Writer Busy ");
    platform::testing::ReleaseFileWrites();
    ASSERT_TRUE(WaitUntil(NothingLingers));

    cluster.clear();
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::vector<unsigned char> header = SetupHeaderBytes();
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1) << cluster.message();
    std::vector<std::uint32_t> words;
    for (int call = 0; call < 10; ++call) {
        ASSERT_EQ(Step(1024), 1024u);
        words.insert(words.end(), block.begin(), block.end());
    }
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    ASSERT_TRUE(WaitUntil(NothingLingers));
    EXPECT_TRUE(ReadBytes(path) == LogBytes(header, words, 0, words.size()))
        << FileSize(path) << " bytes";
}

// A LabVIEW retry loop against a disk that hangs: one open is given up on, every retry is
// refused, and the process holds at most that one open's thread and descriptor until the
// disk answers, then none.
TEST_F(BoundedOpenTest, RetriesWhileTheDiskHangsLeaveOneOperationBehind) {
    Start(1023);
    ASSERT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 1);  // the writer's event is made
    Tarsel_Close_Log_File();
    ASSERT_TRUE(WaitUntil(NothingLingers));
    ASSERT_EQ(SetUpAcquisition(), 0);
#if !defined(_WIN32)
    const std::size_t threads = EntriesOf("/proc/self/task");
    const std::size_t descriptors = EntriesOf("/proc/self/fd");
#endif
    platform::testing::HoldNextFileWrites(1);
    ExpectFailsInBound(File("hung.tlog"), "Open Log File - File Open ");
    for (int retry = 0; retry < 8; ++retry) {
        SCOPED_TRACE(retry);
        ExpectFailsInBound(File("retry-" + std::to_string(retry) + ".tlog"),
                           "Open Log File - Writer Busy ");
        EXPECT_EQ(state.writerCounts.opensLingering.load(), 1);
        EXPECT_EQ(platform::testing::HeldFileWrites(), 1);
#if !defined(_WIN32)
        EXPECT_LE(EntriesOf("/proc/self/task"), threads + 1);
        EXPECT_LE(EntriesOf("/proc/self/fd"), descriptors + 1);
#endif
    }
    platform::testing::ReleaseFileWrites();
    ASSERT_TRUE(WaitUntil(NothingLingers));
#if !defined(_WIN32)
    EXPECT_TRUE(WaitUntil([&] {
        return EntriesOf("/proc/self/task") <= threads && EntriesOf("/proc/self/fd") <= descriptors;
    }));
#endif
    cluster.clear();
    EXPECT_EQ(Tarsel_Open_Log_File(File("after.tlog").c_str(), cluster), 1) << cluster.message();
}

}  // namespace
}  // namespace tarsel::acquisition
