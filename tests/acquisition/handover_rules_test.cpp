// The rules of the hand-over that timing alone seldom shows: the copier held inside its
// copy of a half (the idle flag, the count of halves copied, a copier that does not come
// in time, a partly filled half it cannot take at the close), a hand-over caught between
// its two stores, the full queue at the close, and the bounds of every stop when the disk
// never answers.
#if defined(_WIN32)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <thread>

#include "acquisition/writer.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "streaming_fixture.h"

namespace tarsel::acquisition {
namespace {

constexpr std::uint32_t kHalfWords = 4096;  // threshold 1023
constexpr std::uint32_t kBlockWords = kHalfWords / 2;
constexpr const char* kTooSlow = "Wait & Xfer - File Write too Slow ";

// A call that waits for the disk never returns at all; one that keeps its bound returns
// within a second or two. Ten seconds tells the two apart on any machine.
constexpr int kReturnBoundSeconds = 10;

// The copy trap: the whole pages of a stretch of a half are made unreadable, and the first
// read of them, the copier's, stops in the fault handler until the test lets it go on. The
// handler notes what the copier had published when its copy began.
struct TrapState {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<const std::atomic<std::int32_t>*> idle{nullptr};
    std::atomic<bool> caught{false};  // the copier came into the trap
    std::atomic<bool> inside{false};  // and is held there
    std::atomic<bool> release{false};
    std::atomic<std::int32_t> idleSeen{-1};
    std::atomic<std::uint32_t> copiedSeen{0};
};
TrapState g_trap;

// The platform's part: page size and protection, a pause that a fault handler may take,
// and the handler for faults on the trap's pages.
std::uintptr_t PageBytes();
bool SetReadable(std::uintptr_t begin, std::uintptr_t end, bool readable);
void PauseInHandler();
bool InstallFaultHandler();
void RemoveFaultHandler();

// Called for a fault at address: false when it is not the trap's. Otherwise holds the
// faulting thread until the release, then makes the pages readable again, so that the
// faulting read is made anew and succeeds.
bool HoldIfTrapped(std::uintptr_t address) {
    const std::uintptr_t begin = g_trap.begin.load();
    const std::uintptr_t end = g_trap.end.load();
    if (address < begin || address >= end) return false;
    g_trap.idleSeen.store(g_trap.idle.load()->load());
    g_trap.copiedSeen.store(state.handOver.halvesCopied.load());
    g_trap.inside.store(true);
    g_trap.caught.store(true);
    while (!g_trap.release.load()) PauseInHandler();
    SetReadable(begin, end, true);
    g_trap.inside.store(false);
    return true;
}

#if defined(_WIN32)
void* g_handler = nullptr;

LONG CALLBACK OnException(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2 &&
        HoldIfTrapped(static_cast<std::uintptr_t>(record->ExceptionInformation[1]))) {
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

std::uintptr_t PageBytes() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}
bool SetReadable(std::uintptr_t begin, std::uintptr_t end, bool readable) {
    DWORD previous = 0;
    return VirtualProtect(reinterpret_cast<void*>(begin), end - begin,
                          readable ? PAGE_READWRITE : PAGE_NOACCESS, &previous) != 0;
}
void PauseInHandler() {
    Sleep(1);
}
bool InstallFaultHandler() {
    g_handler = AddVectoredExceptionHandler(1, OnException);
    return g_handler != nullptr;
}
void RemoveFaultHandler() {
    if (g_handler != nullptr) RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
}
#else
struct sigaction g_previousAction;

void OnFault(int, siginfo_t* info, void*) {
    // Not the trap's: the fault comes again under the handler from before.
    if (!HoldIfTrapped(reinterpret_cast<std::uintptr_t>(info->si_addr)))
        sigaction(SIGSEGV, &g_previousAction, nullptr);
}

std::uintptr_t PageBytes() {
    return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
}
bool SetReadable(std::uintptr_t begin, std::uintptr_t end, bool readable) {
    return mprotect(reinterpret_cast<void*>(begin), end - begin,
                    readable ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
}
void PauseInHandler() {
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
}
bool InstallFaultHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSEGV, &action, &g_previousAction) == 0;
}
void RemoveFaultHandler() {
    sigaction(SIGSEGV, &g_previousAction, nullptr);
}
#endif

class HandOverRulesTest : public StreamingTest {
protected:
    void TearDown() override {
        ReleaseTrap();
        platform::testing::HoldFileWrites(false);
        if (releaser.joinable()) releaser.join();
        StreamingTest::TearDown();
        for (const std::string& name : made) std::remove(name.c_str());
    }
    std::string File(const std::string& name) {
        made.push_back(TempPath(name));
        return made.back();
    }
    // Set up and logging to a fresh file.
    void StartLogging(const std::string& name) {
        Start(1023);
        ASSERT_EQ(SetUpAcquisition(), 0);
        path = File(name);
        ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1) << cluster.message();
    }
    // One block per call; the words the caller received are kept, in order.
    void Steps(int calls, std::uint32_t count) {
        for (int call = 0; call < calls; ++call) {
            ASSERT_EQ(Step(count), count) << cluster.message();
            delivered.insert(delivered.end(), block.begin(), block.end());
        }
    }
    // The file's sample words (behind the header) are the first `words` words delivered.
    void ExpectLogged(std::size_t words) {
        const auto logged = ReadWords(path, sizeof(StreamHeader));
        ASSERT_EQ(logged.size(), words);
        EXPECT_TRUE(std::equal(logged.begin(), logged.end(), delivered.begin()));
    }

    // Arms the trap on the first block of the half being filled, once that block is in it:
    // the second block and the caller's copy of it never touch those pages, so the first
    // read of them is the copier's, right after the hand-over.
    void ArmTrapOnFirstBlock() {
        std::uint32_t* const half = state.dmaTarget;
        ASSERT_NE(half, nullptr);
        const std::uintptr_t page = PageBytes();
        const auto first = reinterpret_cast<std::uintptr_t>(half);
        const std::uintptr_t begin = (first + page - 1) / page * page;
        const std::uintptr_t end = (first + kBlockWords * sizeof(std::uint32_t)) / page * page;
        ASSERT_LT(begin, end);
        g_trap.idle.store(half == state.handOver.halfA.load() ? &state.handOver.halfAIdle
                                                              : &state.handOver.halfBIdle);
        g_trap.caught.store(false);
        g_trap.release.store(false);
        g_trap.idleSeen.store(-1);
        g_trap.begin.store(begin);
        g_trap.end.store(end);
        ASSERT_TRUE(InstallFaultHandler());
        armed = true;
        ASSERT_TRUE(SetReadable(begin, end, false));
    }
    // Fills the half in two blocks with the trap on the first: the hand-over that ends the
    // second call sends the copier into the trap.
    void HandOverIntoTheTrap() {
        Steps(1, kBlockWords);
        ArmTrapOnFirstBlock();
        Steps(1, kBlockWords);
        ASSERT_TRUE(WaitUntil([] { return g_trap.caught.load(); }))
            << "the copier never read the half";
    }
    void ReleaseTrap() {
        if (!armed) return;
        g_trap.release.store(true);
        WaitUntil([] { return !g_trap.inside.load(); });
        // Whether or not the copier came, the pages are readable again before the halves
        // go back to the allocator.
        SetReadable(g_trap.begin.load(), g_trap.end.load(), true);
        RemoveFaultHandler();
        armed = false;
    }
    // Lets the held copier go on once the writer is told to stop, or after a long time, so
    // that a stop that never comes leaves no test stuck. A stop waits for the copier before
    // the DMA or a release may touch the halves again: the call that stops the writer must
    // not return while the copier is held, which is given a few seconds to show.
    void ReleaseTrapAtTheStop() {
        callReturned.store(false);
        releaser = std::thread([this] {
            WaitUntil([] { return state.handOver.writerRun.load() == 0; }, 3 * kReturnBoundSeconds);
            releasedAtStop.store(state.handOver.writerRun.load() == 0);
            WaitUntil([this] { return callReturned.load(); }, 3);
            returnedWhileHeld.store(callReturned.load());
            g_trap.release.store(true);
        });
    }
    // The stopping call, on the test's thread; afterwards the releaser has done its part.
    void StoppingCall(const std::function<void()>& call) {
        call();
        callReturned.store(true);
        releaser.join();
        EXPECT_TRUE(releasedAtStop.load()) << "the writer was never told to stop";
        EXPECT_FALSE(returnedWhileHeld.load())
            << "the stop went on while the copier still read a half";
    }
    std::atomic<bool> releasedAtStop{false};
    std::atomic<bool> callReturned{false};
    std::atomic<bool> returnedWhileHeld{false};
    bool armed = false;

    std::vector<std::string> made;
    std::string path;  // the log file
    std::vector<std::uint32_t> delivered;
    std::thread releaser;
};

// Runs call on a thread of its own; false when it has not returned within the bound. A call
// that has not is freed by letting the held writes go, so that the test can end.
bool ReturnsInBoundedTime(const std::function<void()>& call) {
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call();
        done.store(true);
    });
    const bool inTime = WaitUntil([&] { return done.load(); }, kReturnBoundSeconds);
    if (!inTime) platform::testing::HoldFileWrites(false);
    caller.join();
    return inTime;
}

// While the copier reads a half, the half's idle flag is 0 and the half does not count as
// copied: the DMA may not have it back yet. Both change only once the copy has ended.
TEST_F(HandOverRulesTest, AHalfBeingCopiedIsNeitherIdleNorCountedCopied) {
    StartLogging("held.tlog");
    HandOverIntoTheTrap();
    EXPECT_EQ(g_trap.idleSeen.load(), 0);
    EXPECT_EQ(g_trap.copiedSeen.load(), 0u);
    EXPECT_EQ(state.handOver.halfAIdle.load(), 0);
    EXPECT_EQ(state.handOver.halvesCopied.load(), 0u);
    ReleaseTrap();
    ASSERT_TRUE(WaitUntil([] { return state.handOver.halvesCopied.load() == 1; }));
    EXPECT_EQ(state.handOver.halfAIdle.load(), 1);
    Steps(2, kBlockWords);
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    ExpectLogged(2 * kHalfWords);
}

// A hand-over that finds the copier still inside the previous half's copy gives it a
// second, then stops the writer as too slow before the DMA takes the half back. The file
// holds the half that was being copied; the new one is the loss reported. The same in a
// second logging session, whose counts start afresh.
TEST_F(HandOverRulesTest, ACopierThatDoesNotFinishInTimeIsTooSlowInEverySession) {
    StartLogging("first.tlog");
    Steps(4, kBlockWords);
    Tarsel_Close_Log_File();
    ASSERT_FALSE(cluster.status()) << cluster.message();
    ASSERT_EQ(SetUpAcquisition(), 0);
    path = File("second.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    delivered.clear();

    HandOverIntoTheTrap();
    Steps(1, kBlockWords);
    ReleaseTrapAtTheStop();
    StoppingCall([this] { Steps(1, kBlockWords); });  // the hand-over meets the held copier
    EXPECT_EQ(cluster.message(), kTooSlow);
    EXPECT_EQ(cluster.code(), 513);
    EXPECT_EQ(state.handOver.writerRun.load(), 0);
    Tarsel_Close_Log_File();
    ExpectLogged(kHalfWords);
}

// A copier still behind at the close cannot take the partly filled half: it is lost, and
// the next call says so.
TEST_F(HandOverRulesTest, APartlyFilledHalfThatCannotBeTakenAtTheCloseIsReported) {
    StartLogging("partial.tlog");
    HandOverIntoTheTrap();
    Steps(1, kBlockWords);  // half of the next half
    ReleaseTrapAtTheStop();
    StoppingCall([] { Tarsel_Close_Log_File(); });
    EXPECT_FALSE(cluster.status()) << cluster.message();
    // The copier held past the close's wait leaves the file to the writer to finish.
    ASSERT_TRUE(WaitUntil([] {
        return state.writerCounts.writersEnded.load() == state.writerCounts.writersStarted.load();
    }));
    ExpectLogged(kHalfWords);
    Step(kBlockWords);
    EXPECT_EQ(cluster.message(), kTooSlow);
    EXPECT_EQ(cluster.code(), 513);
}

// A hand-over of halfA publishes pendingA before it clears pendingB. A copier that looks in
// between sees the new count of halfA beside the old count of halfB, whose half the DMA is
// about to fill again: it takes halfA and must leave halfB alone. Here the caller's side is
// played by hand and stops between its two stores for as long as the copier runs.
TEST_F(HandOverRulesTest, AHandOverCaughtBetweenItsStoresIsTakenOnce) {
    StartLogging("between.tlog");
    Steps(1, kHalfWords);  // halfA
    ASSERT_TRUE(WaitUntil([] { return state.handOver.halvesCopied.load() == 1; }));
    Steps(1, kHalfWords);  // halfB
    ASSERT_TRUE(WaitUntil([] { return state.handOver.halvesCopied.load() == 2; }));
    ASSERT_EQ(state.dmaTarget, state.handOver.halfA.load());
    ASSERT_EQ(state.handOver.pendingB.load(), kHalfWords);

    // The DMA fills halfA, and the hand-over makes its first store only.
    std::uint32_t* const halfA = state.handOver.halfA.load();
    for (std::uint32_t i = 0; i < kHalfWords; ++i) halfA[i] = 0xA5A50000u + i;
    delivered.insert(delivered.end(), halfA, halfA + kHalfWords);
    state.handOver.pendingA.store(kHalfWords);
    ++state.handoversPublished;
    state.dmaTarget = state.handOver.halfB.load();
    platform::SignalEvent(state.handOver.writerWake);
    ASSERT_TRUE(WaitUntil([] { return state.handOver.halvesCopied.load() >= 3; }));

    Tarsel_Close_Log_File();
    EXPECT_EQ(state.handOver.halvesCopied.load(), 3u);
    EXPECT_FALSE(cluster.status()) << cluster.message();
    ExpectLogged(3 * kHalfWords);
}

// The queue full (the disk stalled) when the log is closed: the copier's last round cannot
// take the last half handed over. The close does not wait for the disk, and the next call
// reports the loss; the file holds every half before it.
TEST_F(HandOverRulesTest, AHalfTheFullQueueCannotTakeAtTheCloseIsReported) {
    state.testing.queueSlotBytes = 64u << 10;
    state.testing.queueSlots = 2;  // 128 KiB: the header and seven halves
    StartLogging("full.tlog");
    platform::testing::HoldFileWrites(true);
    for (std::uint32_t half = 1; half <= 8; ++half) {
        Steps(1, kHalfWords);
        ASSERT_TRUE(
            WaitUntil([&] { return state.handOver.halvesCopied.load() == std::min(half, 7u); }));
    }
    ASSERT_FALSE(cluster.status()) << cluster.message();
    EXPECT_TRUE(ReturnsInBoundedTime([] { Tarsel_Close_Log_File(); }));
    EXPECT_FALSE(cluster.status()) << cluster.message();
    Step(kBlockWords);
    EXPECT_EQ(cluster.message(), kTooSlow);
    EXPECT_EQ(cluster.code(), 513);
    platform::testing::HoldFileWrites(false);
    ASSERT_TRUE(WaitUntil([] {
        return state.writerCounts.writersEnded.load() == state.writerCounts.writersStarted.load();
    }));
    ExpectLogged(7 * kHalfWords);
}

// Every call that may meet a writer stuck in a write that never returns comes back; each
// case brings the writer into its state, holds the disk, and makes the call.
TEST_F(HandOverRulesTest, NoCallWaitsForADiskThatNeverAnswers) {
    struct Case {
        const char* name;
        std::function<void()> before;  // with the disk held
        std::function<void()> call;
        const char* message;  // what the call reports, "" for nothing
    };
    const auto closeLog = [] { Tarsel_Close_Log_File(); };
    const auto openNext = [this] { Tarsel_Open_Log_File(File("next.tlog").c_str(), cluster); };
    const auto halves = [this] { Steps(3, kHalfWords); };
    const Case cases[] = {
        {"close the log with halves queued", halves, closeLog, ""},
        {"close the board with halves queued", halves, [this] { Tarsel_Close_Handle(1, cluster); },
         ""},
        {"open while an earlier writer lingers",
         [&] {
             halves();
             ASSERT_TRUE(ReturnsInBoundedTime(closeLog));
         },
         openNext, "Open Log File - Writer Busy "},
        {"open after the writer stopped on its own",
         [this] {
             for (int half = 0; half < 40 && !cluster.status(); ++half) Steps(1, kHalfWords);
             ASSERT_EQ(cluster.message(), kTooSlow);
             cluster.clear();
         },
         openNext, "Open Log File - Writer Busy "},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        state.testing.queueSlotBytes = 64u << 10;
        state.testing.queueSlots = 2;
        StartLogging("stuck.tlog");
        delivered.clear();
        ASSERT_TRUE(WaitUntil(
            [] { return state.handOver.halvesCopied.load() == state.handoversPublished; }));
        platform::testing::HoldFileWrites(true);
        test.before();
        ASSERT_TRUE(WaitUntil([] { return platform::testing::HeldFileWrites() > 0; }));
        EXPECT_TRUE(ReturnsInBoundedTime(test.call));
        EXPECT_EQ(cluster.message(), test.message);
        platform::testing::HoldFileWrites(false);
        // Released, or (a writer stopped on its own, refused as busy) finished and held
        // by the caller until the next open or the close.
        ASSERT_TRUE(WaitUntil([] {
            const WriterSession* session = state.handOver.session.load();
            return session != nullptr ? WriterFinished(*session)
                                      : state.writerCounts.writersEnded.load() ==
                                            state.writerCounts.writersStarted.load();
        }));
        cluster.clear();
        test::ResetDriver();
        TarselSim_Reset();
    }
}

// The header is written at the open: a disk that does not take it fails the open within
// its wait, and the file is closed once the write returns.
TEST_F(HandOverRulesTest, AnOpenWhoseHeaderWriteNeverReturnsFailsInBoundedTime) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    platform::testing::HoldFileWrites(true);
    const std::string stuck = File("header.tlog");
    EXPECT_TRUE(
        ReturnsInBoundedTime([&] { EXPECT_EQ(Tarsel_Open_Log_File(stuck.c_str(), cluster), 0); }));
    EXPECT_EQ(cluster.message(), "Open Log File - File Open ");
    EXPECT_EQ(cluster.code(), 513);
    EXPECT_EQ(state.loggingActive, 0);
    platform::testing::HoldFileWrites(false);
}

}  // namespace
}  // namespace tarsel::acquisition
