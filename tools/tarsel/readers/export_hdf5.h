// tarsel export --format hdf5: one dataset per board, /board1 and /board2, of frames x
// channels, as float64 volts or (raw) int16 counts, with what a reader needs to use them
// as attributes: sample_rate, range_volts, volts_per_count, channel_names, start_time and,
// from the sidecar, the input numbers and the board. Written in slabs of frames into a
// chunked dataset, so that memory stays bounded however long the recording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "readers/reading.h"
#include "readers/samples.h"

namespace tarsel::tool {

// Writes each board's window (windows[board], each at the board's own rate; a board without
// one is left out) into a new HDF5 file at path; returns the most rows (frames) of a board
// written. Throws std::runtime_error on failure, and always in a build without the HDF5
// library.
std::uint64_t WriteHdf5(const std::string& path, const OpenRecording& open,
                        const std::vector<std::optional<logfile::Window>>& windows, bool raw);

}  // namespace tarsel::tool
