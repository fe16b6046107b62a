// Reporting into the caller's LabVIEW error cluster, and the host functions it needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarsel_quenlo_lv.h"

namespace tarsel::host {

// Codes of the library's own failures; a failed device-library call reports its status.
inline constexpr std::int32_t kLibraryFailure = 513;
inline constexpr std::int32_t kAutocalFailure = 531;
inline constexpr std::int32_t kInvalidBoardNumber = -1;

// Fills the cluster: source := message (resized through the host's DSSetHandleSize),
// status := 1, code := code. Whatever the cluster held is replaced. A null cluster is
// ignored; when the source handle is null or cannot be resized, status and code are still
// set and the text is left as it was, so no byte is written outside the host's block.
void ReportError(ErrorCluster* cluster, const char* message, std::int32_t code);

// The host's memory-manager function, found in the module named through SetLVRTModule,
// or else in the host process. nullptr when the host offers none.
using SetHandleSizeFunction = std::int32_t (*)(void* handle, std::size_t size);
SetHandleSizeFunction FindSetHandleSize();

}  // namespace tarsel::host
