// The program API's call path allocates nothing of its own: a program that
// reads a million records makes a million calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hvrunx/program.h"
#include "support/allocation_counter.h"

namespace {

std::string FakeDriverPath() {
    std::string path = hv::Driver::DefaultPath();
    const size_t slash = path.find_last_of("/\\");
#if defined(_WIN32)
    return path.substr(0, slash + 1) + "host_fake_driver.dll";
#else
    return path.substr(0, slash + 1) + "host_fake_driver.so";
#endif
}

TEST(HostCalls, CallsAllocateNothingOfTheirOwn) {
    hv::Driver driver;
    std::string error;
    ASSERT_TRUE(driver.Load(FakeDriverPath(), &error)) << error;
    hv::RecordType type;
    const int id = type.Field("ID", hv::FieldType::Int32);
    hv::FileDecl decl(type);
    decl.SetName("a.pwk");
    decl.AddKey({"BY_ID", "", {id}, 0});
    hv::File file(driver, decl);
    // Operation 2 of the fake driver leaves everything alone.
    file.Call(2);
    file.CallKey(2, 0);
    const size_t before = pwk::test::Allocations();
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(file.Call(2).value, 0);
        EXPECT_EQ(file.CallKey(2, 0).value, 0);
    }
    EXPECT_EQ(pwk::test::Allocations() - before, 0u);

    // The key's slot comes first, before as many arguments as are given.
    // Operation 1 answers slot 1 (and posts slot 0, here the key, as an error).
    for (const size_t count : {size_t{1}, size_t{6}, size_t{7}, size_t{8}, size_t{12}}) {
        std::vector<intptr_t> args(count);
        for (size_t i = 0; i < count; ++i) args[i] = static_cast<intptr_t>(100 + i);
        EXPECT_EQ(file.CallKey(1, 0, args, {"b", "a"}).value, 100) << count;
    }
}

}  // namespace
