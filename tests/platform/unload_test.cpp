// The driver's shared library under dlopen and dlclose. Once it has started its disk
// writer, a dlclose must not unmap it: the writer runs on, the host lives, and what was
// handed to the log before the unload is in the file. A library that never started a
// thread still unloads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "unload_scenario.h"

namespace tarsel::unload {
namespace {

constexpr const char* kLibrary = TARSEL_DRIVER_LIBRARY;

bool Loaded() {
    void* handle = dlopen(kLibrary, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

bool ResolveFrom(void* library, DriverCalls& calls) {
    return Resolve(calls, [library](const char* name) { return dlsym(library, name); });
}

class UnloadTest : public ::testing::Test {
protected:
    void SetUp() override { TarselSim_Reset(); }
    void TearDown() override { std::remove(path.c_str()); }
    std::string path = std::string(TARSEL_SCRATCH_DIR) + "/tarsel-unload-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".tlog";
};

TEST_F(UnloadTest, LibraryThatStartedNoThreadUnloads) {
    if (Loaded()) GTEST_SKIP() << "an earlier test in this process has kept the library loaded";
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    DriverCalls calls;
    ASSERT_TRUE(ResolveFrom(library, calls));
    char listing[4096] = {};
    calls.findBoards(listing);
    ASSERT_EQ(dlclose(library), 0);
    EXPECT_FALSE(Loaded());
}

TEST_F(UnloadTest, UnloadWhileTheWriterRunsKeepsTheLibraryAndTheLog) {
    constexpr int kHalves = 4;
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    DriverCalls calls;
    ASSERT_TRUE(ResolveFrom(library, calls));
    StartLogging(calls, path, kHalves);
    if (HasFatalFailure()) return;

    // The host lets go of the library without closing the log.
    ASSERT_EQ(dlclose(library), 0);
    EXPECT_TRUE(Loaded());
    // The writer's rounds go on in the library's code meanwhile, and it writes the last
    // half, handed over just before the unload.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(FileReaches(path, WrittenBytes(kHalves)));

    // Loaded again, it is the same library with the same writer, which the close ends.
    library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    DriverCalls again;
    ASSERT_TRUE(ResolveFrom(library, again));
    EXPECT_EQ(again.closeLog, calls.closeLog);
    again.closeLog();
    char listing[4096] = {};
    EXPECT_EQ(again.findBoards(listing), 1);
    ExpectHalvesInFile(path, kHalves);
    EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
}  // namespace tarsel::unload
