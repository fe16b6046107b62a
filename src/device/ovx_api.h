// The binary contract with the device-access library (OvxApi): its records and its
// thirteen functions. This is the only place where the driver names the library.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define OVX_CALL __cdecl
#if defined(OVX_BUILDING_LIBRARY)
#define OVX_IMPORT __declspec(dllexport)
#else
#define OVX_IMPORT __declspec(dllimport)
#endif
#else
#define OVX_CALL
#define OVX_IMPORT __attribute__((visibility("default")))
#endif

// Every function answers with a status: this value for success, anything else for a
// failure whose code the driver passes on to its caller unchanged.
inline constexpr std::int32_t kOvxSuccess = 512;

// Search key of one PCI device. The driver fills all bytes with 0xFF (match anything)
// before each search and keeps the whole filled record to open the device later.
struct DeviceKey {
    std::uint8_t reserved0[4];
    std::uint8_t bus;
    std::uint8_t slot;
    std::uint8_t reserved1[2];
    std::uint16_t vendorId;
    std::uint8_t reserved2[4];
    std::uint16_t subsystemDeviceId;
    std::uint8_t reserved3[44];
};
static_assert(sizeof(DeviceKey) == 60);
static_assert(offsetof(DeviceKey, bus) == 4);
static_assert(offsetof(DeviceKey, slot) == 5);
static_assert(offsetof(DeviceKey, vendorId) == 8);
static_assert(offsetof(DeviceKey, subsystemDeviceId) == 14);

// Opaque to the driver: filled by PlxPci_DeviceOpen, passed back unchanged.
struct alignas(8) DeviceObject {
    std::uint8_t opaque[64];
};
static_assert(sizeof(DeviceObject) == 64);
static_assert(alignof(DeviceObject) == 8);

// Interrupt sources of the PCI bridge, as bits of the selection word.
inline constexpr std::uint32_t kSelectPciMain = 1u << 0;
inline constexpr std::uint32_t kSelectLocal = 1u << 2;
inline constexpr std::uint32_t kSelectDma0Done = 1u << 6;
inline constexpr std::uint32_t kSelectDma1Done = 1u << 7;

struct InterruptSelection {
    std::uint32_t reserved0;  // always 0
    std::uint32_t selection;  // kSelect... bits
    std::uint32_t reserved1;  // always 0
};
static_assert(sizeof(InterruptSelection) == 12);
static_assert(offsetof(InterruptSelection, selection) == 4);

// Registration record for an event. Bytes 0-15 belong to the library; the driver only
// stores the event handle, sign-extended to 64 bits. The record stays at one address
// while registered, and the library reads the event field whenever it signals, so both
// sides access that field with whole 64-bit atomic loads and stores.
struct alignas(8) NotifyRecord {
    std::uint8_t library[16];
    std::int64_t event;
};
static_assert(sizeof(NotifyRecord) == 24);
static_assert(offsetof(NotifyRecord, event) == 16);

struct DmaProperties {
    std::uint32_t word;
};
static_assert(sizeof(DmaProperties) == 4);

// Transfer parameters. On a 32-bit build the destination holds the 32-bit address in its
// low half and 0 in its high half; on a 64-bit build the whole pointer.
struct DmaParams {
    std::uint64_t destination;
    std::uint32_t reserved;      // 0
    std::uint32_t localAddress;  // 8, the board's input data port
    std::uint32_t byteCount;
    std::uint32_t flags;  // 2
};
static_assert(sizeof(DmaParams) == 24);
static_assert(offsetof(DmaParams, localAddress) == 12);
static_assert(offsetof(DmaParams, byteCount) == 16);
static_assert(offsetof(DmaParams, flags) == 20);

extern "C" {

// At 512: the deviceIndex-th device (from 0) exists and key is filled. Any other status
// ends a search.
OVX_IMPORT std::int32_t OVX_CALL PlxPci_DeviceFind(DeviceKey* key, std::uint16_t deviceIndex);
// At 512: device is usable by every later call until PlxPci_DeviceClose.
OVX_IMPORT std::int32_t OVX_CALL PlxPci_DeviceOpen(DeviceKey* key, DeviceObject* device);
// At 512: closed; no registration of the device signals its event afterwards.
OVX_IMPORT std::int32_t OVX_CALL PlxPci_DeviceClose(DeviceObject* device);
// The status is handed to the caller unchanged.
OVX_IMPORT std::int32_t OVX_CALL PlxPci_DeviceReset(DeviceObject* device);
// Register access: BAR 2, byteCount 4, accessType 2 (32-bit), offsetIsLocalAddress 0.
// At 512 the buffer holds the register (read) or the register was written (write).
OVX_IMPORT std::int32_t OVX_CALL PlxPci_PciBarSpaceRead(DeviceObject* device, std::uint8_t bar,
                                                        std::uint32_t offset, void* buffer,
                                                        std::uint32_t byteCount,
                                                        std::int32_t accessType,
                                                        std::uint8_t offsetIsLocalAddress);
OVX_IMPORT std::int32_t OVX_CALL PlxPci_PciBarSpaceWrite(DeviceObject* device, std::uint8_t bar,
                                                         std::uint32_t offset, void* buffer,
                                                         std::uint32_t byteCount,
                                                         std::int32_t accessType,
                                                         std::uint8_t offsetIsLocalAddress);
// At 512 the selected bridge sources are switched on / off.
OVX_IMPORT std::int32_t OVX_CALL PlxPci_InterruptEnable(DeviceObject* device,
                                                        InterruptSelection* selection);
OVX_IMPORT std::int32_t OVX_CALL PlxPci_InterruptDisable(DeviceObject* device,
                                                         InterruptSelection* selection);
// At 512 the event in notify is signalled at every selected interrupt until cancelled.
// Registering the same record again replaces its registration.
OVX_IMPORT std::int32_t OVX_CALL Ovx_RegisterForNotification(DeviceObject* device,
                                                             InterruptSelection* selection,
                                                             NotifyRecord* notify);
// At 512 the record's event is never signalled again.
OVX_IMPORT std::int32_t OVX_CALL Ovx_CancelNotification(DeviceObject* device, NotifyRecord* notify);
// At 512 channel 0 or 1 is ready for transfers until closed.
OVX_IMPORT std::int32_t OVX_CALL PlxPci_DmaChannelOpen(DeviceObject* device, std::uint8_t channel,
                                                       DmaProperties* properties);
// Returns after the whole block is in the destination (512), or with a failure status when
// the transfer failed or did not end within timeoutMs.
OVX_IMPORT std::int32_t OVX_CALL PlxPci_DmaTransferUserBuffer(DeviceObject* device,
                                                              std::uint8_t channel,
                                                              DmaParams* params,
                                                              std::uint64_t timeoutMs);
OVX_IMPORT std::int32_t OVX_CALL PlxPci_DmaChannelClose(DeviceObject* device, std::uint8_t channel);

}  // extern "C"
