// The configuration operations that are nothing but register work.
#include "boards/registers_access.h"
#include "common/register_map.h"
#include "platform/platform.h"
#include "tarsel_quenlo_lv.h"

namespace {

// One read, the change, one write: bits the change does not name go back as read.
template <typename Change>
void ReadModifyWrite(std::uint32_t board, ErrorCluster* cluster, std::uint32_t offset,
                     Change change) {
    const std::uint32_t value = tarsel::boards::ReadRegisterOrZero(board, cluster, offset);
    tarsel::boards::WriteRegister(board, cluster, offset, change(value));
}

}  // namespace

using namespace tarsel;

// The sleep comes before every poll, the first included; a board that stays busy yields
// its 50th value with InitBusy still set, which is how the caller tells a time-out. A poll
// whose read fails (the handle has no board, the library refuses) counts as busy: it reads
// as InitBusy alone, so a board that cannot be read never looks initialized.
extern "C" TARSEL_API std::uint32_t TARSEL_CALL Tarsel_Initialize(std::uint32_t board,
                                                                  ErrorCluster* cluster) {
    boards::WriteRegister(board, cluster, regs::BoardControl, regs::kInitializeValue);
    std::uint32_t configuration = 0;
    for (int poll = 0; poll < regs::kInitPolls; ++poll) {
        platform::SleepMs(regs::kInitPollMs);
        if (!boards::ReadRegister(board, cluster, regs::Configuration, configuration)) {
            configuration = regs::InitBusy.mask();
        }
        if ((configuration & regs::InitBusy.mask()) == 0) break;
    }
    return configuration;
}

extern "C" TARSEL_API void TARSEL_CALL Tarsel_Set_Input_Mode(std::uint32_t board,
                                                             ErrorCluster* cluster,
                                                             std::uint32_t mode) {
    ReadModifyWrite(board, cluster, regs::BoardControl, [mode](std::uint32_t v) {
        return (v & ~regs::InputMode.mask()) | (mode & regs::InputMode.mask());
    });
}

extern "C" TARSEL_API void TARSEL_CALL Tarsel_Clear_Input_Buffer(std::uint32_t board,
                                                                 ErrorCluster* cluster) {
    ReadModifyWrite(board, cluster, regs::InputBufferControl,
                    [](std::uint32_t v) { return v | regs::BufferClear.mask(); });
}

extern "C" TARSEL_API void TARSEL_CALL Tarsel_Enable_Input_Buffer(std::uint32_t board,
                                                                  ErrorCluster* cluster) {
    ReadModifyWrite(board, cluster, regs::InputBufferControl,
                    [](std::uint32_t v) { return v & regs::kEnableInputBufferMask; });
}

extern "C" TARSEL_API void TARSEL_CALL Tarsel_Disable_Input_Buffer(std::uint32_t board,
                                                                   ErrorCluster* cluster) {
    ReadModifyWrite(board, cluster, regs::InputBufferControl,
                    [](std::uint32_t v) { return v | regs::BufferDisable.mask(); });
}

// No cluster: failures of its two accesses go unreported, as callers of it expect.
extern "C" TARSEL_API void TARSEL_CALL Tarsel_Dma_DataMode(std::uint32_t board,
                                                           std::int32_t dataMode) {
    ReadModifyWrite(board, nullptr, regs::BoardControl, [dataMode](std::uint32_t v) {
        const std::uint32_t cleared = v & ~regs::DmaDataMode.mask();
        return dataMode != 0 ? cleared | regs::kDmaDataModeOn : cleared;
    });
}
