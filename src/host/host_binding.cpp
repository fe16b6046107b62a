// The host binding: which module DSSetHandleSize comes from, and SetLVRTModule.
#include <atomic>

#include "host/host.h"
#include "platform/platform.h"

namespace tarsel::host {

namespace {

constexpr const char* kSetHandleSizeName = "DSSetHandleSize";

std::atomic<void*> g_runTimeModule{nullptr};
// Cached once found; a host that offers none is asked again at the next report.
std::atomic<SetHandleSizeFunction> g_setHandleSize{nullptr};

}  // namespace

SetHandleSizeFunction FindSetHandleSize() {
    SetHandleSizeFunction found = g_setHandleSize.load(std::memory_order_acquire);
    if (found != nullptr) return found;
    void* const module = g_runTimeModule.load();
    void* symbol = platform::FindHostSymbol(module, kSetHandleSizeName);
    // A named module without the function is no reason to lose the report's text: the
    // search goes on where it goes when no module is named.
    if (symbol == nullptr && module != nullptr)
        symbol = platform::FindHostSymbol(nullptr, kSetHandleSizeName);
    found = reinterpret_cast<SetHandleSizeFunction>(symbol);
    if (found != nullptr) g_setHandleSize.store(found, std::memory_order_release);
    return found;
}

}  // namespace tarsel::host

// The host names its run-time module; the lookup starts afresh there.
extern "C" TARSEL_API void* TARSEL_CALL SetLVRTModule(void* module) {
    tarsel::host::g_runTimeModule.store(module);
    tarsel::host::g_setHandleSize.store(nullptr, std::memory_order_release);
    return module;
}
