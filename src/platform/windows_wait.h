// How a Windows kernel wait's result reads as a platform wait result (Windows side only).
#pragma once

#include <cstdint>

namespace tarsel::platform {

// `result` is what WaitForSingleObject or WaitForMultipleObjects returned for a wait on
// `objects` handles. With wait-all, any index below `objects` means that every object was
// signalled; the index is passed on as kWaitFirst or kWaitSecond.
int WaitResultOf(std::uint32_t result, std::uint32_t objects);

}  // namespace tarsel::platform
