// The program API's load and call path, against a tiny library that registers
// like a driver (fake_driver.cpp).
#include <gtest/gtest.h>

#include <string>

#include "by_value.h"
#include "hvrunx/program.h"

namespace {

// Loads a fake driver from the default driver's folder and exercises it through hv::Driver and
// hv::File. FakePath swaps the file name at the end of the default path, so that path must end in
// the platform's driver name. Fixture tests start with a loaded driver, declare a file, make calls
// by operation number and check the result, the host's string stack and the file's block.
std::string FakePath() {
    std::string path = hv::Driver::DefaultPath();
#if defined(_WIN32)
    const std::string driver = "HVPWKX.dll", fake = "host_fake_driver.dll";
#else
    const std::string driver = "HVPWKX.so", fake = "host_fake_driver.so";
#endif
    EXPECT_EQ(path.substr(path.size() - driver.size()), driver);
    return path.substr(0, path.size() - driver.size()) + fake;
}

class HostDriver : public ::testing::Test {
protected:
    void SetUp() override {
        // Loading records an event itself, so the list is cleared first; otherwise events of
        // earlier tests would show up in the comparison.
        hv::host::ClearEvents();
        std::string error;
        ASSERT_TRUE(driver.Load(FakePath(), &error)) << error;
    }

    hv::Driver driver;
};

TEST_F(HostDriver, LoadRunsStartUpAndUnloadRunsStop) {
    EXPECT_TRUE(driver.Loaded());
    EXPECT_STREQ(reinterpret_cast<const char*>(driver.Registration()), "FAKE");
    EXPECT_EQ(driver.Symbol("PWK_DrvReg"), driver.Registration());
    EXPECT_EQ(driver.Symbol("NoSuchExport"), nullptr);
    driver.Unload();
    EXPECT_FALSE(driver.Loaded());
    // Load accounts for the pair 1, 0 and Unload for 2, 0.
    const std::vector<std::pair<int32_t, intptr_t>> expected = {{1, 0}, {2, 0}};
    EXPECT_EQ(hv::host::Events(), expected);
}

TEST(HostDriverLoad, ReportsAMissingLibrary) {
    hv::Driver driver;
    std::string error;
    EXPECT_FALSE(driver.Load(FakePath() + ".missing", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(driver.Loaded());
}

TEST_F(HostDriver, CallPushesStringsAndCollectsTheResult) {
    hv::FileDecl decl;
    decl.SetName("a.pwk");
    hv::File file(driver, decl);
    // The last string is string 1, on top of the stack.
    hv::Result r = file.Call(1, {47, 12}, {"second", "first"});
    // Operation 1 returns argument slot 1, here 12, and posts slot 0, here 47, as the error.
    EXPECT_EQ(r.value, 12);
    EXPECT_EQ(r.error, 47);
    EXPECT_EQ(r.errorFile, decl.Host());
    EXPECT_EQ(r.fileErrorCode, "1163");
    EXPECT_EQ(r.fileErrorMessage, "Possible data corruption in file");
    ASSERT_TRUE(r.text.has_value());
    EXPECT_EQ(*r.text, "first+second");
    EXPECT_EQ(hv::host::StackDepth(), 0u);

    // The error state of one call does not reach the next.
    hv::Result quiet = file.Call(1, {0, 0}, {"b", "a"});
    EXPECT_EQ(quiet.error, 0);
    EXPECT_EQ(quiet.errorFile, nullptr);
    EXPECT_EQ(quiet.fileErrorCode, "");
}

TEST_F(HostDriver, StringsTheCallLeftAreNotItsResult) {
    hv::FileDecl decl;
    hv::File file(driver, decl);
    // Operation 2 leaves both pushed strings on the stack, so the file must drop them without
    // taking either for a result.
    hv::Result r = file.Call(2, {}, {"left", "alone"});
    EXPECT_FALSE(r.text.has_value());
    EXPECT_EQ(hv::host::StackDepth(), 0u);
}

TEST_F(HostDriver, SettingsReachTheBlockAndTheFileReleasesIt) {
    hv::FileDecl decl;
    {
        // The inner scope destroys the file while its declaration is still alive to be checked.
        hv::File file(driver, decl);
        file.SetKeepBlock(true);
        EXPECT_EQ(decl.Settings()->stateBits, STATE_KEEP);
        file.Call(4);
        ASSERT_NE(file.Block(), nullptr);
        file.SetRecordLengthMode(true);
        // The mode reaches the existing block at once, while the keep bit, set before there was a
        // block, is not in its state word.
        EXPECT_EQ(file.Block()->stateWord & (STATE_KEEP | STATE_RECORD_LENGTH), STATE_RECORD_LENGTH);
        file.SetKeepBlock(false);
        EXPECT_EQ(decl.Settings()->stateBits, STATE_RECORD_LENGTH);
    }
    // The file asked the driver to release its block.
    EXPECT_EQ(ByValue(decl.Host()->block), nullptr);
}

}  // namespace
