// Windows side of the simulator's OS services: events are event HANDLEs.
#include <windows.h>

#include <cstdint>

#include "sim_os.h"

namespace tarsel::sim::os {

bool IsNoEvent(std::int64_t event) {
    return event == 0 || event == -1;
}

void SignalEvent(std::int64_t event) {
    ::SetEvent(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(event)));
}

void PinLibrary() {
    HMODULE self = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCSTR>(&PinLibrary), &self);
}

}  // namespace tarsel::sim::os
