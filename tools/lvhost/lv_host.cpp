// The memory-manager stand-in: string blocks on the C heap, resized in place.
#include "lv_host.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

// Keeps strings on the C heap behind handles, which are pointers to a pointer, so that
// DSSetHandleSize can move a block while the caller's handle stays valid. NewString,
// DSSetHandleSize and DisposeString keep the table of sizes in step with the handles, under one
// mutex. A resize can be made to fail on demand, which leaves the block and its recorded size as
// they were.
std::atomic<bool> g_failResize{false};
std::atomic<std::uint64_t> g_resizeCalls{0};
std::mutex g_sizesMutex;
std::unordered_map<void*, std::size_t> g_blockSizes;  // handle -> bytes of its block

void RecordSize(void* handle, std::size_t size) {
    std::lock_guard lock(g_sizesMutex);
    g_blockSizes[handle] = size;
}

}  // namespace

extern "C" LVHOST_EXPORT std::int32_t DSSetHandleSize(void* handle, std::size_t size) {
    // Counted before the checks, so that refused and failed calls show in ResizeCalls() too.
    g_resizeCalls.fetch_add(1, std::memory_order_relaxed);
    if (handle == nullptr) return lvhost::kBadArgument;
    if (g_failResize.load()) return lvhost::kMemoryFull;
    auto** cell = static_cast<void**>(handle);
    // realloc may free the block when asked for 0 bytes, so at least 1 is requested. On failure
    // the old block stays at *cell and still belongs to the handle.
    void* grown = std::realloc(*cell, size == 0 ? 1 : size);
    if (grown == nullptr) return lvhost::kMemoryFull;
    *cell = grown;
    RecordSize(handle, size);
    return lvhost::kNoError;
}

namespace lvhost {

LStrHandle NewString(const std::string& text) {
    auto handle = static_cast<LStrHandle>(std::malloc(sizeof(LStrPtr)));
    const std::size_t bytes = sizeof(std::int32_t) + text.size();
    *handle = static_cast<LStrPtr>(std::malloc(bytes < sizeof(LStr) ? sizeof(LStr) : bytes));
    (*handle)->cnt = static_cast<std::int32_t>(text.size());
    if (!text.empty()) std::memcpy((*handle)->str, text.data(), text.size());
    RecordSize(handle, bytes);
    return handle;
}

void DisposeString(LStrHandle handle) {
    if (handle == nullptr) return;
    {
        std::lock_guard lock(g_sizesMutex);
        // Erased before the frees: once the handle's address is released, malloc may give it to
        // another thread's new string, whose entry this erase would then remove.
        g_blockSizes.erase(handle);
    }
    std::free(*handle);
    std::free(handle);
}

std::string ToString(LStrHandle handle) {
    if (handle == nullptr || *handle == nullptr) return {};
    const std::int32_t count = (*handle)->cnt;
    if (count <= 0) return {};
    return std::string(reinterpret_cast<const char*>((*handle)->str),
                       static_cast<std::size_t>(count));
}

std::size_t BlockSize(LStrHandle handle) {
    std::lock_guard lock(g_sizesMutex);
    const auto found = g_blockSizes.find(handle);
    return found == g_blockSizes.end() ? 0 : found->second;
}

void SetResizeFailure(bool fail) {
    g_failResize.store(fail);
}
std::uint64_t ResizeCalls() {
    return g_resizeCalls.load();
}

Cluster::Cluster() {
    cluster_.source = NewString();
}
Cluster::~Cluster() {
    DisposeString(cluster_.source);
}

void Cluster::clear() {
    cluster_.status = 0;
    cluster_.code = 0;
    DisposeString(cluster_.source);
    cluster_.source = NewString();
}

}  // namespace lvhost
