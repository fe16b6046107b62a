// ReportError: the one routine that writes into a caller's error cluster.
#include <cstring>

#include "host/host.h"

namespace tarsel::host {

// Puts a failure into a LabVIEW cluster: the text goes in if its handle can be sized, and status
// and code are set either way.
void ReportError(ErrorCluster* cluster, const char* message, std::int32_t code) {
    if (cluster == nullptr) return;
    const char* text = message != nullptr ? message : "";
    const std::size_t length = std::strlen(text);
    LStrHandle source = cluster->source;
    const SetHandleSizeFunction setHandleSize = FindSetHandleSize();
    // The resize may move the block, so *source is read only afterwards. "Autocal " asks for 4 + 8
    // = 12 bytes, without a terminator.
    if (source != nullptr && setHandleSize != nullptr &&
        setHandleSize(source, sizeof(std::int32_t) + length) == 0 && *source != nullptr) {
        (*source)->cnt = static_cast<std::int32_t>(length);
        std::memcpy((*source)->str, text, length);
    }
    cluster->status = 1;
    cluster->code = code;
}

}  // namespace tarsel::host
