// libFuzzer target: each input is a simulated set of boards and a sequence of exported
// calls with their arguments, run against the simulated board library with short waits.
// Whatever the sequence, the driver must not crash, write outside the memory it is given,
// hang, or break its own bookkeeping, and after each input:
// - every word a transfer gave the caller while logging ran is in that session's log
//   files, in order, each file behind its header (log_oracle.h), unless the caller was
//   shown a loss report ("File Write too Slow ", "File Write Failed ");
// - no call took longer than its stated bound (its own waits, shortened to kWaitCapMs, plus
//   the second a stalled disk may add) by more than a loaded machine's slack;
// - no writer or header thread is left, no descriptor stays open, and the stream header,
//   the halves and the writer's session are released.
//
// Input: byte 0 picks the simulator's configuration; then operations, each an opcode byte
// followed by the bytes its arguments take (see Run). An input that runs out of bytes
// reads zeros. Arguments are picked from tables of the values that matter (board numbers
// 0, 1, 2, 11, -1; counts 0 to far past any half; null and real clusters) rather than
// taken raw, so that short inputs reach deep states.
//
// What the caller owns stays the caller's: a destination always holds at least the words
// asked for, unless the count is one the driver must refuse whatever the memory; paths
// come from a fixed set inside a private folder; module handles are real ones.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "boards/boards.h"
#include "common/messages.h"
#include "driver_reset.h"
#include "log_oracle.h"
#include "lv_host.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "tarsel_quenlo_lv.h"
#include "tarsel_sim.h"

namespace {

using namespace tarsel;

// Waits of the driver (interrupts, autocalibration) end after this long at most.
constexpr std::uint32_t kWaitCapMs = 20;
// Estimated time an input may take; operations past it are not run.
constexpr std::uint32_t kBudgetMs = 2500;
constexpr int kMaxOperations = 96;
// Words a destination is given at most; every count above is one the driver refuses (no
// half is larger than 2,097,152 words).
constexpr std::uint64_t kLargestDestination = 1u << 22;
constexpr std::size_t kRefusedDestinationWords = 16;
// A call's bound is its own waits (with the wait cap), plus what a stalled disk may add,
// plus this much for a loaded machine.
constexpr std::uint32_t kDiskGraceMs = 1000;
constexpr std::uint32_t kSlackMs = 2000;
constexpr std::uint32_t kDmaWaitMs = 2000;
// Past this many words a stream reaches the second log file whatever the block size.
constexpr std::uint64_t kRotationWords = 750'000'000 + (4u << 20);

const char* const kConfigs[] = {
    // 0: one board, words made on demand, halves of 16,384 words.
    "clock = \"free\"\n[[board]]\nautocal_ms = 5\n",
    // 1: two boards, free-running, halves of 2,048 words, cheap signals.
    "clock = \"free\"\n"
    "[[board]]\nbuffer_threshold = 0xFF\nautocal_ms = 5\n"
    "signals = [{kind = \"constant\"}, {kind = \"square\", amplitude = 100, frequency = 10}]\n"
    "[[board]]\nbuffer_threshold = 0xFF\nautocal_ms = 5\n",
    // 2: two boards, stepped clock: words arrive only as the input makes them.
    "clock = \"stepped\"\n"
    "[[board]]\nbuffer_threshold = 0x3FF\nfifo_depth = 65536\nautocal_ms = 5\n"
    "[[board]]\nbuffer_threshold = 0x3FF\nfifo_depth = 65536\nautocal_ms = 5\n",
    // 3: halves of 4 words.
    "clock = \"free\"\n[[board]]\nbuffer_threshold = 0\nchannels = 0x3\n",
    // 4: a board that never finishes initializing or calibrating, two channels, external
    // clock, a small FIFO.
    "clock = \"stepped\"\n[[board]]\ninit_busy_forever = true\nautocal_never = true\n"
    "two_channels = true\nexternal_clock = true\ninput_range = 0\nfifo_depth = 4096\n"
    "buffer_threshold = 0x1FF\n",
    // 5: a device of another maker between two boards.
    "clock = \"free\"\n[[board]]\nbuffer_threshold = 0x7F\n"
    "[[board]]\nvendor = 0x1234\nsubsystem = 0x0001\n"
    "[[board]]\nbuffer_threshold = 0x3F\nsubsystem = 0x0000\n",
    // 6: no device at all.
    "clock = \"free\"\n",
    // 7: one board with the largest halves (1,048,576 words), constant signals.
    "clock = \"free\"\n[[board]]\nbuffer_threshold = 0x3FFFF\nfifo_depth = 4194304\n"
    "signals = [{kind = \"constant\"}, {kind = \"constant\"}, {kind = \"constant\"}, "
    "{kind = \"constant\"}]\n",
    // 8: two boards with the largest halves (2,097,152 words together), free-running: the
    // stream reaches a second log file within seconds.
    "clock = \"free\"\n"
    "[[board]]\nbuffer_threshold = 0x3FFFF\nfifo_depth = 4194304\n"
    "signals = [{kind = \"constant\"}, {kind = \"constant\"}, {kind = \"constant\"}, "
    "{kind = \"constant\"}]\n"
    "[[board]]\nbuffer_threshold = 0x3FFFF\nfifo_depth = 4194304\n"
    "signals = [{kind = \"constant\"}, {kind = \"constant\"}, {kind = \"constant\"}, "
    "{kind = \"constant\"}]\n",
};
constexpr std::size_t kConfigCount = sizeof kConfigs / sizeof kConfigs[0];

const std::int32_t kBoards[] = {1, 2, 1, 0, 3, 10, 11, -1, 2, 0x7FFFFFFF, 1, 2, -10, 4, 1, 2};
const std::uint32_t kOffsets[] = {0x00, 0x04,  0x08,   0x0C, 0x14,       0x18, 0x1C, 0x20,
                                  0x30, 0xFFC, 0x1000, 0x02, 0xFFFFFFFC, 0x10, 0x24, 0x0C};
const std::uint32_t kCounts[] = {
    0,     1,     4,        300,      1024,           2048,     4096,       8192,
    16384, 65536, 1u << 20, 1u << 21, (1u << 21) + 1, 1u << 30, 0xFFFFFFFF, 1024};
const std::uint32_t kSources[] = {0x0001, 0x0000,     0x0003, 0x0100,
                                  0xFFFF, 0xFFFFFFFF, 0x0002, 0x0001};
const std::int32_t kChannels[] = {0, 1, 0, 2, -1, 1, 0, 0x7FFFFFFF};
const std::uint64_t kArrivals[] = {0, 1, 4, 1024, 2048, 4096, 16384, 70000};
const std::uint64_t kSteps[] = {0, 1000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};
const std::uint32_t kThreadDelays[] = {0, 30, 700, 0};
// Staging queues for sessions to come: slots and bytes per slot. The last is the product's.
const std::uint32_t kQueueSlotCounts[] = {1, 2, 3, acquisition::kQueueSlots};
const std::uint32_t kQueueSlotSizes[] = {4096, 65536, 1u << 20, acquisition::kQueueSlotBytes};

enum Path {
    kFileA,
    kFileB,
    kDevNull,
    kDevFull,
    kMissingFolder,
    kFolder,
    kEmptyPath,
    kNullPath,
    kPipe,  // a named pipe that the fuzzer holds open for reading and drains when it chooses
    kPathCount
};

// Reads the input front to back; past its end every byte is 0.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
    bool done() const { return left_ == 0; }
    std::uint8_t Byte() {
        if (left_ == 0) return 0;
        --left_;
        return *data_++;
    }
    std::uint32_t Word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return value;
    }
    template <typename T, std::size_t N>
    T Pick(const T (&table)[N]) {
        return table[Byte() % N];
    }

private:
    const std::uint8_t* data_;
    std::size_t left_;
};

// What lives from one input to the next: the private folder, its paths, the module handles.
struct Fixture {
    std::string folder;
    std::string paths[kPathCount];
    int pipeReader = -1;
    void* mainProgram = nullptr;
    void* deviceLibrary = nullptr;
};
Fixture g_fixture;

// What the oracles record during one input.
struct Record {
    fuzz::DeliveredStream stream;  // every word transfers delivered, in order
    std::vector<fuzz::LogSession> sessions;
    int current = -1;                                  // the session running, or -1
    const acquisition::WriterSession* live = nullptr;  // its writer session
    std::uint32_t liveStarted = 0;                     // the writers started with it
    int generation = 0;         // each session's regular files get names of their own
    bool cancelFailed = false;  // a cancel of a registration was made to fail
    std::vector<std::string> created;
};
Record g_record;

// The clusters of one input: a plain one, one with a null string handle, one whose status
// is already set, and none at all.
struct Clusters {
    lvhost::Cluster plain;
    ErrorCluster noString{};
    lvhost::Cluster alreadySet;
    Clusters() { Fresh(alreadySet.get()); }
    // Each call gets its cluster as a caller would wire it: cleared, or already holding an
    // error that is not a loss.
    void Fresh(ErrorCluster* cluster) {
        if (cluster == plain.get()) plain.clear();
        if (cluster == alreadySet.get()) {
            alreadySet.clear();
            alreadySet.get()->status = 1;
            alreadySet.get()->code = 42;
        }
        if (cluster == &noString) noString = ErrorCluster{};
    }
    ErrorCluster* Pick(Reader& in) {
        ErrorCluster* picked = nullptr;
        switch (in.Byte() % 6) {
            case 1:
                break;
            case 2:
                picked = &noString;
                break;
            case 3:
                picked = alreadySet.get();
                break;
            default:
                picked = plain.get();
        }
        Fresh(picked);
        return picked;
    }
    // The caller sees the message, unless there is no cluster or no string in it.
    bool Visible(const ErrorCluster* cluster) const {
        return cluster != nullptr && cluster != &noString;
    }
};

using fuzz::Broken;

// TARSEL_FUZZ_TRACE=1 prints each operation as it runs and each timed call's duration, to
// read a crashing input.
const bool g_trace = std::getenv("TARSEL_FUZZ_TRACE") != nullptr;

// The driver's own invariants, after every operation. Whenever a transfer could run (a
// half to fill and an event to wait for), the half lies within the arrays.
void CheckState() {
    const acquisition::AcquisitionState& s = acquisition::state;
    if (s.dmaTarget != nullptr && s.primaryEvent != platform::kNoEvent) {
        if (s.dmaTarget != s.handOver.halfA.load() && s.dmaTarget != s.handOver.halfB.load())
            Broken("dmaTarget is not a half");
        if (s.fill > s.capacity) Broken("fill beyond the half");
        if (s.capacity > s.arrayWords) Broken("capacity beyond the arrays");
    }
    const std::int32_t files = acquisition::LogFileCount();
    if (files < 0 || files > acquisition::kMaxLogFiles) Broken("log file count out of range");
    const std::uint32_t running =
        s.writerCounts.writersStarted.load() - s.writerCounts.writersEnded.load();
    if (running > 1) Broken("two writer threads at once");
}

// ---- bounds ----

// Runs one exported call and breaks when it took longer than boundMs plus the slack.
template <typename Call>
auto Timed(const char* name, std::uint32_t boundMs, Call call) {
    const std::uint64_t started = platform::MonotonicNs();
    struct Check {
        const char* name;
        std::uint32_t boundMs;
        std::uint64_t started;
        ~Check() {
            const std::uint64_t ms = (platform::MonotonicNs() - started) / 1'000'000;
            if (g_trace && ms >= 250) {
                std::fprintf(stderr, "  %s: %llu ms (bound %u)\n", name,
                             static_cast<unsigned long long>(ms), boundMs);
            }
            if (ms > boundMs + kSlackMs) {
                Broken("%s took %llu ms; its bound is %u ms (with %u ms slack)", name,
                       static_cast<unsigned long long>(ms), boundMs, kSlackMs);
            }
        }
    } check{name, boundMs, started};
    return call();
}

// The bounds, from the design's waits: the interrupt wait (capped), two DMA blocks of at
// most 2 s and the 5 ms sleep for a transfer; the 500 ms start wait of an open; the 500 ms
// and 300 ms writer stops of the two closes; and a second for a disk that does not answer.
constexpr std::uint32_t kTransferBoundMs = kWaitCapMs + 2 * kDmaWaitMs + 5 + kDiskGraceMs;
constexpr std::uint32_t kOpenBoundMs = 500 + kDiskGraceMs;
constexpr std::uint32_t kCloseLogBoundMs = 500 + kDiskGraceMs;
constexpr std::uint32_t kCloseHandleBoundMs = 300 + kDiskGraceMs;
constexpr std::uint32_t kNoWaitBoundMs = kDiskGraceMs;

// ---- loss reports ----

bool IsLossReport(const std::string& message) {
    return message == messages::kWriteTooSlow || message == messages::kWriteFailed;
}

// What tells, from outside the cluster, that a call made a loss report: the writer stopped
// by the transfer, or losses counted as reported.
struct LossMarks {
    std::uint8_t writerRun;
    std::uint32_t failuresReported;
    std::uint32_t droppedReported;
    std::uint32_t partialDropped;
    static LossMarks Now() {
        const acquisition::AcquisitionState& s = acquisition::state;
        return {s.handOver.writerRun.load(), s.writeFailuresReported, s.halvesDroppedReported,
                s.partialHalvesDropped};
    }
    bool ReportedSince(const LossMarks& before, bool transfer) const {
        return failuresReported != before.failuresReported ||
               droppedReported != before.droppedReported ||
               (before.partialDropped != 0 && partialDropped == 0) ||
               (transfer && before.writerRun != 0 && writerRun == 0);
    }
};

void NoteLossReport() {
    for (fuzz::LogSession& session : g_record.sessions) session.lossReported = true;
}

// After a call that may report a loss (a transfer, an open, a setup): a loss report that
// the caller sees counts; one that a later report of the same call replaced is a loss the
// caller was never told of. Without a visible message, the marks tell.
void AfterLossReportingCall(const Clusters& clusters, const ErrorCluster* cluster,
                            const LossMarks& before, bool transfer) {
    const bool reported = LossMarks::Now().ReportedSince(before, transfer);
    if (!clusters.Visible(cluster)) {
        if (reported) NoteLossReport();
        return;
    }
    const std::string message = lvhost::ToString(cluster->source);
    if (IsLossReport(message)) {
        NoteLossReport();
    } else if (reported) {
        Broken("a loss was reported and then overwritten in the same call by \"%s\"",
               message.c_str());
    }
}

// ---- logging sessions ----

const acquisition::WriterSession* LiveSession() {
    return acquisition::state.handOver.session.load();
}

// The session ends when the driver's writer session is no longer the one it started with:
// another, or the same one renewed in place for a new writer (an open after a writer that
// stopped on its own), which counts a writer started.
void FollowSession() {
    if (g_record.current < 0) return;
    fuzz::LogSession& session = g_record.sessions[static_cast<std::size_t>(g_record.current)];
    session.largestHalf = std::max(session.largestHalf, acquisition::state.arrayWords);
    if (LiveSession() == g_record.live &&
        acquisition::state.writerCounts.writersStarted.load() == g_record.liveStarted) {
        return;
    }
    session.end = g_record.stream.total();
    session.ended = true;
    g_record.current = -1;
    g_record.live = nullptr;
}

fuzz::LogTarget TargetFor(int which) {
    fuzz::LogTarget target;
    target.header = acquisition::state.header != nullptr;
    switch (which) {
        case kFileA:
        case kFileB:
            target.path = g_fixture.folder + (which == kFileA ? "/a-" : "/b-") +
                          std::to_string(g_record.generation) + ".tlog";
            break;
        case kDevNull:
            target.kind = fuzz::LogTarget::kNullDevice;
            break;
        case kDevFull:
            target.kind = fuzz::LogTarget::kFullDevice;
            break;
        case kPipe:
            target.kind = fuzz::LogTarget::kPipe;
            break;
        default:
            break;
    }
    if (target.path.empty()) target.path = g_fixture.paths[which];
    return target;
}

// Takes in whatever the writer has put into the pipe.
void DrainPipe() {
    char buffer[1 << 16];
    while (read(g_fixture.pipeReader, buffer, sizeof buffer) > 0) {
    }
}

// Opens a log file and records it: a new session when the open starts a writer, else one
// more file of the running session. The stream words already in the half being filled are
// handed over with it, so a new session's files start with them.
std::int32_t OpenAndRecord(int which, ErrorCluster* cluster, const Clusters& clusters) {
    const acquisition::AcquisitionState& s = acquisition::state;
    const bool fresh = LiveSession() == nullptr || s.handOver.writerRun.load() == 0;
    if (fresh) ++g_record.generation;
    const fuzz::LogTarget target = TargetFor(which);
    if (target.kind == fuzz::LogTarget::kRegular && which != kFolder)
        g_record.created.push_back(target.path);
    const std::uint64_t at = g_record.stream.total();
    const std::uint64_t filled = s.dmaTarget != nullptr ? s.fill : 0;
    const LossMarks before = LossMarks::Now();
    const char* path = which == kNullPath ? nullptr : target.path.c_str();
    const std::int32_t count = Timed("Tarsel_Open_Log_File", kOpenBoundMs,
                                     [&] { return Tarsel_Open_Log_File(path, cluster); });
    AfterLossReportingCall(clusters, cluster, before, false);
    if (g_trace && clusters.Visible(cluster)) {
        std::fprintf(stderr, "  open of %s: %d, \"%s\"\n", target.path.c_str(), count,
                     lvhost::ToString(cluster->source).c_str());
    }
    FollowSession();
    if (count <= 0) return count;
    if (g_record.current < 0) {
        if (count != 1) Broken("the open that started a writer returned %d", count);
        fuzz::LogSession session;
        session.start = at - std::min(filled, at);
        session.largestHalf = s.arrayWords;
        g_record.sessions.push_back(session);
        g_record.current = static_cast<int>(g_record.sessions.size()) - 1;
        g_record.live = LiveSession();
        g_record.liveStarted = acquisition::state.writerCounts.writersStarted.load();
    }
    fuzz::LogSession& session = g_record.sessions[static_cast<std::size_t>(g_record.current)];
    session.files.push_back(target);
    if (static_cast<std::size_t>(count) != session.files.size()) {
        Broken("Tarsel_Open_Log_File returned %d with %zu files opened", count,
               session.files.size());
    }
    return count;
}

// One transfer as the caller makes it, timed, with the words it delivered recorded.
std::uint32_t TransferAndRecord(std::int32_t primary, std::int32_t secondary, std::int32_t channelA,
                                std::int32_t channelB, std::uint32_t countA, std::uint32_t countB,
                                std::uint32_t* destination, std::size_t room, ErrorCluster* cluster,
                                Clusters& clusters) {
    clusters.Fresh(cluster);
    const LossMarks before = LossMarks::Now();
    const std::uint32_t moved = Timed("Tarsel_Wait_And_Transfer", kTransferBoundMs, [&] {
        return Tarsel_Wait_And_Transfer(primary, secondary, channelA, channelB, countA, countB,
                                        destination, cluster);
    });
    if (moved > room) Broken("a transfer placed more words than it was given room for");
    if (moved != 0) g_record.stream.Append(destination, moved);
    AfterLossReportingCall(clusters, cluster, before, true);
    return moved;
}

// Devices behind board numbers 1..found, for the stepped clock: words for a transfer of
// count words arrive before it, so that no transfer waits out the device library's 2 s.
void ProvideWords(std::int32_t board, std::uint64_t count) {
    if (TarselSim_GetClock() != kSimClockStepped || board < 1 || board > TarselSim_DeviceCount())
        return;
    const int device = board - 1;
    const std::uint64_t level = TarselSim_FifoLevel(device);
    if (count > level && count <= 65536) TarselSim_PushWords(device, count - level);
}

std::size_t DestinationWords(std::uint64_t words) {
    return static_cast<std::size_t>(words <= kLargestDestination ? words : 0);
}

void Transfer(Reader& in, Clusters& clusters, std::uint32_t& spentMs) {
    const std::int32_t primary = in.Pick(kBoards);
    const std::int32_t secondary = (in.Byte() & 1) ? in.Pick(kBoards) : 0;
    const std::int32_t channelA = in.Pick(kChannels);
    const std::int32_t channelB = in.Pick(kChannels);
    const std::uint32_t countA = in.Pick(kCounts);
    const std::uint32_t countB = in.Pick(kCounts);
    const bool none = (in.Byte() % 8) == 0;
    ErrorCluster* cluster = clusters.Pick(in);
    // Room for every count that the driver may accept; a count past any half is refused.
    std::size_t words = DestinationWords(countA) + (secondary != 0 ? DestinationWords(countB) : 0);
    if (words < kRefusedDestinationWords) words = kRefusedDestinationWords;
    std::vector<std::uint32_t> destination(none ? 0 : words);
    ProvideWords(primary, countA);
    if (secondary != 0) ProvideWords(secondary, countB);
    TransferAndRecord(primary, secondary, channelA, channelB, countA, countB,
                      none ? nullptr : destination.data(), none ? 0 : words, cluster, clusters);
    spentMs += 6 + kWaitCapMs;
}

// Opens the log file the input names; one that starts a writer waits 500 ms for it.
void OpenLog(Reader& in, Clusters& clusters, std::uint32_t& spentMs) {
    const int which = in.Byte() % kPathCount;
    const bool starts = acquisition::state.handOver.writerRun.load() == 0;
    OpenAndRecord(which, clusters.Pick(in), clusters);
    spentMs += starts ? 520 : 1;
}

// Fills the file table to the brim and past it with the null device.
void OpenManyLogs(Reader& in, Clusters& clusters, std::uint32_t& spentMs) {
    const int count = (in.Byte() & 1) ? 1030 : 1023;
    ErrorCluster* cluster = clusters.Pick(in);
    spentMs += 520;
    for (int i = 0; i < count; ++i) {
        // Once an open has ended the logging (a writer that did not come up), the next
        // would start another writer and wait again.
        clusters.Fresh(cluster);
        if (OpenAndRecord(kDevNull, cluster, clusters) == 0 &&
            acquisition::state.handOver.writerRun.load() == 0) {
            break;
        }
    }
}

void InjectSimFault(Reader& in) {
    const int function = in.Byte() % kSimFunctionCount;
    const std::int32_t statuses[] = {kSimFailed, kSimTimeout, kSimInvalidDevice,
                                     kSimInvalidParameter};
    const std::int32_t status = in.Pick(statuses);
    const std::uint32_t nth = in.Byte() % 4;  // 0: every call from now on
    const int device = static_cast<int>(in.Byte() % 3) - 1;
    if (function == kSimCancelNotify) g_record.cancelFailed = true;
    TarselSim_FailCall(function, status, nth, device);
}

void InjectPlatformFault(Reader& in) {
    const int kind = in.Byte() % 5;
    const int count = 1 + in.Byte() % 3;
    const int skip = in.Byte() % 4;
    if (kind == 0) platform::testing::FailEventCreations(count, skip);
    if (kind == 1) platform::testing::FailThreadStarts(count, skip);
    if (kind == 2) platform::testing::FailAllocations(count, skip);
    if (kind == 3) platform::testing::FailFileWrites(count, skip);
    if (kind == 4) platform::testing::ForcePlainFiles(skip % 2 == 1);
}

// Streams whole halves until the running session's writer has moved to its next file and
// a few halves have gone there: only where that file comes after the null device or a pipe
// (a regular file is never filled with 3 GB) and the halves are large enough to get there
// within seconds. Making 750,000,000 words takes the simulated board far longer than the
// input may run, so the blocks fail in the device library (the caller still gets them, as
// whatever the half held) until the last few halves before the file's end.
void RunToRotation(Clusters& clusters) {
    const acquisition::AcquisitionState& s = acquisition::state;
    if (g_record.current < 0 || s.handOver.writerRun.load() == 0 || s.dmaTarget == nullptr) return;
    const acquisition::WriterSession* session = LiveSession();
    const std::int32_t begun = session->filesBegun.load();
    const fuzz::LogSession& record = g_record.sessions[static_cast<std::size_t>(g_record.current)];
    if (begun < 1 || static_cast<std::size_t>(begun) >= record.files.size() ||
        record.files[static_cast<std::size_t>(begun) - 1].kind == fuzz::LogTarget::kRegular ||
        s.capacity < (1u << 20)) {
        return;
    }
    const bool two = s.waitPair[0] != platform::kNoEvent;
    const std::uint32_t count = two ? s.capacity / 2 : s.capacity;
    std::vector<std::uint32_t> destination(two ? 2 * static_cast<std::size_t>(count) : count);
    ErrorCluster* cluster = clusters.plain.get();
    const std::uint64_t realFrom =
        750'000'000 - std::min<std::uint64_t>(750'000'000, 3 * destination.size());
    TarselSim_FailCall(kSimDmaTransfer, kSimFailed, 0, -1);
    int after = -1;
    for (std::uint64_t words = 0; words < 2 * kRotationWords && after != 0;
         words += destination.size()) {
        if (words >= realFrom) TarselSim_ClearFaults();
        // A real board takes tens of milliseconds to fill such a half: the copier is given
        // that long before the next one comes.
        for (int ms = 0; ms < 2000 && s.handOver.halvesCopied.load() < s.handoversPublished; ++ms)
            platform::SleepMs(1);
        // A failed block makes no words, and so raises no interrupt of its own.
        for (int device = 0; device < (two ? 2 : 1); ++device) TarselSim_FireSource(device, 0);
        if (TransferAndRecord(1, two ? 2 : 0, 0, 0, count, count, destination.data(),
                              destination.size(), cluster, clusters) == 0 ||
            s.handOver.writerRun.load() == 0) {
            if (g_trace) {
                std::fprintf(stderr, "  rotation run ended after %llu words: \"%s\"\n",
                             static_cast<unsigned long long>(words),
                             clusters.plain.message().c_str());
            }
            return;
        }
        if (after < 0 && session->filesBegun.load() > begun) after = 3;
        if (after > 0) --after;
    }
}

void* PickModule(Reader& in) {
    switch (in.Byte() % 3) {
        case 1:
            return g_fixture.mainProgram;
        case 2:
            return g_fixture.deviceLibrary;
        default:
            return nullptr;
    }
}

enum Operation : std::uint8_t {
    kFindBoards,
    kGetHandle,
    kCloseHandle,
    kReadLocal,
    kWriteLocal,
    kResetDevice,
    kInitialize,
    kSetInputMode,
    kClearBuffer,
    kEnableBuffer,
    kDisableBuffer,
    kDataMode,
    kAutocal,
    kEnableInterrupt,
    kDisableInterrupt,
    kCheckInterrupt,
    kOpenDma,
    kCloseDma,
    kDmaFromBuffer,
    kSetup,
    kWaitForInterrupt,
    kWaitAndTransfer,
    kStream,
    kOpenLog,
    kOpenManyLogs,
    kCloseLog,
    kSetModule,
    kArrive,
    kAdvance,
    kSimFault,
    kPlatformFault,
    kDelayThreads,
    kHoldWrites,
    kDrainPipe,
    kQueueSize,
    kRunToRotation,
    kOperationCount
};

void RunOne(Reader& in, Clusters& clusters, std::uint32_t& spentMs) {
    const auto operation = static_cast<Operation>(in.Byte() % kOperationCount);
    if (g_trace) {
        const acquisition::AcquisitionState& s = acquisition::state;
        std::fprintf(
            stderr,
            "op %d at ~%u ms: %llu words delivered, fill %u of %u, %s, writer %s (%u started, %u "
            "ended)\n",
            static_cast<int>(operation), spentMs,
            static_cast<unsigned long long>(g_record.stream.total()), s.fill, s.capacity,
            s.dmaTarget == nullptr ? "no half"
                                   : (s.dmaTarget == s.handOver.halfA.load() ? "half A" : "half B"),
            LiveSession() == nullptr ? "none"
                                     : (s.handOver.writerRun.load() != 0 ? "running" : "stopped"),
            s.writerCounts.writersStarted.load(), s.writerCounts.writersEnded.load());
    }
    switch (operation) {
        case kFindBoards: {
            char text[1024];
            Tarsel_FindBoards((in.Byte() & 1) ? nullptr : text);
            break;
        }
        case kGetHandle: {
            ErrorCluster* cluster = clusters.Pick(in);
            const std::int32_t board = in.Pick(kBoards);
            Timed("Tarsel_Get_Handle", kNoWaitBoundMs,
                  [&] { return Tarsel_Get_Handle(cluster, board); });
            break;
        }
        case kCloseHandle: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            spentMs += acquisition::state.handOver.writerRun.load() != 0 ? 300 : 0;
            ErrorCluster* cluster = clusters.Pick(in);
            Timed("Tarsel_Close_Handle", kCloseHandleBoundMs,
                  [&] { Tarsel_Close_Handle(board, cluster); });
            FollowSession();
            // The acquisition has ended with its logging: nothing of it is held any more
            // (a writer left with a stalled write holds only its own session).
            const acquisition::AcquisitionState& s = acquisition::state;
            if (board >= 1 && board <= boards::kMaxBoards &&
                (LiveSession() != nullptr || s.header != nullptr ||
                 s.handOver.halfA.load() != nullptr || s.handOver.halfB.load() != nullptr ||
                 s.dmaTarget != nullptr || s.loggingActive != 0)) {
                Broken("Tarsel_Close_Handle left the acquisition's buffers or its writer session");
            }
            break;
        }
        case kReadLocal: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            ErrorCluster* cluster = clusters.Pick(in);
            Tarsel_Read_Local32(board, cluster, in.Pick(kOffsets));
            break;
        }
        case kWriteLocal: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            ErrorCluster* cluster = clusters.Pick(in);
            const std::uint32_t offset = in.Pick(kOffsets);
            Tarsel_Write_Local32(board, cluster, offset, in.Word());
            break;
        }
        case kResetDevice:
            Tarsel_Reset_Device(static_cast<std::uint32_t>(in.Pick(kBoards)));
            break;
        case kInitialize: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            ErrorCluster* cluster = clusters.Pick(in);
            Timed("Tarsel_Initialize", 100 + kNoWaitBoundMs,
                  [&] { return Tarsel_Initialize(board, cluster); });
            spentMs += 100;
            break;
        }
        case kSetInputMode: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            ErrorCluster* cluster = clusters.Pick(in);
            Tarsel_Set_Input_Mode(board, cluster, in.Word());
            break;
        }
        case kClearBuffer: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            Tarsel_Clear_Input_Buffer(board, clusters.Pick(in));
            break;
        }
        case kEnableBuffer: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            Tarsel_Enable_Input_Buffer(board, clusters.Pick(in));
            break;
        }
        case kDisableBuffer: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            Tarsel_Disable_Input_Buffer(board, clusters.Pick(in));
            break;
        }
        case kDataMode: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            Tarsel_Dma_DataMode(board, static_cast<std::int32_t>(in.Word()));
            break;
        }
        case kAutocal: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            ErrorCluster* cluster = clusters.Pick(in);
            Timed("Tarsel_Autocal", kWaitCapMs + kNoWaitBoundMs,
                  [&] { return Tarsel_Autocal(board, cluster); });
            spentMs += kWaitCapMs;
            break;
        }
        case kEnableInterrupt:
        case kDisableInterrupt: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            const std::uint32_t source = in.Pick(kSources);
            const std::uint32_t dmaSelect = in.Byte() % 4;
            ErrorCluster* cluster = clusters.Pick(in);
            if (operation == kEnableInterrupt) {
                Tarsel_EnableInterrupt(board, source, dmaSelect, cluster);
            } else {
                Tarsel_DisableInterrupt(board, source, dmaSelect, cluster);
            }
            break;
        }
        case kCheckInterrupt: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            const std::uint32_t mask = in.Word();
            Tarsel_CheckInterruptStatus(board, mask, clusters.Pick(in));
            break;
        }
        case kOpenDma: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            const std::int32_t channel = in.Pick(kChannels);
            const std::int32_t flag = in.Byte() & 1;
            Tarsel_Open_DMA_Channel(board, channel, flag, clusters.Pick(in));
            break;
        }
        case kCloseDma: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            const std::int32_t channel = in.Pick(kChannels);
            Tarsel_Close_DMA_Channel(board, channel, clusters.Pick(in));
            break;
        }
        case kDmaFromBuffer: {
            const std::int32_t board = in.Pick(kBoards);
            const std::int32_t channel = in.Pick(kChannels);
            const std::uint32_t count = in.Pick(kCounts);
            const bool none = (in.Byte() % 8) == 0;
            ErrorCluster* cluster = clusters.Pick(in);
            // The words asked for, or a token buffer for a count the driver must refuse.
            const std::size_t words =
                count <= kLargestDestination ? count : kRefusedDestinationWords;
            std::vector<std::uint32_t> destination(none ? 0 : words);
            ProvideWords(board, count);
            const std::uint32_t moved =
                Timed("Tarsel_DMA_FROM_Buffer", kDmaWaitMs + kNoWaitBoundMs, [&] {
                    return Tarsel_DMA_FROM_Buffer(static_cast<std::uint32_t>(board), channel, count,
                                                  none ? nullptr : destination.data(), cluster);
                });
            if (moved > count || (moved != 0 && none))
                Broken("a DMA reported words it had no room for");
            break;
        }
        case kSetup: {
            const auto primary = static_cast<std::uint32_t>(in.Pick(kBoards));
            const auto secondary =
                static_cast<std::uint32_t>((in.Byte() & 1) ? in.Pick(kBoards) : 0);
            const std::uint32_t source = in.Pick(kSources);
            ErrorCluster* cluster = clusters.Pick(in);
            const LossMarks before = LossMarks::Now();
            Timed("Tarsel_Setup_Interrupts", kNoWaitBoundMs,
                  [&] { return Tarsel_Setup_Interrupts(primary, secondary, source, cluster); });
            AfterLossReportingCall(clusters, cluster, before, false);
            break;
        }
        case kWaitForInterrupt: {
            const std::int32_t primary = in.Pick(kBoards);
            const std::int32_t secondary = (in.Byte() & 1) ? in.Pick(kBoards) : 0;
            Timed("Tarsel_Wait_For_Interrupt", kWaitCapMs + kNoWaitBoundMs,
                  [&] { return Tarsel_Wait_For_Interrupt(primary, secondary); });
            spentMs += kWaitCapMs;
            break;
        }
        case kWaitAndTransfer:
            Transfer(in, clusters, spentMs);
            break;
        case kStream: {
            // A run of calls with one block length, as a caller's loop makes them, so that
            // halves fill and are handed over within a short input.
            const bool two = in.Byte() & 1;
            const std::uint32_t count = in.Pick(kCounts) & 0x3FFFF;
            const int calls = 1 + in.Byte() % 24;
            ErrorCluster* cluster = clusters.Pick(in);
            std::vector<std::uint32_t> destination(two ? 2 * static_cast<std::size_t>(count)
                                                       : count);
            for (int call = 0; call < calls && spentMs < kBudgetMs; ++call) {
                ProvideWords(1, count);
                if (two) ProvideWords(2, count);
                if (TarselSim_GetClock() == kSimClockStepped) {
                    for (int device = 0; device < (two ? 2 : 1) && device < TarselSim_DeviceCount();
                         ++device) {
                        TarselSim_FireSource(device, 0);
                    }
                }
                const std::uint32_t moved =
                    TransferAndRecord(1, two ? 2 : 0, 0, 0, count, count, destination.data(),
                                      destination.size(), cluster, clusters);
                spentMs += 6 + (moved == 0 ? kWaitCapMs : 0);
                CheckState();
            }
            break;
        }
        case kOpenLog:
            OpenLog(in, clusters, spentMs);
            break;
        case kOpenManyLogs:
            OpenManyLogs(in, clusters, spentMs);
            break;
        case kCloseLog: {
            spentMs += acquisition::state.handOver.writerRun.load() != 0 ? 20 : 0;
            Timed("Tarsel_Close_Log_File", kCloseLogBoundMs, [] { Tarsel_Close_Log_File(); });
            FollowSession();
            const acquisition::AcquisitionState& s = acquisition::state;
            if (LiveSession() != nullptr || s.header != nullptr || s.loggingActive != 0) {
                Broken("Tarsel_Close_Log_File left the stream header or the writer session");
            }
            break;
        }
        case kSetModule:
            SetLVRTModule(PickModule(in));
            break;
        case kArrive: {
            const int device = in.Byte() % 2;
            const std::uint64_t words = in.Pick(kArrivals);
            if (device < TarselSim_DeviceCount()) {
                TarselSim_PushWords(device, words);
                TarselSim_FireSource(device, 0);
            }
            break;
        }
        case kAdvance:
            if (TarselSim_GetClock() == kSimClockStepped) TarselSim_Advance(in.Pick(kSteps));
            break;
        case kSimFault:
            InjectSimFault(in);
            break;
        case kPlatformFault:
            InjectPlatformFault(in);
            break;
        case kDelayThreads: {
            const std::uint32_t delay = in.Pick(kThreadDelays);
            platform::testing::DelayThreadStarts(delay);
            spentMs += delay;
            break;
        }
        case kHoldWrites:
            // A disk that stops answering, or answers again.
            platform::testing::HoldFileWrites((in.Byte() & 1) != 0);
            break;
        case kDrainPipe:
            DrainPipe();
            break;
        case kQueueSize:
            acquisition::state.testing.queueSlots = in.Pick(kQueueSlotCounts);
            acquisition::state.testing.queueSlotBytes = in.Pick(kQueueSlotSizes);
            break;
        case kRunToRotation:
            RunToRotation(clusters);
            spentMs = kBudgetMs;
            break;
        case kOperationCount:
            break;
    }
    FollowSession();
    CheckState();
}

int CountThreads() {
    DIR* directory = opendir("/proc/self/task");
    if (directory == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count;
}

// Open descriptors, events apart from all others; the listing's own is not counted.
struct Descriptors {
    int events = 0;
    int others = 0;
};
Descriptors CountDescriptors() {
    Descriptors counted;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return counted;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(directory)) continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        readlink(link.c_str(), target, sizeof target - 1);
        ++(std::string(target) == "anon_inode:[eventfd]" ? counted.events : counted.others);
    }
    closedir(directory);
    return counted;
}

// Names what each open descriptor refers to, for the report of one left open.
void ListDescriptors() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
            std::fprintf(stderr, "  descriptor %s: %s\n", entry->d_name, target);
        }
    }
    closedir(directory);
}

// The process as an input found it: threads, descriptors, and the writer's wake event
// (made by the first open and kept for good).
struct ProcessState {
    int threads;
    Descriptors descriptors;
    bool wakeEvent;
    static ProcessState Now() {
        return {CountThreads(), CountDescriptors(),
                acquisition::state.handOver.writerWake != platform::kNoEvent};
    }
};

// Polls condition every 1 ms for up to 30 s (a loaded machine's writer may take its time
// to end); true once it holds.
template <typename Condition>
bool WaitFor(Condition condition) {
    for (int ms = 0; ms < 30'000; ++ms) {
        if (condition()) return true;
        platform::SleepMs(1);
    }
    return condition();
}

// The end of an input: the logging is closed as the input left the disk (the close is
// bounded even when writes do not return), then the disk answers again, every writer
// ends, what the writers lost is reported as the next call would report it, and the log
// files are read back.
void FinishLogging() {
    Timed("Tarsel_Close_Log_File", kCloseLogBoundMs, [] { Tarsel_Close_Log_File(); });
    FollowSession();
    platform::testing::HoldFileWrites(false);
    const acquisition::AcquisitionState& s = acquisition::state;
    if (!WaitFor([&] {
            DrainPipe();
            return s.writerCounts.writersEnded.load() == s.writerCounts.writersStarted.load();
        })) {
        Broken("a writer did not end within 30 s of its disk answering again");
    }
    DrainPipe();
    lvhost::Cluster probe;
    acquisition::ReportUnreportedLosses(probe.get());
    if (IsLossReport(probe.message())) NoteLossReport();
    for (const fuzz::LogSession& session : g_record.sessions) {
        if (g_trace) {
            std::fprintf(stderr, "session: stream words %llu to %llu, %zu files, %s\n",
                         static_cast<unsigned long long>(session.start),
                         static_cast<unsigned long long>(session.end), session.files.size(),
                         session.lossReported ? "a loss reported" : "no loss reported");
        }
        fuzz::CheckSession(session, g_record.stream);
    }
}

// Back to the state at load, as the driver's own tests reset it: no log files, no
// acquisition, no board open or discovered, no fault armed.
void ResetDriver() {
    TarselSim_ClearFaults();
    platform::testing::ResetFaults();
    platform::testing::SetWaitCapMs(kWaitCapMs);
    test::ResetDriverState();
    SetLVRTModule(nullptr);
    for (const std::string& path : g_record.created) std::remove(path.c_str());
    g_record.created.clear();
}

// Nothing of the input is left: no thread beyond those it found, no descriptor, no buffer
// of the acquisition, no writer session.
void CheckReleased(const ProcessState& before) {
    const acquisition::AcquisitionState& s = acquisition::state;
    if (LiveSession() != nullptr || s.header != nullptr || s.handOver.halfA.load() != nullptr ||
        s.handOver.halfB.load() != nullptr ||
        s.writerCounts.writersEnded.load() != s.writerCounts.writersStarted.load()) {
        Broken("the acquisition's buffers or a writer session outlived the close");
    }
    // An event whose registration could not be cancelled stays open for good, so that the
    // device library never signals a closed (or reused) handle: only an input that made a
    // cancel fail may leave events.
    const int events = before.descriptors.events +
                       ((!before.wakeEvent && s.handOver.writerWake != platform::kNoEvent) ? 1 : 0);
    const auto settled = [&](const ProcessState& now) {
        return now.threads <= before.threads &&
               now.descriptors.others <= before.descriptors.others &&
               (now.descriptors.events <= events || g_record.cancelFailed);
    };
    ProcessState now = ProcessState::Now();
    WaitFor([&] {
        now = ProcessState::Now();
        return settled(now);
    });
    if (now.threads > before.threads) {
        Broken("%d threads after the input, %d before it", now.threads, before.threads);
    }
    if (!settled(now)) {
        ListDescriptors();
        Broken("%d events and %d other descriptors open after the input, %d and %d before it",
               now.descriptors.events, now.descriptors.others, events, before.descriptors.others);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/tarsel-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("call_sequence_fuzzer: mkdtemp");
        std::abort();
    }
    g_fixture.folder = pattern;
    g_fixture.paths[kFileA] = pattern + "/a.tlog";
    g_fixture.paths[kFileB] = pattern + "/b.tlog";
    g_fixture.paths[kDevNull] = "/dev/null";
    g_fixture.paths[kDevFull] = "/dev/full";
    g_fixture.paths[kMissingFolder] = pattern + "/missing/c.tlog";
    g_fixture.paths[kFolder] = pattern;
    g_fixture.paths[kEmptyPath] = "";
    g_fixture.paths[kPipe] = pattern + "/pipe";
    // The pipe's reader is the fuzzer, which reads only when an input drains it: until then
    // the writer's writes stall once the pipe's buffer is full.
    if (mkfifo(g_fixture.paths[kPipe].c_str(), 0600) != 0 ||
        (g_fixture.pipeReader =
             open(g_fixture.paths[kPipe].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        std::perror("call_sequence_fuzzer: pipe");
        std::abort();
    }
    g_fixture.mainProgram = dlopen(nullptr, RTLD_NOW);
    g_fixture.deviceLibrary = dlopen("libOvxApi.so", RTLD_NOW | RTLD_NOLOAD);
    std::atexit([] {
        ResetDriver();
        close(g_fixture.pipeReader);
        std::remove(g_fixture.paths[kPipe].c_str());
        rmdir(g_fixture.folder.c_str());
    });
    platform::testing::SetWaitCapMs(kWaitCapMs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    char error[256] = {};
    if (TarselSim_Configure(kConfigs[in.Byte() % kConfigCount], error, sizeof error) != 0) {
        std::fprintf(stderr, "call_sequence_fuzzer: configuration refused: %s\n", error);
        std::abort();
    }
    const ProcessState before = ProcessState::Now();
    g_record.stream.Clear();
    g_record.sessions.clear();
    g_record.current = -1;
    g_record.live = nullptr;
    g_record.cancelFailed = false;
    {
        Clusters clusters;
        std::uint32_t spentMs = 0;
        for (int operation = 0; operation < kMaxOperations && !in.done() && spentMs < kBudgetMs;
             ++operation) {
            RunOne(in, clusters, spentMs);
        }
        FinishLogging();
        ResetDriver();
    }
    CheckReleased(before);
    return 0;
}
