// Opening and closing a board handle: the board layer opens and closes the device object,
// and the acquisition follows what that does to the boards it uses.
#include "acquisition/acquisition.h"
#include "boards/boards.h"

using namespace tarsel;

extern "C" TARSEL_API std::int32_t TARSEL_CALL Tarsel_Get_Handle(ErrorCluster* cluster,
                                                                 std::int32_t boardNumber) {
    if (!boards::OpenBoard(boardNumber, cluster)) return -1;
    acquisition::DropAcquisitionBuffers();
    return static_cast<std::int32_t>(boards::boardCount);
}

extern "C" TARSEL_API void TARSEL_CALL Tarsel_Close_Handle(std::uint32_t board,
                                                           ErrorCluster* cluster) {
    const boards::BoardClose closed = boards::CloseBoard(board, cluster);
    if (closed == boards::BoardClose::kNoSlot) return;
    // The board's registrations ended with a successful close; any others are cancelled.
    acquisition::EndAcquisition(closed == boards::BoardClose::kClosed ? board : 0);
}
