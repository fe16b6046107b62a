// Stands in for the LabVIEW run-time DLL in the host lookup test: it exports the memory
// manager's entry point, and one probe function that the test executable exports too.
#include <cstddef>
#include <cstdint>

extern "C" __declspec(dllexport) std::int32_t
    DSSetHandleSize(void* /*handle*/, std::size_t /*size*/) {
    return 0;
}

extern "C" __declspec(dllexport) int TarselHostProbe() {
    return 2;
}
