// Board handles and register access: the board number is the handle, and DeviceSlot n
// holds the device object of board n.
#include "boards/boards.h"
#include "boards/registers_access.h"
#include "common/messages.h"
#include "host/host.h"

namespace tarsel::boards {

// Turns a board number into a device object and runs the library's open, close, reset and register
// calls on it. The slots are process-wide state shared by these functions: opening fills a slot
// from the discovery table, and the other calls then work on that slot. Discovery therefore has to
// run before a board is opened, and a board has to be opened before its registers are used. Apart
// from the open, which checks the number itself, every path goes through the same range check
// before it reaches the library. No lock is taken here around the slots or the table.
DeviceObject DeviceSlot[kMaxBoards];

namespace {

constexpr std::uint8_t kRegisterBar = 2;
constexpr std::uint32_t kRegisterBytes = 4;
constexpr std::int32_t kAccess32Bit = 2;

}  // namespace

// Checks only the range, not whether the slot was ever opened. Board 1 maps to index 0 and board
// 10 to index 9; 0 is rejected first, because board - 1 would wrap around.
DeviceObject* SlotFor(std::uint32_t board, ErrorCluster* cluster) {
    if (board == 0 || board > kMaxBoards) {
        host::ReportError(cluster, messages::kInvalidBoardNumber, host::kInvalidBoardNumber);
        return nullptr;
    }
    return &DeviceSlot[board - 1];
}

bool ReadRegister(std::uint32_t board, ErrorCluster* cluster, std::uint32_t offset,
                  std::uint32_t& value) {
    DeviceObject* device = SlotFor(board, cluster);
    if (device == nullptr) return false;
    const std::int32_t status = PlxPci_PciBarSpaceRead(device, kRegisterBar, offset, &value,
                                                       kRegisterBytes, kAccess32Bit, 0);
    if (status == kOvxSuccess) return true;
    host::ReportError(cluster, messages::kReadLocal32, status);
    return false;
}

// A failed read returns 0, whatever the library left in its buffer.
std::uint32_t ReadRegisterOrZero(std::uint32_t board, ErrorCluster* cluster, std::uint32_t offset) {
    std::uint32_t value = 0;
    return ReadRegister(board, cluster, offset, value) ? value : 0;
}

bool WriteRegister(std::uint32_t board, ErrorCluster* cluster, std::uint32_t offset,
                   std::uint32_t value) {
    DeviceObject* device = SlotFor(board, cluster);
    if (device == nullptr) return false;
    const std::int32_t status = PlxPci_PciBarSpaceWrite(device, kRegisterBar, offset, &value,
                                                        kRegisterBytes, kAccess32Bit, 0);
    if (status == kOvxSuccess) return true;
    host::ReportError(cluster, messages::kWriteLocal32, status);
    return false;
}

bool OpenBoard(std::int32_t boardNumber, ErrorCluster* cluster) {
    // The unsigned cast lets one upper comparison catch negative numbers too: -1 becomes
    // 4294967295, which is above 10.
    const auto number = static_cast<std::uint32_t>(boardNumber);
    if (number == 0 || number > kMaxBoards) {
        host::ReportError(cluster, messages::kInvalidBoardNumber, host::kInvalidBoardNumber);
        return false;
    }
    for (std::uint32_t row = 0; row < boardCount; ++row) {
        if (BoardTable[row].boardNumber != boardNumber) continue;
        // The library gets a pointer to a local copy, so nothing it writes to the key can alter
        // the discovery row.
        DeviceKey key = BoardTable[row].key;
        const std::int32_t status = PlxPci_DeviceOpen(&key, &DeviceSlot[number - 1]);
        if (status != kOvxSuccess) {
            host::ReportError(cluster, messages::kGetHandle, status);
            return false;
        }
    }
    // Also reached when no row carries the number: nothing is opened or reported, and the slot
    // stays as it was.
    return true;
}

BoardClose CloseBoard(std::uint32_t board, ErrorCluster* cluster) {
    DeviceObject* device = SlotFor(board, cluster);
    if (device == nullptr) return BoardClose::kNoSlot;
    const std::int32_t status = PlxPci_DeviceClose(device);
    if (status == kOvxSuccess) return BoardClose::kClosed;
    host::ReportError(cluster, messages::kCloseHandle, status);
    return BoardClose::kRefused;
}

}  // namespace tarsel::boards

using namespace tarsel;
using boards::SlotFor;

// A result of 0 may be a register's real content or a failed read; only the cluster tells them
// apart.
extern "C" TARSEL_API std::uint32_t TARSEL_CALL Tarsel_Read_Local32(std::uint32_t board,
                                                                    ErrorCluster* cluster,
                                                                    std::uint32_t offset) {
    return boards::ReadRegisterOrZero(board, cluster, offset);
}

// The success flag is dropped, so a failed write shows only in the cluster.
extern "C" TARSEL_API void TARSEL_CALL Tarsel_Write_Local32(std::uint32_t board,
                                                            ErrorCluster* cluster,
                                                            std::uint32_t offset,
                                                            std::uint32_t value) {
    boards::WriteRegister(board, cluster, offset, value);
}

// With no cluster to fill, the result is the only sign of failure: -1 for a number out of range,
// otherwise the library's own status.
extern "C" TARSEL_API std::int32_t TARSEL_CALL Tarsel_Reset_Device(std::uint32_t board) {
    DeviceObject* device = SlotFor(board, nullptr);
    if (device == nullptr) return -1;
    return PlxPci_DeviceReset(device);
}
