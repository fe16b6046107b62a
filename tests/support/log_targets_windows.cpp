// Log targets on Windows: a named pipe served by the test, and, under Wine, the Unix
// /dev/full through the drive that maps the Unix root.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "log_targets.h"

namespace tarsel::test {

namespace {

HANDLE AsHandle(std::intptr_t end) {
    return reinterpret_cast<HANDLE>(end);
}

// Wine's ntdll exports its version; Windows' does not.
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// As much as a Linux pipe holds.
constexpr DWORD kPipeBytes = 65536;

}  // namespace

std::string FullDevicePath() {
    if (!UnderWine()) return "";
    const char* path = "Z:\\dev\\full";
    HANDLE device = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return "";
    CloseHandle(device);
    return path;
}

// The pipe is made here, before the driver looks for it; the reader only waits for the
// writer to connect.
LogPipe::LogPipe(const std::string& fifoPath) {
    const std::size_t slash = fifoPath.find_last_of("/\\");
    name = "\\\\.\\pipe\\" + (slash == std::string::npos ? fifoPath : fifoPath.substr(slash + 1));
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0,
                                   kPipeBytes, 0, nullptr);
    made = pipe != INVALID_HANDLE_VALUE;
    if (!made) return;
    end = reinterpret_cast<std::intptr_t>(pipe);
    reader = std::thread([this] { Read(); });
}

// A writer that came before the wait is connected as well.
bool LogPipe::OpenReadingEnd() {
    return ConnectNamedPipe(AsHandle(end), nullptr) != 0 ||
           GetLastError() == ERROR_PIPE_CONNECTED || GetLastError() == ERROR_NO_DATA;
}

void LogPipe::UnblockOpen() {
    HANDLE client = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
}

// Until the writer has closed its end and everything it wrote has been read.
void LogPipe::ReadAll() {
    unsigned char chunk[65536];
    DWORD got = 0;
    while (ReadFile(AsHandle(end), chunk, sizeof chunk, &got, nullptr) != 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

void LogPipe::CloseReadingEnd() {
    if (end != -1) CloseHandle(AsHandle(end));
    end = -1;
}

}  // namespace tarsel::test
