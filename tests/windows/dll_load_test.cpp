// The product DLL as LabVIEW sees it: loaded by its file name, every function resolved by
// its undecorated name and called through the pointer with the C calling convention,
// the error cluster in the 32-bit packed layout, nothing imported beyond the device
// library and the system's own DLLs, and no crash when the host unloads it while its disk
// writer runs.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lv_host.h"
#include "tarsel_quenlo_lv.h"
#include "tarsel_sim.h"
#include "unload_scenario.h"

namespace {

constexpr const char* kDllName = "Tarsel Quenlo LV.dll";

const std::vector<std::string> kExports = {
    "SetLVRTModule",
    "Tarsel_Autocal",
    "Tarsel_CheckInterruptStatus",
    "Tarsel_Clear_Input_Buffer",
    "Tarsel_Close_DMA_Channel",
    "Tarsel_Close_Handle",
    "Tarsel_Close_Log_File",
    "Tarsel_DMA_FROM_Buffer",
    "Tarsel_Disable_Input_Buffer",
    "Tarsel_DisableInterrupt",
    "Tarsel_Dma_DataMode",
    "Tarsel_EnableInterrupt",
    "Tarsel_Enable_Input_Buffer",
    "Tarsel_FindBoards",
    "Tarsel_Get_Handle",
    "Tarsel_Initialize",
    "Tarsel_Open_DMA_Channel",
    "Tarsel_Open_Log_File",
    "Tarsel_Read_Local32",
    "Tarsel_Reset_Device",
    "Tarsel_Set_Input_Mode",
    "Tarsel_Setup_Interrupts",
    "Tarsel_Wait_And_Transfer",
    "Tarsel_Wait_For_Interrupt",
    "Tarsel_Write_Local32",
};

// The PE headers of a loaded module, read in place.
const IMAGE_NT_HEADERS32* NtHeaders(HMODULE module) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
}

template <typename T>
const T* AtRva(HMODULE module, DWORD rva) {
    return reinterpret_cast<const T*>(reinterpret_cast<const std::uint8_t*>(module) + rva);
}

std::vector<std::string> ExportedNames(HMODULE module) {
    const IMAGE_DATA_DIRECTORY& entry =
        NtHeaders(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::vector<std::string> names;
    if (entry.VirtualAddress == 0) return names;
    const auto* directory = AtRva<IMAGE_EXPORT_DIRECTORY>(module, entry.VirtualAddress);
    const auto* nameRvas = AtRva<DWORD>(module, directory->AddressOfNames);
    for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
        names.emplace_back(AtRva<char>(module, nameRvas[i]));
    }
    EXPECT_EQ(directory->NumberOfFunctions, directory->NumberOfNames)
        << "the DLL exports functions by ordinal only";
    return names;
}

std::vector<std::string> ImportedDlls(HMODULE module) {
    const IMAGE_DATA_DIRECTORY& entry =
        NtHeaders(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::string> dlls;
    if (entry.VirtualAddress == 0) return dlls;
    for (const auto* import = AtRva<IMAGE_IMPORT_DESCRIPTOR>(module, entry.VirtualAddress);
         import->Name != 0; ++import) {
        dlls.emplace_back(AtRva<char>(module, import->Name));
    }
    return dlls;
}

bool IsSystemDll(const std::string& name) {
    char directory[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    const std::string path = std::string(directory) + "\\" + name;
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Resolves an export by name into the type of its declaration in the interface header.
template <typename Function>
Function Resolve(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class DllLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        TarselSim_Reset();
        module = LoadLibraryA(kDllName);
        ASSERT_NE(module, nullptr) << kDllName << " did not load, error " << GetLastError();
    }
    void TearDown() override {
        if (module != nullptr) {
            EXPECT_NE(FreeLibrary(module), 0);
        }
    }
    HMODULE module = nullptr;
};

TEST_F(DllLoadTest, ExportsExactlyTheDriverFunctionsByUndecoratedName) {
    for (const std::string& name : kExports) {
        EXPECT_NE(GetProcAddress(module, name.c_str()), nullptr) << name;
    }
    std::vector<std::string> exported = ExportedNames(module);
    std::sort(exported.begin(), exported.end());
    std::vector<std::string> expected = kExports;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(exported, expected);
}

TEST_F(DllLoadTest, ImportsOnlyTheDeviceLibraryAndSystemDlls) {
    const std::vector<std::string> imports = ImportedDlls(module);
    EXPECT_TRUE(std::any_of(imports.begin(), imports.end(),
                            [](const std::string& dll) { return Lower(dll) == "ovxapi.dll"; }));
    for (const std::string& dll : imports) {
        if (Lower(dll) == "ovxapi.dll") continue;
        EXPECT_TRUE(IsSystemDll(dll)) << dll << " is neither OvxApi.dll nor a system DLL";
        for (const char* runtime : {"libstdc++", "libgcc", "libwinpthread"}) {
            EXPECT_EQ(Lower(dll).find(runtime), std::string::npos) << dll;
        }
    }
}

struct VersionQuad {
    unsigned major, minor, patch, build;
};

// "1.2.3" as four numbers, the fourth zero.
VersionQuad ParseVersion(const std::string& text) {
    VersionQuad quad{0, 0, 0, 0};
    EXPECT_EQ(std::sscanf(text.c_str(), "%u.%u.%u", &quad.major, &quad.minor, &quad.patch), 3)
        << text;
    return quad;
}

std::string StringValue(const std::vector<char>& info, const char* name) {
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueA(info.data(), path.c_str(), &value, &length) == 0 || value == nullptr) {
        return "<missing>";
    }
    return std::string(static_cast<const char*>(value));
}

// The version resource, read back the way Explorer's properties page and an installer read
// it: the numeric file and product versions and the text fields all carry the version of
// the build, so a LabVIEW application can tell which driver it ships.
TEST_F(DllLoadTest, VersionResourceCarriesTheProjectVersion) {
    char path[MAX_PATH] = {};
    const DWORD pathLength = GetModuleFileNameA(module, path, MAX_PATH);
    ASSERT_GT(pathLength, 0u);
    ASSERT_LT(pathLength, static_cast<DWORD>(MAX_PATH));

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    ASSERT_GT(size, 0u) << "no version resource in " << path << ", error " << GetLastError();
    std::vector<char> info(size);
    ASSERT_NE(GetFileVersionInfoA(path, 0, size, info.data()), 0);

    void* fixedValue = nullptr;
    UINT fixedLength = 0;
    ASSERT_NE(VerQueryValueA(info.data(), "\\", &fixedValue, &fixedLength), 0);
    ASSERT_GE(fixedLength, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(fixedValue);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    const VersionQuad expected = ParseVersion(TARSEL_EXPECTED_VERSION);
    const DWORD expectedMs = (expected.major << 16) | expected.minor;
    const DWORD expectedLs = (expected.patch << 16) | expected.build;
    EXPECT_EQ(fixed->dwFileVersionMS, expectedMs);
    EXPECT_EQ(fixed->dwFileVersionLS, expectedLs);
    EXPECT_EQ(fixed->dwProductVersionMS, expectedMs);
    EXPECT_EQ(fixed->dwProductVersionLS, expectedLs);

    EXPECT_EQ(StringValue(info, "FileVersion"), TARSEL_EXPECTED_VERSION);
    EXPECT_EQ(StringValue(info, "ProductVersion"), TARSEL_EXPECTED_VERSION);
    EXPECT_EQ(StringValue(info, "OriginalFilename"), kDllName);
    for (const char* name : {"CompanyName", "ProductName", "FileDescription", "InternalName"}) {
        const std::string value = StringValue(info, name);
        EXPECT_NE(value, "<missing>") << name;
        EXPECT_FALSE(value.empty()) << name;
    }
}

// A report made inside the DLL reaches the host's cluster byte for byte in the packed
// layout, with its text resized through the DSSetHandleSize that this executable exports.
TEST_F(DllLoadTest, ReportFillsThePackedClusterThroughTheHostMemoryManager) {
    auto getHandle = Resolve<decltype(&Tarsel_Get_Handle)>(module, "Tarsel_Get_Handle");
    ASSERT_NE(getHandle, nullptr);
    lvhost::Cluster cluster;
    const LStrHandle source = cluster.get()->source;

    getHandle(cluster, 11);

    unsigned char bytes[sizeof(ErrorCluster)];
    std::memcpy(bytes, cluster.get(), sizeof bytes);
    ASSERT_EQ(sizeof bytes, 9u);
    EXPECT_EQ(bytes[0], 1);
    const unsigned char minusOne[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(bytes + 1, minusOne, 4), 0);
    LStrHandle stored = nullptr;
    std::memcpy(&stored, bytes + 5, sizeof stored);
    EXPECT_EQ(stored, source);
    EXPECT_EQ(cluster.message(), "Invalid Board Number ");
    EXPECT_EQ(lvhost::BlockSize(source), 4u + 21u);
}

// SetLVRTModule names the module to take DSSetHandleSize from. A module without it leaves
// the lookup to go on as when none is named, here to this executable, the host: reports
// keep their text.
TEST_F(DllLoadTest, HostModuleNamedBySetLVRTModuleIsUsed) {
    auto setModule = Resolve<decltype(&SetLVRTModule)>(module, "SetLVRTModule");
    auto getHandle = Resolve<decltype(&Tarsel_Get_Handle)>(module, "Tarsel_Get_Handle");
    ASSERT_NE(setModule, nullptr);
    ASSERT_NE(getHandle, nullptr);

    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(setModule(kernel), static_cast<void*>(kernel));
    lvhost::Cluster cluster;
    const std::uint64_t resizesBefore = lvhost::ResizeCalls();
    getHandle(cluster, 0);
    EXPECT_TRUE(cluster.status());
    EXPECT_EQ(cluster.code(), -1);
    EXPECT_EQ(cluster.message(), "Invalid Board Number ");
    EXPECT_GT(lvhost::ResizeCalls(), resizesBefore);

    cluster.clear();
    HMODULE self = GetModuleHandleA(nullptr);
    EXPECT_EQ(setModule(self), static_cast<void*>(self));
    getHandle(cluster, 0);
    EXPECT_EQ(cluster.message(), "Invalid Board Number ");
}

// A typical call-node sequence on the simulated board: listing, handle, register access,
// one DMA block. The DMA record the device library received carries the 32-bit buffer
// address in its low half and zero in its high half.
TEST_F(DllLoadTest, CallNodeSequenceRunsAgainstTheSimulatedBoard) {
    auto findBoards = Resolve<decltype(&Tarsel_FindBoards)>(module, "Tarsel_FindBoards");
    auto getHandle = Resolve<decltype(&Tarsel_Get_Handle)>(module, "Tarsel_Get_Handle");
    auto readLocal = Resolve<decltype(&Tarsel_Read_Local32)>(module, "Tarsel_Read_Local32");
    auto writeLocal = Resolve<decltype(&Tarsel_Write_Local32)>(module, "Tarsel_Write_Local32");
    auto enableBuffer =
        Resolve<decltype(&Tarsel_Enable_Input_Buffer)>(module, "Tarsel_Enable_Input_Buffer");
    auto openDma = Resolve<decltype(&Tarsel_Open_DMA_Channel)>(module, "Tarsel_Open_DMA_Channel");
    auto dmaFrom = Resolve<decltype(&Tarsel_DMA_FROM_Buffer)>(module, "Tarsel_DMA_FROM_Buffer");
    auto closeDma =
        Resolve<decltype(&Tarsel_Close_DMA_Channel)>(module, "Tarsel_Close_DMA_Channel");
    auto closeHandle = Resolve<decltype(&Tarsel_Close_Handle)>(module, "Tarsel_Close_Handle");
    ASSERT_TRUE(findBoards && getHandle && readLocal && writeLocal && enableBuffer && openDma &&
                dmaFrom && closeDma && closeHandle);

    char listing[4096] = {};
    EXPECT_EQ(findBoards(listing), 1);
    EXPECT_NE(std::strlen(listing), 0u);

    lvhost::Cluster cluster;
    const std::int32_t board = getHandle(cluster, 1);
    ASSERT_FALSE(cluster.status()) << cluster.message();
    ASSERT_EQ(board, 1);

    // Offset 0x14, the rate ratio, is a plain read/write register.
    writeLocal(1, cluster, 0x14, 0x00C80019u);
    EXPECT_EQ(readLocal(1, cluster, 0x14), 0x00C80019u);
    EXPECT_EQ(TarselSim_PeekRegister(0, 0x14), 0x00C80019u);

    TarselSim_SetClock(kSimClockStepped);
    enableBuffer(1, cluster);
    TarselSim_PushWords(0, 64);
    openDma(1, 0, 0, cluster);
    std::vector<std::uint32_t> block(64, 0);
    EXPECT_EQ(dmaFrom(1, 0, static_cast<std::uint32_t>(block.size()), block.data(), cluster), 64u);
    EXPECT_FALSE(cluster.status()) << cluster.message();

    TarselSimDmaRecord record{};
    ASSERT_EQ(TarselSim_LastDma(0, &record), 0);
    ASSERT_NE(record.valid, 0);
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::memcpy(&low, record.params + 0, 4);
    std::memcpy(&high, record.params + 4, 4);
    EXPECT_EQ(low, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block.data())));
    EXPECT_EQ(high, 0u);

    closeDma(1, 0, cluster);
    closeHandle(1, cluster);
    EXPECT_FALSE(cluster.status()) << cluster.message();
}

// A VI stopped with the abort button never closes its log, and LabVIEW unloads the DLL
// when the VI leaves memory. The writer's own reference keeps the DLL loaded: the writer
// runs on and writes what was handed over, and once it ends (the log closed through the
// DLL loaded again) the last FreeLibrary unloads the DLL.
TEST_F(DllLoadTest, UnloadWhileTheWriterRunsKeepsTheDllUntilTheWriterEnds) {
    constexpr int kHalves = 4;
    const auto lookup = [](HMODULE from) {
        return [from](const char* name) {
            return reinterpret_cast<void*>(GetProcAddress(from, name));
        };
    };
    tarsel::unload::DriverCalls calls;
    ASSERT_TRUE(tarsel::unload::Resolve(calls, lookup(module)));
    char directory[MAX_PATH] = {};
    ASSERT_NE(GetTempPathA(MAX_PATH, directory), 0u);
    const std::string path = std::string(directory) + "tarsel-dll-unload.tlog";
    tarsel::unload::StartLogging(calls, path, kHalves);
    if (HasFatalFailure()) return;

    ASSERT_NE(FreeLibrary(module), 0);
    module = nullptr;
    EXPECT_NE(GetModuleHandleA(kDllName), nullptr);
    Sleep(200);
    EXPECT_TRUE(tarsel::unload::FileReaches(path, tarsel::unload::WrittenBytes(kHalves)));

    HMODULE again = LoadLibraryA(kDllName);
    ASSERT_NE(again, nullptr);
    tarsel::unload::DriverCalls reloaded;
    ASSERT_TRUE(tarsel::unload::Resolve(reloaded, lookup(again)));
    EXPECT_EQ(reloaded.closeLog, calls.closeLog);
    reloaded.closeLog();
    char listing[4096] = {};
    EXPECT_EQ(reloaded.findBoards(listing), 1);
    tarsel::unload::ExpectHalvesInFile(path, kHalves);
    EXPECT_NE(FreeLibrary(again), 0);
    EXPECT_TRUE(tarsel::unload::WaitUntil([] { return GetModuleHandleA(kDllName) == nullptr; }))
        << "the writer's reference outlived the writer";
    DeleteFileA(path.c_str());
}

}  // namespace
