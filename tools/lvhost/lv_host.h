// Host-side stand-in for the LabVIEW memory manager: the string handles that error
// clusters carry, and DSSetHandleSize, exported from the executable the way the LabVIEW
// run-time exports it, so that the driver finds it as it would in LabVIEW.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarsel_quenlo_lv.h"

#if defined(_WIN32)
#define LVHOST_EXPORT __declspec(dllexport)
#else
#define LVHOST_EXPORT __attribute__((visibility("default")))
#endif

extern "C" LVHOST_EXPORT std::int32_t DSSetHandleSize(void* handle, std::size_t size);

namespace lvhost {

// mgErr values the stand-in answers with.
inline constexpr std::int32_t kNoError = 0;
inline constexpr std::int32_t kMemoryFull = 2;
inline constexpr std::int32_t kBadArgument = 1;

LStrHandle NewString(const std::string& text = {});
void DisposeString(LStrHandle handle);
std::string ToString(LStrHandle handle);
// Bytes the handle's block really has (the last size asked for).
std::size_t BlockSize(LStrHandle handle);

// Makes DSSetHandleSize fail (answer kMemoryFull, leave the block) while set.
void SetResizeFailure(bool fail);
std::uint64_t ResizeCalls();

// An error cluster as a LabVIEW diagram holds it: status false, code 0, an empty source.
class Cluster {
public:
    Cluster();
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    ErrorCluster* get() { return &cluster_; }
    operator ErrorCluster*() { return &cluster_; }
    bool status() const { return cluster_.status != 0; }
    std::int32_t code() const { return cluster_.code; }
    std::string message() const { return ToString(cluster_.source); }
    // Back to no error, as a caller clears its cluster.
    void clear();

private:
    ErrorCluster cluster_{};
};

}  // namespace lvhost
