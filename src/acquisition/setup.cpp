// Tarsel_Setup_Interrupts: events and registrations per board, the stream header from the
// primary board's registers, and the double buffer sized by the boards' thresholds.
#include "acquisition/acquisition.h"
#include "boards/registers_access.h"
#include "common/messages.h"
#include "common/register_map.h"
#include "host/host.h"
#include "irq_dma/irq_dma.h"

namespace tarsel::acquisition {

namespace {

bool StatusSet(const ErrorCluster* cluster) {
    return cluster->status != 0;
}

// A record that a failed cancel left registered on a board other than newBoard must not
// be given this acquisition's event: that board's interrupts would then pace it. Its
// cancel is tried again, reported when it fails. True when the record is free for newBoard.
bool FreeRecordFor(NotifyRecord& notify, std::uint32_t& board, std::uint32_t newBoard,
                   ErrorCluster* cluster) {
    if (board == 0 || board == newBoard) return true;
    if (!irq_dma::CancelInterruptNotify(board, &notify, cluster)) return false;
    board = 0;
    irq_dma::RetireNotifyEvent(&notify, CarriedEvent(notify));
    return true;
}

// Arms board for the acquisition: its record carries event, the sources are enabled, and
// the record is registered for the board's local interrupt. The record is known by the
// board once the library took the registration.
void ArmBoard(std::uint32_t board, std::uint32_t source, NotifyRecord& notify,
              platform::Event event, std::uint32_t& notifyBoard, ErrorCluster* cluster) {
    irq_dma::StoreNotifyEvent(&notify, event);
    irq_dma::EnableInterrupt(board, source, 0, cluster);
    if (irq_dma::RegisterInterruptNotify(board, &notify, source, 0, cluster)) notifyBoard = board;
}

// Samples per second per channel from the three rate registers; 0 where a divisor or the
// denominator is 0, so that nothing is divided by zero.
std::uint32_t SampleRate(std::uint32_t board, ErrorCluster* cluster, std::uint32_t configuration) {
    if (regs::ExternalClock.get(configuration) != 0) return regs::kExternalClockRate;
    const std::uint32_t ratio = boards::ReadRegisterOrZero(board, cluster, regs::RateRatio);
    const std::uint32_t divisorA = boards::ReadRegisterOrZero(board, cluster, regs::RateDivisorA);
    const std::uint32_t divisorB = boards::ReadRegisterOrZero(board, cluster, regs::RateDivisorB);
    return regs::RecordedRate(regs::ClockRate(ratio, divisorA, divisorB));
}

std::uint32_t HalfWords(std::uint32_t board, ErrorCluster* cluster) {
    return regs::HalfWords(boards::ReadRegisterOrZero(board, cluster, regs::InputBufferControl));
}

// Bytes a second that the stream brings: the primary board's words, and in a two-board
// acquisition the secondary board's too, in the share of each block that the thresholds
// give them. 0 when it cannot be told: the external clock, no clock or no channel.
std::uint64_t StreamBytesPerSecond(std::uint32_t configuration, std::uint32_t rate,
                                   std::uint32_t channels, std::uint32_t primaryHalf) {
    if (regs::ExternalClock.get(configuration) != 0) return 0;
    return staging::StreamBytesPerSecond(rate, channels, state.capacity, primaryHalf);
}

void FillHeader(StreamHeader& header, std::uint32_t rate, std::uint32_t channels,
                std::uint32_t boardControl) {
    const double range = regs::RangeVolts(boardControl);
    const auto whole = static_cast<std::uint32_t>(range);
    header.signature = kStreamSignature;
    header.sampleRate = rate;
    header.channelCount = channels;
    header.sampleBits = kSampleBits;
    header.rangeWhole = whole;
    header.rangeThousandths = static_cast<std::uint32_t>((range - whole) * 1000.0);
    header.reserved1 = 0;
    header.controlBit6 = regs::ControlBit6.get(boardControl);
    header.dataModeBit = regs::DmaDataMode.get(boardControl) & 1u;
    header.reserved2 = 0;
}

// The two halves for capacity words each. Halves kept from an earlier setup are used
// again when they are large enough; smaller ones are replaced while no writer can read
// them, and refused otherwise.
void ProvideArrays(ErrorCluster* cluster) {
    const bool haveArrays =
        state.handOver.halfA.load() != nullptr || state.handOver.halfB.load() != nullptr;
    if (haveArrays && state.capacity > state.arrayWords) {
        if (WriterUsesHalves()) {
            host::ReportError(cluster, messages::kSetupBuffersInUse, host::kLibraryFailure);
            return;
        }
        StreamHeader* keptHeader = state.header;
        state.header = nullptr;
        ReleaseBuffers();
        state.header = keptHeader;
    }
    bool allocated = false;
    for (std::atomic<std::uint32_t*>* array : {&state.handOver.halfA, &state.handOver.halfB}) {
        if (array->load() != nullptr) continue;
        auto* block = static_cast<std::uint32_t*>(platform::AllocateZeroed(
            static_cast<std::size_t>(state.capacity) * sizeof(std::uint32_t)));
        if (block == nullptr) {
            host::ReportError(cluster, messages::kSetupMemAllocation, host::kLibraryFailure);
            continue;
        }
        array->store(block);
        allocated = true;
    }
    if (allocated) state.arrayWords = state.capacity;
}

// While logging, a setup keeps the stream going: the half being filled, its words, and
// which half comes next. A dmaTarget of none (a reopened board, a failed setup) resumes
// at the half the stream was on.
void ResumeStream() {
    if (state.dmaTarget == nullptr)
        state.dmaTarget =
            state.resumeAtHalfB ? state.handOver.halfB.load() : state.handOver.halfA.load();
}

// The failure path of the final status test: nothing of this acquisition stays, except the
// halves while a writer may still read them.
std::int32_t FailSetup(ErrorCluster* cluster) {
    RetireEvents(0);
    if (WriterUsesHalves()) {
        platform::Release(state.header);
        state.header = nullptr;
        SetAside();
    } else {
        ReleaseBuffers();
    }
    ReportUnreportedLosses(cluster);
    return 1;
}

// Makes a new event for the acquisition into event; false (reported) when it cannot be
// made.
bool MakeEvent(platform::Event& event, ErrorCluster* cluster) {
    event = platform::CreateAutoResetEvent();
    if (event != platform::kNoEvent) return true;
    host::ReportError(cluster, messages::kSetupCreateEvent, host::kLibraryFailure);
    return false;
}

// The stream header, filled from the primary board's registers, and the double buffer for
// state.capacity words; the stream resumes where a running writer left it. 0, or 1 when a
// status is set by now.
std::int32_t ProvideStream(std::uint32_t rate, std::uint32_t channels, std::uint32_t boardControl,
                           ErrorCluster* cluster) {
    if (state.header == nullptr) {
        state.header = static_cast<StreamHeader*>(platform::AllocateZeroed(sizeof(StreamHeader)));
        if (state.header == nullptr) {
            host::ReportError(cluster, messages::kSetupMemAllocation, host::kLibraryFailure);
        }
    }
    if (state.header != nullptr) FillHeader(*state.header, rate, channels, boardControl);
    ProvideArrays(cluster);
    const bool logging = WriterUsesHalves();
    // Words kept across a setup never lie beyond the half that holds them.
    if (!logging || state.fill > state.arrayWords) state.fill = 0;

    if (StatusSet(cluster)) return FailSetup(cluster);
    if (logging) {
        ResumeStream();
        // Halves made smaller than the words already in the one being filled: that half
        // goes to the writer as it is.
        if (state.fill > state.capacity) EndHalf(cluster);
    } else {
        state.dmaTarget = state.handOver.halfA.load();
    }
    // What the writer's last rounds lost is reported once the setup's result is settled.
    ReportUnreportedLosses(cluster);
    return 0;
}

// The order of register reads is part of what the board sees: Configuration, the three
// rate registers (unless the external clock is selected), BoardOptions, InputBufferControl
// of each board, then BoardControl. A status already set in the cluster, or set by any
// step, ends the setup at the next status test.
std::int32_t SetupInterrupts(std::uint32_t primaryBoard, std::uint32_t secondaryBoard,
                             std::uint32_t source, ErrorCluster* cluster) {
    // The previous acquisition's registrations are cancelled and its events closed, so
    // that none is leaked and none is closed while a registration still carries it.
    RetireEvents(0);
    const bool twoBoards = secondaryBoard != 0 && secondaryBoard != primaryBoard;
    if (!FreeRecordFor(state.primaryNotify, state.primaryNotifyBoard, primaryBoard, cluster) ||
        (twoBoards && !FreeRecordFor(state.secondaryNotify, state.secondaryNotifyBoard,
                                     secondaryBoard, cluster))) {
        return 1;
    }

    if (!MakeEvent(state.primaryEvent, cluster)) return 1;
    ArmBoard(primaryBoard, source, state.primaryNotify, state.primaryEvent,
             state.primaryNotifyBoard, cluster);
    if (StatusSet(cluster)) {
        RetireEvents(0);
        return 1;
    }

    const std::uint32_t configuration =
        boards::ReadRegisterOrZero(primaryBoard, cluster, regs::Configuration);
    const std::uint32_t rate = SampleRate(primaryBoard, cluster, configuration);
    const std::uint32_t options =
        boards::ReadRegisterOrZero(primaryBoard, cluster, regs::BoardOptions);
    const std::uint32_t channels = regs::ChannelCount(configuration, options);
    state.capacity = HalfWords(primaryBoard, cluster);
    const std::uint32_t primaryHalf = state.capacity;

    if (twoBoards) {
        if (!MakeEvent(state.secondaryEvent, cluster)) {
            RetireEvents(0);
            return 1;
        }
        ArmBoard(secondaryBoard, source, state.secondaryNotify, state.secondaryEvent,
                 state.secondaryNotifyBoard, cluster);
        if (StatusSet(cluster)) {
            RetireEvents(0);
            return 1;
        }
        state.waitPair[0] = state.primaryEvent;
        state.waitPair[1] = state.secondaryEvent;
        state.capacity += HalfWords(secondaryBoard, cluster);
    }

    state.streamBytesPerSecond = StreamBytesPerSecond(configuration, rate, channels, primaryHalf);
    const std::uint32_t boardControl =
        boards::ReadRegisterOrZero(primaryBoard, cluster, regs::BoardControl);
    return ProvideStream(rate, channels, boardControl, cluster);
}

}  // namespace

}  // namespace tarsel::acquisition

using namespace tarsel;

extern "C" TARSEL_API std::int32_t TARSEL_CALL Tarsel_Setup_Interrupts(std::uint32_t primaryBoard,
                                                                       std::uint32_t secondaryBoard,
                                                                       std::uint32_t source,
                                                                       ErrorCluster* cluster) {
    // Without a cluster of the caller's, failures are still seen by the status tests.
    ErrorCluster scratch{};
    return acquisition::SetupInterrupts(primaryBoard, secondaryBoard, source,
                                        cluster != nullptr ? cluster : &scratch);
}
