/*
 * Exports chosen windows of a recording to an HDF5 file; without TARSEL_HAVE_HDF5 the same entry
 * point only throws. WriteHdf5 creates the file, puts the recording-wide attributes on it and
 * calls WriteBoard for each board that has a window. WriteBoard makes one dataset, describes it
 * with attributes, then copies the frames slab by slab from a FrameReader. Id owns the library's
 * handles, and Id and Check turn negative results into Failure, which WriteHdf5 rethrows as a
 * std::runtime_error marked "HDF5: ".
 */
#include "readers/export_hdf5.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(TARSEL_HAVE_HDF5)
#include <hdf5.h>
#endif

namespace tarsel::tool {

#if !defined(TARSEL_HAVE_HDF5)

std::uint64_t WriteHdf5(const std::string&, const OpenRecording&,
                        const std::vector<std::optional<logfile::Window>>&, bool) {
    throw std::runtime_error("this build of tarsel has no HDF5 support; export as npy or csv");
}

#else

namespace {

// Frames per slab handed to the library, and per chunk in the file.
constexpr std::uint64_t kSlabFrames = 1u << 16;
// A full slab of 65536 frames covers exactly four chunks of 16384, so while reads come back full
// no chunk is written in two goes.
constexpr std::uint64_t kChunkFrames = 1u << 14;

// A type of its own, so that WriteHdf5 adds its "HDF5: " prefix to these failures alone;
// exceptions from the log-file reader pass through unchanged.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An HDF5 identifier closed by its own close function when it goes.
class Id {
public:
    // The library reports failure as a negative identifier. Throwing here means the destructor
    // never runs, so there is no attempt to close an invalid one.
    Id(hid_t id, herr_t (*close)(hid_t), const char* what) : id_(id), close_(close) {
        if (id_ < 0) throw Failure(what);
    }
    // A failed close goes unreported here, because a destructor must not throw; Close is for where
    // the result matters.
    ~Id() {
        if (id_ >= 0) close_(id_);
    }
    // Two copies would close the same identifier twice. Space can still return an Id by value,
    // because the returned temporary is built in place without a copy.
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    operator hid_t() const { return id_; }
    // Closes it now, for the closes whose failure means data not written.
    void Close(const char* what) {
        const herr_t status = close_(id_);
        // Cleared before the throw, so that the destructor does not close the identifier a second
        // time.
        id_ = -1;
        if (status < 0) throw Failure(what);
    }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

void Check(herr_t status, const char* what) {
    if (status < 0) throw Failure(what);
}

// No dimensions give a scalar space. The null maximum makes the sizes given here the final ones,
// so a dataset made with it cannot grow.
Id Space(std::vector<hsize_t> dims) {
    if (dims.empty()) return Id(H5Screate(H5S_SCALAR), H5Sclose, "cannot make a dataspace");
    return Id(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), H5Sclose,
              "cannot make a dataspace");
}

// One value is stored as a scalar, not as an array of length one, so a reader of "inputs" meets a
// scalar when the board has a single input. The library converts from memoryType to fileType as it
// writes.
void NumberAttribute(hid_t object, const char* name, hid_t fileType, hid_t memoryType,
                     const void* values, hsize_t count) {
    const Id space = Space(count == 1 ? std::vector<hsize_t>{} : std::vector<hsize_t>{count});
    const Id attribute(H5Acreate2(object, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT),
                       H5Aclose, "cannot make an attribute");
    Check(H5Awrite(attribute, memoryType, values), "cannot write an attribute");
}

void DoubleAttribute(hid_t object, const char* name, double value) {
    NumberAttribute(object, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &value, 1);
}

void UnsignedAttribute(hid_t object, const char* name, std::uint64_t value) {
    NumberAttribute(object, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, &value, 1);
}

// Text as variable-length UTF-8 strings: one, or an array of them (one element or more).
void TextAttribute(hid_t object, const char* name, const std::vector<std::string>& texts,
                   bool array) {
    const Id type(H5Tcopy(H5T_C_S1), H5Tclose, "cannot make a string type");
    Check(H5Tset_size(type, H5T_VARIABLE), "cannot make a string type");
    Check(H5Tset_cset(type, H5T_CSET_UTF8), "cannot make a string type");
    std::vector<const char*> pointers;
    // The library is handed pointers into texts, so the strings must stay unchanged until the
    // write below is done.
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    const Id space = Space(array ? std::vector<hsize_t>{texts.size()} : std::vector<hsize_t>{});
    const Id attribute(H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                       "cannot make an attribute");
    Check(H5Awrite(attribute, type, pointers.data()), "cannot write an attribute");
}

void TextAttribute(hid_t object, const char* name, const std::string& text) {
    TextAttribute(object, name, std::vector<std::string>{text}, false);
}

void WriteBoard(hid_t file, const OpenRecording& open, int board, const logfile::Window& window,
                bool raw) {
    const unsigned channels = open.layout.Channels(board);
    const double range = open.Range(board);
    const double voltsPerCount = range / logfile::kFullScaleCounts;
    const hsize_t dims[2] = {window.count, channels};
    const Id space = Space({dims[0], dims[1]});
    const Id properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "cannot make dataset properties");
    // A chunk may not be larger than a dataset of fixed size, so a window of 1000 frames gets
    // chunks of 1000 rather than 16384.
    const hsize_t chunk[2] = {std::min<hsize_t>(window.count, kChunkFrames), channels};
    Check(H5Pset_chunk(properties, 2, chunk), "cannot set the chunk size");
    const std::string name = "board" + std::to_string(board + 1);
    const Id dataset(H5Dcreate2(file, name.c_str(), raw ? H5T_STD_I16LE : H5T_IEEE_F64LE, space,
                                H5P_DEFAULT, properties, H5P_DEFAULT),
                     H5Dclose, "cannot make a dataset");

    DoubleAttribute(dataset, "sample_rate", open.Rate(board));
    DoubleAttribute(dataset, "range_volts", range);
    DoubleAttribute(dataset, "volts_per_count", voltsPerCount);
    TextAttribute(dataset, "units", raw ? "counts" : "V");
    TextAttribute(dataset, "channel_names", open.Columns(board), true);
    UnsignedAttribute(dataset, "first_frame", window.first);
    // The names of the attributes (and "channel_names" for the board's channel count) whose
    // values nothing records and that were assumed.
    std::vector<std::string> assumed;
    for (const std::string& what : open.Assumed(board)) {
        // volts_per_count is computed from the range, so an assumed range makes both values
        // assumed.
        if (what == "range_volts") {
            assumed.insert(assumed.end(), {"range_volts", "volts_per_count"});
        } else if (what == "channels") {
            assumed.emplace_back("channel_names");
        } else {
            assumed.push_back(what);
        }
    }
    // Left out when nothing was assumed, since the array form needs at least one element.
    if (!assumed.empty()) TextAttribute(dataset, "assumed", assumed, true);
    const auto& sidecar = open.source.sidecar;
    // Written even without a sidecar, then as an empty string, whereas the file's own start_time
    // exists only with one.
    TextAttribute(dataset, "start_time", sidecar ? sidecar->startTime : std::string());
    if (sidecar) {
        const auto& b = sidecar->boards[static_cast<std::size_t>(board)];
        // Copied so that the elements in memory are 32 bits wide, as the memory type passed below
        // says.
        const std::vector<std::uint32_t> inputs(b.inputs.begin(), b.inputs.end());
        NumberAttribute(dataset, "inputs", H5T_STD_U32LE, H5T_NATIVE_UINT32, inputs.data(),
                        inputs.size());
        UnsignedAttribute(dataset, "board_number", static_cast<std::uint64_t>(b.number));
        UnsignedAttribute(dataset, "subsystem_id", b.subsystemId);
        TextAttribute(dataset, "model", b.model);
    }

    logfile::FrameReader frames(open.chain(), open.layout, board, window.first);
    // These buffers are reused for each slab and bound the memory: with 4 channels, 512 KiB of
    // counts and, unless raw, 2 MiB of volts.
    std::vector<std::int16_t> counts(kSlabFrames * channels);
    std::vector<double> volts(raw ? 0 : counts.size());
    for (std::uint64_t done = 0; done < window.count;) {
        const std::uint64_t want = std::min(kSlabFrames, window.count - done);
        const std::uint64_t got = frames.Read(counts.data(), static_cast<std::size_t>(want));
        // Without this check a reader that has run dry would leave done unchanged and the loop
        // would never end.
        if (got == 0) throw Failure("the file ended before the window did");
        const hsize_t start[2] = {done, 0};
        const hsize_t count[2] = {got, channels};
        // Each selection replaces the last one, moving the target rows on to [done, done + got).
        Check(H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr),
              "cannot select frames");
        // Sized by what was read, not by the buffer, so that a short last slab writes only its own
        // frames. Frames lie one after another with their channels side by side, which is the row
        // order of the dataset.
        const Id memory = Space({got, channels});
        if (raw) {
            Check(H5Dwrite(dataset, H5T_NATIVE_INT16, memory, space, H5P_DEFAULT, counts.data()),
                  "cannot write frames");
        } else {
            for (std::uint64_t i = 0; i < got * channels; ++i) volts[i] = counts[i] * voltsPerCount;
            Check(H5Dwrite(dataset, H5T_NATIVE_DOUBLE, memory, space, H5P_DEFAULT, volts.data()),
                  "cannot write frames");
        }
        // Advances by the frames really read, so a short read is followed by another from the
        // right place.
        done += got;
    }
}

}  // namespace

std::uint64_t WriteHdf5(const std::string& path, const OpenRecording& open,
                        const std::vector<std::optional<logfile::Window>>& windows, bool raw) {
    // The library's own error stack printing is off: failures become our messages.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    try {
        // An existing file at path is emptied and replaced.
        Id file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose,
                "cannot create the file");
        TextAttribute(file, "source_files", open.chain().paths(), true);
        // The layout when nothing records it: the datasets' split rests on it.
        if (const auto layout = open.Assumed(-1); !layout.empty()) {
            TextAttribute(file, "assumed", layout, true);
        }
        // The file's first_frame is that of the first board with a window; each dataset carries
        // its own as well.
        for (const auto& window : windows) {
            if (window) {
                UnsignedAttribute(file, "first_frame", window->first);
                break;
            }
        }
        if (const auto& sidecar = open.source.sidecar) {
            TextAttribute(file, "start_time", sidecar->startTime);
            TextAttribute(file, "tool_version", sidecar->toolVersion);
            TextAttribute(file, "driver_version", sidecar->driverVersion);
            if (sidecar->wordsLost) UnsignedAttribute(file, "words_lost", *sidecar->wordsLost);
            // A count the stream could not make: what is known of it, never a number taken
            // for the count.
            if (!sidecar->wordsLost && sidecar->wordsLostAtLeast) {
                UnsignedAttribute(file, "words_lost_at_least", *sidecar->wordsLostAtLeast);
            }
        }
        // Names follow the board's index, so when only the second board has a window the file
        // holds /board2 and no /board1.
        for (std::size_t board = 0; board < windows.size(); ++board) {
            if (windows[board])
                WriteBoard(file, open, static_cast<int>(board), *windows[board], raw);
        }
        // Flushed and closed by hand because buffered data may reach the disk only now, and the
        // destructor would swallow the error. The datasets are already closed, since WriteBoard's
        // handles ended with each call.
        Check(H5Fflush(file, H5F_SCOPE_GLOBAL), "cannot write the file");
        file.Close("cannot write the file");
    } catch (const Failure& failure) {
        throw std::runtime_error("HDF5: " + std::string(failure.what()));
    }
    std::uint64_t rows = 0;
    // Boards may have windows of different lengths: counts of 1000 and 250 give 1000, and no
    // windows at all give 0.
    for (const auto& window : windows) rows = std::max(rows, window ? window->count : 0);
    return rows;
}

#endif

}  // namespace tarsel::tool
