#include "driver_reset.h"

#include <cstring>

#include "acquisition/acquisition.h"
#include "boards/boards.h"
#include "boards/registers_access.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::test {

void ResetDriverState() {
    Tarsel_Close_Log_File();
    acquisition::EndAcquisition();
    // A writer left to finish a held write ends once the holds are off; what it lost is
    // not the next test's to report.
    acquisition::AcquisitionState& s = acquisition::state;
    for (int ms = 0; ms < 60'000 &&
                     (s.writerCounts.writersEnded.load() != s.writerCounts.writersStarted.load() ||
                      s.writerCounts.opensLingering.load() != 0);
         ++ms) {
        platform::SleepMs(1);
    }
    s.writeFailuresReported = s.writerCounts.writeFailures.load();
    s.halvesDroppedReported = s.writerCounts.halvesDropped.load();
    s.partialHalvesDropped = 0;
    s.testing.queueSlotBytes = 0;
    s.testing.queueSlots = 0;
    s.testing.wordsPerFile = acquisition::kWordsPerFile;
    for (std::uint32_t board = 1; board <= boards::kMaxBoards; ++board) {
        PlxPci_DeviceClose(&boards::DeviceSlot[board - 1]);
        std::memset(&boards::DeviceSlot[board - 1], 0, sizeof(DeviceObject));
    }
    // The closes ended every registration, also those whose cancel failed.
    acquisition::state.primaryNotifyBoard = 0;
    acquisition::state.secondaryNotifyBoard = 0;
    std::memset(boards::BoardTable, 0, sizeof boards::BoardTable);
    boards::boardCount = 0;
}

}  // namespace tarsel::test
