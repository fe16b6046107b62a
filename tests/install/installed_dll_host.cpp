// A LabVIEW program's part, played against an installed driver: it loads the driver DLL
// by its path, as a Call Library Function Node names it, resolves each function by name,
// and runs one acquisition into a log file; it says which device library the driver got.
// It also reads a file's version resource, as Explorer's Details page shows it.
//
//   installed_dll_host acquire DRIVER.dll LOG [DLL-FOLDER]   (the folder: SetDllDirectoryW
//                                                           first, as a program that
//                                                           picks the simulator does)
//   installed_dll_host version FILE                         prints FileVersion, ProductVersion
//                                                           and the numeric file version
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lv_host.h"
#include "tarsel_quenlo_lv.h"

namespace {

// The length of -1 makes the call count the terminating zero, so the string is sized with room for
// it and the last character is dropped afterwards: "LOG" gives length 4 and a result of 3
// characters. If the text cannot be converted, the length is 0, one character is allocated and
// removed again, and the result is empty.
std::wstring Wide(const char* text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
    wide.resize(wide.size() - 1);
    return wide;
}

// The way back from Wide, with the same handling of the terminating zero and of failure. The size
// has to be asked for first because one UTF-16 unit can take up to three bytes in UTF-8.
std::string Narrow(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
    narrow.resize(narrow.size() - 1);
    return narrow;
}

// Returns the exit code 1, so that a caller can print the reason and leave in one statement.
int Fail(const std::string& what) {
    std::fprintf(stderr, "installed_dll_host: %s\n", what.c_str());
    return 1;
}

// The type comes from the pointer passed in, so the cast follows that field's declaration. Only
// the name is looked up: nothing here compares the signature with what the DLL exports.
template <typename Function>
bool Take(HMODULE module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (function == nullptr) std::fprintf(stderr, "installed_dll_host: no %s\n", name);
    return function != nullptr;
}

// Prints one line and returns 0 even when a string is missing, which shows as <missing>. A file
// without the resource or its fixed block fails instead.
int Version(const char* file) {
    const std::wstring path = Wide(file);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return Fail(std::string("no version resource in ") + file);
    std::vector<char> info(size);
    if (GetFileVersionInfoW(path.c_str(), 0, size, info.data()) == 0) {
        return Fail(std::string("cannot read the version resource of ") + file);
    }
    // The pointers VerQueryValueW gives point into info, so info must outlive them; the text is
    // copied out by Narrow before returning.
    const auto text = [&](const wchar_t* name) -> std::string {
        // The first language the resource lists.
        struct Translation {
            // Two 16-bit values in this order, as each entry of the translation list is laid out.
            WORD language, codePage;
        }* translation = nullptr;
        UINT length = 0;
        // An empty list can be found yet hold no entry, so the length is checked before the first
        // one is read.
        if (VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                           reinterpret_cast<void**>(&translation), &length) == 0 ||
            length < sizeof(Translation)) {
            return "<missing>";
        }
        wchar_t query[128];
        // The key is exactly eight hex digits, hence the zero padding: language 0x0409 with code
        // page 0x04B0 gives \StringFileInfo\040904b0\FileVersion.
        std::swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
                      translation->codePage, name);
        wchar_t* value = nullptr;
        if (VerQueryValueW(info.data(), query, reinterpret_cast<void**>(&value), &length) == 0 ||
            value == nullptr) {
            return "<missing>";
        }
        return Narrow(value);
    };
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) == 0 ||
        length < sizeof(VS_FIXEDFILEINFO)) {
        return Fail(std::string("no fixed version in ") + file);
    }
    // Each 32-bit half packs two 16-bit parts, high part first: 0x00010002 and 0x00030004 print as
    // 1.2.3.4.
    std::printf("%s %s %u.%u.%u.%u\n", text(L"FileVersion").c_str(),
                text(L"ProductVersion").c_str(), unsigned{HIWORD(fixed->dwFileVersionMS)},
                unsigned{LOWORD(fixed->dwFileVersionMS)}, unsigned{HIWORD(fixed->dwFileVersionLS)},
                unsigned{LOWORD(fixed->dwFileVersionLS)});
    return 0;
}

// The types are taken from the declarations in the driver's header, and decltype does not evaluate
// its operand, so no function has to be linked in.
struct Driver {
    decltype(&Tarsel_FindBoards) findBoards;
    decltype(&Tarsel_Get_Handle) getHandle;
    decltype(&Tarsel_Initialize) initialize;
    decltype(&Tarsel_Read_Local32) readLocal;
    decltype(&Tarsel_Clear_Input_Buffer) clearBuffer;
    decltype(&Tarsel_Enable_Input_Buffer) enableBuffer;
    decltype(&Tarsel_Disable_Input_Buffer) disableBuffer;
    decltype(&Tarsel_Open_DMA_Channel) openDma;
    decltype(&Tarsel_Close_DMA_Channel) closeDma;
    decltype(&Tarsel_Setup_Interrupts) setup;
    decltype(&Tarsel_Open_Log_File) openLog;
    decltype(&Tarsel_Wait_And_Transfer) transfer;
    decltype(&Tarsel_Close_Log_File) closeLog;
    decltype(&Tarsel_Close_Handle) closeHandle;
};

// Stops at the first name that is not found, which Take has then printed; the later fields keep
// their null values, so d is usable only after true.
bool Resolve(HMODULE module, Driver& d) {
    return Take(module, "Tarsel_FindBoards", d.findBoards) &&
           Take(module, "Tarsel_Get_Handle", d.getHandle) &&
           Take(module, "Tarsel_Initialize", d.initialize) &&
           Take(module, "Tarsel_Read_Local32", d.readLocal) &&
           Take(module, "Tarsel_Clear_Input_Buffer", d.clearBuffer) &&
           Take(module, "Tarsel_Enable_Input_Buffer", d.enableBuffer) &&
           Take(module, "Tarsel_Disable_Input_Buffer", d.disableBuffer) &&
           Take(module, "Tarsel_Open_DMA_Channel", d.openDma) &&
           Take(module, "Tarsel_Close_DMA_Channel", d.closeDma) &&
           Take(module, "Tarsel_Setup_Interrupts", d.setup) &&
           Take(module, "Tarsel_Open_Log_File", d.openLog) &&
           Take(module, "Tarsel_Wait_And_Transfer", d.transfer) &&
           Take(module, "Tarsel_Close_Log_File", d.closeLog) &&
           Take(module, "Tarsel_Close_Handle", d.closeHandle);
}

// The acquisition of the programmer's guide, one board, 25 blocks, logged.
int Acquire(const char* driverPath, const char* logPath, const char* dllFolder) {
    // Has to come before LoadLibraryW, since the libraries the driver depends on are searched for
    // during that load.
    if (dllFolder != nullptr && SetDllDirectoryW(Wide(dllFolder).c_str()) == 0) {
        return Fail(std::string("SetDllDirectoryW failed for ") + dllFolder);
    }
    HMODULE module = LoadLibraryW(Wide(driverPath).c_str());
    if (module == nullptr) {
        return Fail(std::string("cannot load ") + driverPath + ", error " +
                    std::to_string(GetLastError()));
    }
    wchar_t device[MAX_PATH] = {};
    // GetModuleHandleW loads nothing itself; it finds the library only if it is already in the
    // process. Asked before any driver function runs, it shows what came in with the load.
    HMODULE deviceModule = GetModuleHandleW(L"OvxApi.dll");
    if (deviceModule == nullptr || GetModuleFileNameW(deviceModule, device, MAX_PATH) == 0) {
        return Fail("the driver loaded without OvxApi.dll");
    }
    std::printf("device library: %s\n", Narrow(device).c_str());

    Driver d{};
    if (!Resolve(module, d)) return 1;
    char listing[1024] = {};
    const std::int32_t boards = d.findBoards(listing);
    std::printf("boards: %d\n", boards);
    if (boards < 1) return Fail("no board found");

    lvhost::Cluster error;
    if (d.getHandle(error, 1) != 1) return Fail("Tarsel_Get_Handle: " + error.message());
    d.initialize(1, error);
    d.clearBuffer(1, error);
    // Keeps the low 18 bits. A threshold of 1023 gives a countA of 4096 words; the largest,
    // 262143, gives 1048576, so the product cannot overflow 32 bits.
    const std::uint32_t threshold = d.readLocal(1, error, 0x0C) & 0x3FFFFu;
    const std::uint32_t countA = 4 * (threshold + 1);
    d.openDma(1, 0, 0, error);
    if (error.status()) return Fail("configuration: " + error.message());
    if (d.setup(1, 0, 1, error) != 0) return Fail("Tarsel_Setup_Interrupts: " + error.message());
    // Opened before the input buffer is enabled and before the first transfer, so that logging
    // covers the run from its first block.
    if (d.openLog(logPath, error) != 1) return Fail("Tarsel_Open_Log_File: " + error.message());

    // One block long and reused, so each transfer overwrites the block before it.
    std::vector<std::uint32_t> destination(countA);
    d.enableBuffer(1, error);
    std::uint64_t words = 0;
    int failure = 0;
    for (int block = 0; block < 25; ++block) {
        const std::uint32_t got = d.transfer(1, 0, 0, 0, countA, 0, destination.data(), error);
        if (error.status() || got != countA) {
            // Leaves the loop rather than the function, so that the shutdown below still runs.
            failure = Fail("Tarsel_Wait_And_Transfer gave " + std::to_string(got) + ": " +
                           error.message());
            break;
        }
        words += got;
    }

    // A fresh cluster keeps an error of the transfers from being taken for one of the closing
    // calls; both can be reported in one run.
    lvhost::Cluster closing;
    d.disableBuffer(1, closing);
    d.closeLog();
    d.closeDma(1, 0, closing);
    d.closeHandle(1, closing);
    if (closing.status()) failure = Fail("closing: " + closing.message());
    std::printf("words: %llu\n", static_cast<unsigned long long>(words));
    // Comes after the last call through d, whose pointers lead into this module.
    FreeLibrary(module);
    return failure;
}

}  // namespace

// Exit codes: 0 for success, 1 for a failure reported by Fail or Resolve, 2 for wrong arguments.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "version" && argc == 3) return Version(argv[2]);
    if (mode == "acquire" && (argc == 4 || argc == 5)) {
        return Acquire(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    }
    std::fprintf(stderr,
                 "usage: installed_dll_host acquire DRIVER.dll LOG [DLL-FOLDER]\n"
                 "       installed_dll_host version FILE\n");
    return 2;
}
