// The fixed texts of every report. Each ends in one blank, as LabVIEW users see them.
#pragma once

namespace tarsel::messages {

// host::kInvalidBoardNumber has the same name but is the error code -1, not a text. The namespace
// is all that tells them apart, so write the prefix at every use.
inline constexpr const char* kInvalidBoardNumber = "Invalid Board Number ";
inline constexpr const char* kGetHandle = "Get Handle ";
inline constexpr const char* kCloseHandle = "Close Handle ";
inline constexpr const char* kReadLocal32 = "Read Local32 ";
inline constexpr const char* kWriteLocal32 = "Write Local32 ";
inline constexpr const char* kAutocal = "Autocal ";
// This text and the next come with the status of the bridge call alone. A failed access to
// InterruptControl during the same operation is reported by the register functions, so one call
// can report twice, and the later report replaces the earlier.
inline constexpr const char* kEnableInterrupt = "Enable Interrupt ";
inline constexpr const char* kDisableInterrupt = "Disable Interrupt ";
inline constexpr const char* kRegisterNotify = "Register Intr Notify ";
// CancelInterruptNotify reports this one. Both registration texts begin with "Register Intr", so
// only the last word tells a failed cancel from a failed registration.
inline constexpr const char* kCancelNotify = "Register Intr Cancel ";
inline constexpr const char* kOpenDma = "Open DMA ";
// TransferBlock uses this text for two cases: with code 513 when it refuses the count or the
// destination itself, and with the device library's status when the transfer was tried and failed.
inline constexpr const char* kDmaTransfer = "DMA Transfer ";
inline constexpr const char* kDmaClose = "DMA Close ";
inline constexpr const char* kSetupCreateEvent = "Setup Interrupts - Create Event ";
inline constexpr const char* kSetupMemAllocation = "Setup Interrupts - Mem Allocation ";
inline constexpr const char* kSetupBuffersInUse = "Setup Interrupts - Buffers In Use ";
inline constexpr const char* kMustRunSetup = "Must Run Setup Interrupts First ";
inline constexpr const char* kWriteTooSlow = "Wait & Xfer - File Write too Slow ";
inline constexpr const char* kBlockTooLarge = "Wait & Xfer - Block Too Large ";
inline constexpr const char* kNoDestination = "Wait & Xfer - No Destination ";
inline constexpr const char* kWriteFailed = "Wait & Xfer - File Write Failed ";
inline constexpr const char* kOpenLogFileOpen = "Open Log File - File Open ";
inline constexpr const char* kOpenLogCreateThread = "Open Log File - Create Thread ";
inline constexpr const char* kOpenLogWorkerThread = "Open Log File - Worker Thread ";
inline constexpr const char* kOpenLogTooMany = "Open Log File - Too Many Files ";
inline constexpr const char* kOpenLogAlreadyOpen = "Open Log File - Already Open ";
inline constexpr const char* kOpenLogMemAllocation = "Open Log File - Mem Allocation ";
inline constexpr const char* kOpenLogCreateEvent = "Open Log File - Create Event ";
inline constexpr const char* kOpenLogWriterBusy = "Open Log File - Writer Busy ";

// Every text above, once.
inline constexpr const char* kAllMessages[] = {
    kInvalidBoardNumber,
    kGetHandle,
    kCloseHandle,
    kReadLocal32,
    kWriteLocal32,
    kAutocal,
    kEnableInterrupt,
    kDisableInterrupt,
    kRegisterNotify,
    kCancelNotify,
    kOpenDma,
    kDmaTransfer,
    kDmaClose,
    kSetupCreateEvent,
    kSetupMemAllocation,
    kSetupBuffersInUse,
    kMustRunSetup,
    kWriteTooSlow,
    kBlockTooLarge,
    kNoDestination,
    kWriteFailed,
    kOpenLogFileOpen,
    kOpenLogCreateThread,
    kOpenLogWorkerThread,
    kOpenLogTooMany,
};

}  // namespace tarsel::messages
