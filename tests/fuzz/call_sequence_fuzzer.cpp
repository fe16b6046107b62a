// libFuzzer target: each input is a simulated set of boards and a sequence of exported
// calls with their arguments, run against the simulated board library with short waits.
// Whatever the sequence, the driver must not crash, write outside the memory it is given,
// hang, or break its own bookkeeping.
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
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "driver_reset.h"
#include "lv_host.h"
#include "platform/platform.h"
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

enum Path {
    kFileA,
    kFileB,
    kDevNull,
    kDevFull,
    kMissingFolder,
    kFolder,
    kEmptyPath,
    kNullPath,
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
    void* mainProgram = nullptr;
    void* deviceLibrary = nullptr;
};
Fixture g_fixture;

// The clusters of one input: a plain one, one with a null string handle, one whose status
// is already set, and none at all.
struct Clusters {
    lvhost::Cluster plain;
    ErrorCluster noString{};
    lvhost::Cluster alreadySet;
    Clusters() {
        ErrorCluster* set = alreadySet.get();
        set->status = 1;
        set->code = 42;
    }
    ErrorCluster* Pick(Reader& in) {
        switch (in.Byte() % 6) {
            case 1:
                return nullptr;
            case 2:
                return &noString;
            case 3:
                return alreadySet.get();
            default:
                return plain.get();
        }
    }
};

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "call_sequence_fuzzer: driver bookkeeping broken: %s\n", what);
    std::abort();
}

// The driver's own invariants, after every operation. Whenever a transfer could run (a
// half to fill and an event to wait for), the half lies within the arrays.
void CheckState() {
    const acquisition::AcquisitionState& s = acquisition::state;
    if (s.dmaTarget != nullptr && s.primaryEvent != platform::kNoEvent) {
        if (s.dmaTarget != s.halfA.load() && s.dmaTarget != s.halfB.load())
            Broken("dmaTarget is not a half");
        if (s.fill > s.capacity) Broken("fill beyond the half");
        if (s.capacity > s.arrayWords) Broken("capacity beyond the arrays");
    }
    const std::int32_t files = acquisition::LogFileCount();
    if (files < 0 || files > acquisition::kMaxLogFiles) Broken("log file count out of range");
    const std::uint32_t running = s.writersStarted.load() - s.writersEnded.load();
    if (running > 1) Broken("two writer threads at once");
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
    const std::uint32_t moved =
        Tarsel_Wait_And_Transfer(primary, secondary, channelA, channelB, countA, countB,
                                 none ? nullptr : destination.data(), cluster);
    if (moved > (none ? 0 : words))
        Broken("a transfer placed more words than it was given room for");
    spentMs += 6 + kWaitCapMs;
}

// Opens the log file the input names; one that starts a writer waits 500 ms for it.
void OpenLog(Reader& in, Clusters& clusters, std::uint32_t& spentMs) {
    const int which = in.Byte() % kPathCount;
    const char* path = which == kNullPath ? nullptr : g_fixture.paths[which].c_str();
    const bool starts = acquisition::state.writerRun.load() == 0;
    Tarsel_Open_Log_File(path, clusters.Pick(in));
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
        if (Tarsel_Open_Log_File(g_fixture.paths[kDevNull].c_str(), cluster) == 0 &&
            acquisition::state.writerRun.load() == 0) {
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
    TarselSim_FailCall(function, status, nth, device);
}

void InjectPlatformFault(Reader& in) {
    const int kind = in.Byte() % 3;
    const int count = 1 + in.Byte() % 3;
    const int skip = in.Byte() % 4;
    if (kind == 0) platform::testing::FailEventCreations(count, skip);
    if (kind == 1) platform::testing::FailThreadStarts(count, skip);
    if (kind == 2) platform::testing::FailAllocations(count, skip);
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
    kOperationCount
};

// TARSEL_FUZZ_TRACE=1 prints each operation as it runs, to read a crashing input.
const bool g_trace = std::getenv("TARSEL_FUZZ_TRACE") != nullptr;

void RunOne(Reader& in, Clusters& clusters, std::uint32_t& spentMs) {
    const auto operation = static_cast<Operation>(in.Byte() % kOperationCount);
    if (g_trace) std::fprintf(stderr, "op %d at ~%u ms\n", static_cast<int>(operation), spentMs);
    switch (operation) {
        case kFindBoards: {
            char text[1024];
            Tarsel_FindBoards((in.Byte() & 1) ? nullptr : text);
            break;
        }
        case kGetHandle: {
            ErrorCluster* cluster = clusters.Pick(in);
            Tarsel_Get_Handle(cluster, in.Pick(kBoards));
            spentMs += acquisition::state.writerRun.load() != 0 ? 300 : 0;
            break;
        }
        case kCloseHandle: {
            const auto board = static_cast<std::uint32_t>(in.Pick(kBoards));
            spentMs += acquisition::state.writerRun.load() != 0 ? 300 : 0;
            Tarsel_Close_Handle(board, clusters.Pick(in));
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
            Tarsel_Initialize(board, clusters.Pick(in));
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
            Tarsel_Autocal(board, clusters.Pick(in));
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
                Tarsel_DMA_FROM_Buffer(static_cast<std::uint32_t>(board), channel, count,
                                       none ? nullptr : destination.data(), cluster);
            if (moved > count || (moved != 0 && none))
                Broken("a DMA reported words it had no room for");
            break;
        }
        case kSetup: {
            const auto primary = static_cast<std::uint32_t>(in.Pick(kBoards));
            const auto secondary =
                static_cast<std::uint32_t>((in.Byte() & 1) ? in.Pick(kBoards) : 0);
            const std::uint32_t source = in.Pick(kSources);
            Tarsel_Setup_Interrupts(primary, secondary, source, clusters.Pick(in));
            break;
        }
        case kWaitForInterrupt: {
            const std::int32_t primary = in.Pick(kBoards);
            Tarsel_Wait_For_Interrupt(primary, (in.Byte() & 1) ? in.Pick(kBoards) : 0);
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
                const std::uint32_t moved = Tarsel_Wait_And_Transfer(
                    1, two ? 2 : 0, 0, 0, count, count, destination.data(), cluster);
                if (moved > destination.size())
                    Broken("a transfer placed more words than it was given room for");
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
        case kCloseLog:
            spentMs += acquisition::state.writerRun.load() != 0 ? 20 : 0;
            Tarsel_Close_Log_File();
            break;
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
        case kOperationCount:
            break;
    }
    CheckState();
}

// Back to the state at load, as the driver's own tests reset it: no log files, no
// acquisition, no board open or discovered, no fault armed.
void ResetDriver() {
    TarselSim_ClearFaults();
    platform::testing::ResetFaults();
    platform::testing::SetWaitCapMs(kWaitCapMs);
    test::ResetDriverState();
    SetLVRTModule(nullptr);
    std::remove(g_fixture.paths[kFileA].c_str());
    std::remove(g_fixture.paths[kFileB].c_str());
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
    g_fixture.mainProgram = dlopen(nullptr, RTLD_NOW);
    g_fixture.deviceLibrary = dlopen("libOvxApi.so", RTLD_NOW | RTLD_NOLOAD);
    std::atexit([] {
        ResetDriver();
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
    {
        Clusters clusters;
        std::uint32_t spentMs = 0;
        for (int operation = 0; operation < kMaxOperations && !in.done() && spentMs < kBudgetMs;
             ++operation) {
            RunOne(in, clusters, spentMs);
        }
        ResetDriver();
    }
    return 0;
}
