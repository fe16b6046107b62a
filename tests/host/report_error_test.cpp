// ReportError: the text with its count and trailing blank, shrinking and overwriting,
// and what happens when the host cannot take the text.
#include <gtest/gtest.h>

#include <cstring>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "host/host.h"
#include "host/messages.h"
#include "lv_host.h"

namespace tarsel::host {
namespace {

TEST(ReportError, StoresCountAndCharactersWithTheTrailingBlank) {
    lvhost::Cluster cluster;
    ReportError(cluster, messages::kGetHandle, 0x20B);
    EXPECT_TRUE(cluster.status());
    EXPECT_EQ(cluster.code(), 0x20B);
    ASSERT_EQ((*cluster.get()->source)->cnt, 11);
    EXPECT_EQ(cluster.message(), "Get Handle ");
    EXPECT_EQ(lvhost::BlockSize(cluster.get()->source), 4u + 11u);
}

TEST(ReportError, ALaterReportReplacesTextAndCodeAndShrinksTheBlock) {
    lvhost::Cluster cluster;
    ReportError(cluster, messages::kSetupMemAllocation, 513);
    ReportError(cluster, messages::kAutocal, 531);
    EXPECT_EQ(cluster.code(), 531);
    EXPECT_EQ(cluster.message(), "Autocal ");
    EXPECT_EQ(lvhost::BlockSize(cluster.get()->source), 4u + 8u);
}

TEST(ReportError, NullClusterIsIgnored) {
    ReportError(nullptr, messages::kGetHandle, 1);
    SUCCEED();
}

TEST(ReportError, NullSourceStillGetsStatusAndCode) {
    ErrorCluster cluster{};
    ReportError(&cluster, messages::kReadLocal32, 0x201);
    EXPECT_EQ(cluster.status, 1);
    EXPECT_EQ(cluster.code, 0x201);
    EXPECT_EQ(cluster.source, nullptr);
}

TEST(ReportError, UnresizableSourceKeepsItsTextAndGetsStatusAndCode) {
    lvhost::Cluster cluster;
    ReportError(cluster, messages::kDmaClose, 7);
    lvhost::SetResizeFailure(true);
    ReportError(cluster, messages::kSetupMemAllocation, 513);
    lvhost::SetResizeFailure(false);
    EXPECT_EQ(cluster.code(), 513);
    EXPECT_EQ(cluster.message(), "DMA Close ");
}

TEST(ReportError, HostFunctionIsFoundInTheModuleTheHostNames) {
    // Naming no module searches the process, which exports the stand-in.
    EXPECT_EQ(SetLVRTModule(nullptr), nullptr);
    EXPECT_NE(FindSetHandleSize(), nullptr);
}

// A module that is loaded in every process and exports no DSSetHandleSize.
void* ModuleWithoutTheHostFunction() {
#if defined(_WIN32)
    return GetModuleHandleA("kernel32.dll");
#else
    return dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
#endif
}

TEST(ReportError, ANamedModuleWithoutTheHostFunctionFallsBackToTheProcess) {
    void* module = ModuleWithoutTheHostFunction();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(SetLVRTModule(module), module);
    EXPECT_NE(FindSetHandleSize(), nullptr);
    lvhost::Cluster cluster;
    ReportError(cluster, messages::kCancelNotify, 0x208);
    SetLVRTModule(nullptr);
    EXPECT_EQ(cluster.message(), "Register Intr Cancel ");
    EXPECT_EQ(cluster.code(), 0x208);
#if !defined(_WIN32)
    dlclose(module);
#endif
}

TEST(ReportError, EveryMessageEndsInOneBlank) {
    for (const char* message :
         {messages::kInvalidBoardNumber, messages::kGetHandle, messages::kCloseHandle,
          messages::kReadLocal32, messages::kWriteLocal32, messages::kAutocal,
          messages::kEnableInterrupt, messages::kDisableInterrupt, messages::kRegisterNotify,
          messages::kCancelNotify, messages::kOpenDma, messages::kDmaTransfer,
          messages::kDmaClose, messages::kSetupCreateEvent, messages::kSetupMemAllocation,
          messages::kMustRunSetup, messages::kWriteTooSlow, messages::kOpenLogFileOpen,
          messages::kOpenLogCreateThread, messages::kOpenLogWorkerThread}) {
        const std::size_t length = std::strlen(message);
        ASSERT_GE(length, 2u);
        EXPECT_EQ(message[length - 1], ' ') << message;
        EXPECT_NE(message[length - 2], ' ') << message;
    }
}

}  // namespace
}  // namespace tarsel::host
