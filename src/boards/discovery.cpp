// Tarsel_FindBoards: enumerates the device library's devices into the board table and
// writes the listing text.
#include <cstdio>
#include <cstring>

#include "boards/boards.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::boards {

// A scan asks the device library for device 0, 1, 2 and so on and keeps those with the Tarsel
// vendor ID, numbered from 1 in the order found. The listing grows in step, one AppendLine per
// kept board. OpenBoard later works from the rows and boardCount left here.
BoardEntry BoardTable[kMaxBoards];
std::uint32_t boardCount = 0;

namespace {

constexpr const char* kNoDevices = "No Devices Available\n";
constexpr std::uint32_t kLastDeviceIndex = 0xFFFF;  // the search index is 16 bits wide

void AppendLine(char* text, std::size_t& length, const BoardEntry& row, const char* model) {
    if (text == nullptr) return;
    char line[128];
    const int written = std::snprintf(
        line, sizeof line, "Board # - %ld : Bus - %X : Slot - %X : SSID - %04X : Type - %s\n",
        static_cast<long>(row.boardNumber), static_cast<unsigned>(row.bus),
        static_cast<unsigned>(row.slot), static_cast<unsigned>(row.key.subsystemDeviceId), model);
    if (written <= 0) return;
    // snprintf returns the uncut length, so this copy relies on the line fitting its buffer; with
    // the table's names it has at most 77 characters.
    std::memcpy(text + length, line, static_cast<std::size_t>(written) + 1);
    length += static_cast<std::size_t>(written);
}

}  // namespace

}  // namespace tarsel::boards

extern "C" TARSEL_API std::int32_t TARSEL_CALL Tarsel_FindBoards(char* text) {
    using namespace tarsel::boards;
    if (text != nullptr) std::memcpy(text, kNoDevices, std::strlen(kNoDevices) + 1);
    std::size_t length = 0;
    std::uint32_t count = 0;
    std::uint32_t index = 0;
    std::int32_t status = kOvxSuccess;
    do {
        // Rows go by count, not index, so a foreign device's row is reused: foreign, Tarsel,
        // Tarsel gives boards 1 and 2 in rows 0 and 1.
        BoardEntry& row = BoardTable[count];
        row.boardNumber = 0;
        row.bus = 0xFF;
        row.slot = 0xFF;
        DeviceKey key;
        std::memset(&key, 0xFF, sizeof key);
        status = PlxPci_DeviceFind(&key, static_cast<std::uint16_t>(index));
        if (status == kOvxSuccess && key.vendorId == kTarselVendorId) {
            if (count == 0 && text != nullptr) text[0] = '\0';
            ++count;
            row.boardNumber = static_cast<std::int32_t>(count);
            row.bus = key.bus;
            row.slot = key.slot;
            row.key = key;
            AppendLine(text, length, row, LookupBoardType(key.subsystemDeviceId));
        }
        // Being wider than 16 bits, index can reach 0x10000 and end the loop instead of wrapping
        // to 0.
        ++index;
    } while (status == kOvxSuccess && count < kMaxBoards && index <= kLastDeviceIndex);
    boardCount = count;
    return static_cast<std::int32_t>(count);
}
