// What opening and closing a board do to the acquisition: the two calls the board layer
// makes into it, so that it needs nothing else of the acquisition's state.
#pragma once

#include <cstdint>

namespace tarsel::acquisition {

// Opening a board: the header and the arrays are dropped so that the next setup starts
// from fresh buffers sized by its own capacity, unless a writer runs: logging then goes
// on across the reopen, and the next setup resumes the stream where it stopped.
void DropAcquisitionBuffers();
// Closing a board: ends the logging (as Tarsel_Close_Log_File does, within 300 ms plus at
// most 1 s), releases the header and the arrays, cancels the acquisition's registrations
// on boards other than closedBoard and closes its events.
void EndAcquisition(std::uint32_t closedBoard = 0);

}  // namespace tarsel::acquisition
