// Aligned zero-filled blocks, the same on every OS: from calloc, with room to align the
// block and to keep calloc's pointer just before it. TouchPages makes a block resident
// where its first use must not wait for the system to supply pages.
#include <cstdint>
#include <cstdlib>

#include "platform/faults.h"
#include "platform/platform.h"

namespace tarsel::platform {

void* AllocateAlignedZeroed(std::size_t bytes, std::size_t alignment) {
    if (faults::Take(faults::kAllocation)) return nullptr;
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if ((alignment & (alignment - 1)) != 0) return nullptr;
    const std::size_t extra = alignment - 1 + sizeof(void*);
    if (bytes > SIZE_MAX - extra) return nullptr;
    void* raw = std::calloc(1, bytes + extra);
    if (raw == nullptr) return nullptr;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    auto* block =
        reinterpret_cast<void**>((first + alignment - 1) & ~(std::uintptr_t{alignment} - 1));
    block[-1] = raw;
    return block;
}

void TouchPages(void* block, std::size_t bytes) {
    // One write per page: 4 KiB on every target this builds for, and a smaller step only
    // touches a page twice. The volatile store is what the compiler may not drop.
    constexpr std::size_t kPage = 4096;
    auto* bytesOf = static_cast<volatile unsigned char*>(block);
    for (std::size_t at = 0; at < bytes; at += kPage) bytesOf[at] = 0;
    if (bytes != 0) bytesOf[bytes - 1] = 0;
}

void ReleaseAligned(void* block) {
    if (block != nullptr) std::free(static_cast<void**>(block)[-1]);
}

}  // namespace tarsel::platform
