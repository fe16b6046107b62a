// The fixed texts of every report, by name. Each ends in one blank, as LabVIEW users see
// them.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarsel::messages {

struct Message {
    const char* name;
    const char* text;
};

// Every text, once: the named texts below are taken from this table and nowhere else.
// clang-format off
inline constexpr Message kAllMessages[] = {
    {"kInvalidBoardNumber", "Invalid Board Number "},
    {"kGetHandle", "Get Handle "},
    {"kCloseHandle", "Close Handle "},
    {"kReadLocal32", "Read Local32 "},
    {"kWriteLocal32", "Write Local32 "},
    {"kAutocal", "Autocal "},
    {"kEnableInterrupt", "Enable Interrupt "},
    {"kDisableInterrupt", "Disable Interrupt "},
    {"kRegisterNotify", "Register Intr Notify "},
    {"kCancelNotify", "Register Intr Cancel "},
    {"kOpenDma", "Open DMA "},
    {"kDmaTransfer", "DMA Transfer "},
    {"kDmaClose", "DMA Close "},
    {"kSetupCreateEvent", "Setup Interrupts - Create Event "},
    {"kSetupMemAllocation", "Setup Interrupts - Mem Allocation "},
    {"kSetupBuffersInUse", "Setup Interrupts - Buffers In Use "},
    {"kMustRunSetup", "Must Run Setup Interrupts First "},
    {"kWriteTooSlow", "Wait & Xfer - File Write too Slow "},
    {"kBlockTooLarge", "Wait & Xfer - Block Too Large "},
    {"kNoDestination", "Wait & Xfer - No Destination "},
    {"kWriteFailed", "Wait & Xfer - File Write Failed "},
    {"kOpenLogFileOpen", "Open Log File - File Open "},
    {"kOpenLogCreateThread", "Open Log File - Create Thread "},
    {"kOpenLogWorkerThread", "Open Log File - Worker Thread "},
    {"kOpenLogTooMany", "Open Log File - Too Many Files "},
    {"kOpenLogAlreadyOpen", "Open Log File - Already Open "},
    {"kOpenLogMemAllocation", "Open Log File - Mem Allocation "},
    {"kOpenLogCreateEvent", "Open Log File - Create Event "},
    {"kOpenLogWriterBusy", "Open Log File - Writer Busy "},
};
// clang-format on

// The text of the table's row named name; a name the table lacks, or holds twice, does
// not compile.
consteval const char* Text(std::string_view name) {
    const char* text = nullptr;
    for (const Message& message : kAllMessages) {
        if (name != message.name) continue;
        if (text != nullptr) throw "message named twice";
        text = message.text;
    }
    if (text == nullptr) throw "no message of that name";
    return text;
}

inline constexpr const char* kInvalidBoardNumber = Text("kInvalidBoardNumber");
inline constexpr const char* kGetHandle = Text("kGetHandle");
inline constexpr const char* kCloseHandle = Text("kCloseHandle");
inline constexpr const char* kReadLocal32 = Text("kReadLocal32");
inline constexpr const char* kWriteLocal32 = Text("kWriteLocal32");
inline constexpr const char* kAutocal = Text("kAutocal");
inline constexpr const char* kEnableInterrupt = Text("kEnableInterrupt");
inline constexpr const char* kDisableInterrupt = Text("kDisableInterrupt");
inline constexpr const char* kRegisterNotify = Text("kRegisterNotify");
inline constexpr const char* kCancelNotify = Text("kCancelNotify");
inline constexpr const char* kOpenDma = Text("kOpenDma");
inline constexpr const char* kDmaTransfer = Text("kDmaTransfer");
inline constexpr const char* kDmaClose = Text("kDmaClose");
inline constexpr const char* kSetupCreateEvent = Text("kSetupCreateEvent");
inline constexpr const char* kSetupMemAllocation = Text("kSetupMemAllocation");
inline constexpr const char* kSetupBuffersInUse = Text("kSetupBuffersInUse");
inline constexpr const char* kMustRunSetup = Text("kMustRunSetup");
inline constexpr const char* kWriteTooSlow = Text("kWriteTooSlow");
inline constexpr const char* kBlockTooLarge = Text("kBlockTooLarge");
inline constexpr const char* kNoDestination = Text("kNoDestination");
inline constexpr const char* kWriteFailed = Text("kWriteFailed");
inline constexpr const char* kOpenLogFileOpen = Text("kOpenLogFileOpen");
inline constexpr const char* kOpenLogCreateThread = Text("kOpenLogCreateThread");
inline constexpr const char* kOpenLogWorkerThread = Text("kOpenLogWorkerThread");
inline constexpr const char* kOpenLogTooMany = Text("kOpenLogTooMany");
inline constexpr const char* kOpenLogAlreadyOpen = Text("kOpenLogAlreadyOpen");
inline constexpr const char* kOpenLogMemAllocation = Text("kOpenLogMemAllocation");
inline constexpr const char* kOpenLogCreateEvent = Text("kOpenLogCreateEvent");
inline constexpr const char* kOpenLogWriterBusy = Text("kOpenLogWriterBusy");

// Whether a report's message is the text, or begins with it.
constexpr bool Begins(std::string_view message, std::string_view text) {
    return message.substr(0, text.size()) == text;
}

// The call a text reports on: what comes before its " - " ("Wait & Xfer" of "Wait & Xfer -
// File Write too Slow "), or the whole text when it names only the call.
constexpr std::string_view CallOf(std::string_view text) {
    return text.substr(0, text.find(" - "));
}

// What a text says went wrong, as prose quotes it: what comes after its " - ", without the
// closing blank ("File Write too Slow" of "Wait & Xfer - File Write too Slow ").
constexpr std::string_view WhatOf(std::string_view text) {
    const std::size_t dash = text.find(" - ");
    if (dash != std::string_view::npos) text.remove_prefix(dash + 3);
    if (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}
static_assert(CallOf("Wait & Xfer - File Write too Slow ") == "Wait & Xfer");
static_assert(WhatOf("Wait & Xfer - File Write too Slow ") == "File Write too Slow");

}  // namespace tarsel::messages
