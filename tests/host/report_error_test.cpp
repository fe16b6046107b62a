// ReportError: the text with its count and trailing blank, shrinking and overwriting,
// and what happens when the host cannot take the text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "common/messages.h"
#include "host/host.h"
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

TEST(ReportError, NullClusterIsIgnoredWithoutAskingTheHost) {
    const std::uint64_t resizes = lvhost::ResizeCalls();
    ReportError(nullptr, messages::kGetHandle, 1);
    EXPECT_EQ(lvhost::ResizeCalls(), resizes);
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

TEST(ReportError, NamingNoModuleSearchesTheProcess) {
    // The test program exports the stand-in, as the LabVIEW run-time exports its own.
    EXPECT_EQ(SetLVRTModule(nullptr), nullptr);
    EXPECT_EQ(FindSetHandleSize(), &DSSetHandleSize);
}

// A module already loaded in the process, by its name on each system; no name gives the
// test program itself, which exports DSSetHandleSize.
void* LoadedModule(const char* windowsName, const char* linuxName) {
#if defined(_WIN32)
    (void)linuxName;
    return GetModuleHandleA(windowsName);
#else
    (void)windowsName;
    return dlopen(linuxName, RTLD_NOW | RTLD_NOLOAD);
#endif
}

void ReleaseModule(void* module) {
#if !defined(_WIN32)
    dlclose(module);
#else
    (void)module;
#endif
}

// Names module as the run-time module, reports through it, then names none again.
void ExpectReportWhileNamed(void* module) {
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(SetLVRTModule(module), module);
    EXPECT_EQ(FindSetHandleSize(), &DSSetHandleSize);
    lvhost::Cluster cluster;
    ReportError(cluster, messages::kCancelNotify, 0x208);
    SetLVRTModule(nullptr);
    EXPECT_EQ(cluster.message(), "Register Intr Cancel ");
    EXPECT_EQ(cluster.code(), 0x208);
    ReleaseModule(module);
}

TEST(ReportError, HostFunctionIsFoundInTheModuleTheHostNames) {
    ExpectReportWhileNamed(LoadedModule(nullptr, nullptr));
}

TEST(ReportError, ANamedModuleWithoutTheHostFunctionFallsBackToTheProcess) {
    // Loaded in every process, and exports no DSSetHandleSize.
    ExpectReportWhileNamed(LoadedModule("kernel32.dll", "libc.so.6"));
}

TEST(ReportError, EveryMessageEndsInOneBlankAndNoTwoAreAlike) {
    const auto& all = messages::kAllMessages;
    for (std::size_t i = 0; i < std::size(all); ++i) {
        const char* text = all[i].text;
        const std::size_t length = std::strlen(text);
        ASSERT_GE(length, 2u);
        EXPECT_EQ(text[length - 1], ' ') << text;
        EXPECT_NE(text[length - 2], ' ') << text;
        for (std::size_t j = i + 1; j < std::size(all); ++j) EXPECT_STRNE(text, all[j].text);
    }
}

}  // namespace
}  // namespace tarsel::host
