// Model names of the Tarsel family by subsystem ID: the PCI and the CompactPCI ("c")
// builds in one, two and four channels at each of the family's conversion speeds.
#include <iterator>

#include "boards/boards.h"

namespace tarsel::boards {

// One row a model, as the table is read.
// clang-format off
const BoardType BoardTypeTable[] = {
    {0x3A00, "Quenlo 1ch 50MS"},
    {0x3B00, "cQuenlo 1ch 50MS"},
    {0x3A01, "Quenlo 1ch 100MS"},
    {0x3B01, "cQuenlo 1ch 100MS"},
    {0x3A02, "Quenlo 1ch 125MS"},
    {0x3B02, "cQuenlo 1ch 125MS"},
    {0x3A03, "Quenlo 1ch 10MS"},
    {0x3B03, "cQuenlo 1ch 10MS"},
    {0x3A04, "Quenlo 1ch 25MS"},
    {0x3B04, "cQuenlo 1ch 25MS"},
    {0x3A05, "Quenlo 1ch 65MS"},
    {0x3B05, "cQuenlo 1ch 65MS"},
    {0x3A06, "Quenlo 1ch 80MS"},
    {0x3B06, "cQuenlo 1ch 80MS"},
    {0x3A10, "Quenlo 2ch 50MS"},
    {0x3B10, "cQuenlo 2ch 50MS"},
    {0x3A11, "Quenlo 2ch 100MS"},
    {0x3B11, "cQuenlo 2ch 100MS"},
    {0x3A12, "Quenlo 2ch 125MS"},
    {0x3B12, "cQuenlo 2ch 125MS"},
    {0x3A13, "Quenlo 2ch 10MS"},
    {0x3B13, "cQuenlo 2ch 10MS"},
    {0x3A14, "Quenlo 2ch 25MS"},
    {0x3B14, "cQuenlo 2ch 25MS"},
    {0x3A15, "Quenlo 2ch 65MS"},
    {0x3B15, "cQuenlo 2ch 65MS"},
    {0x3A16, "Quenlo 2ch 80MS"},
    {0x3B16, "cQuenlo 2ch 80MS"},
    {0x3A20, "Quenlo 4ch 50MS"},
    {0x3B20, "cQuenlo 4ch 50MS"},
    {0x3A21, "Quenlo 4ch 100MS"},
    {0x3B21, "cQuenlo 4ch 100MS"},
    {0x3A22, "Quenlo 4ch 125MS"},
    {0x3B22, "cQuenlo 4ch 125MS"},
    {0x3A23, "Quenlo 4ch 10MS"},
    {0x3B23, "cQuenlo 4ch 10MS"},
    {0x3A24, "Quenlo 4ch 25MS"},
    {0x3B24, "cQuenlo 4ch 25MS"},
    {0x3A25, "Quenlo 4ch 65MS"},
    {0x3B25, "cQuenlo 4ch 65MS"},
    {0x3A26, "Quenlo 4ch 80MS"},
    {0x3B26, "cQuenlo 4ch 80MS"},
    {kBoardTypeSentinel, "Unknown"},
};
// clang-format on
const std::size_t kBoardTypeRows = std::size(BoardTypeTable);

// The sentinel test comes first at every row, so an ID equal to the sentinel's key is
// "Unknown" too.
const char* LookupBoardType(std::uint16_t subsystemId) {
    const BoardType* row = BoardTypeTable;
    while (row->key != kBoardTypeSentinel && row->key != subsystemId) ++row;
    return row->name;
}

}  // namespace tarsel::boards
