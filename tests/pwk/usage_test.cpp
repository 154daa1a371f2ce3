// The command line of pwk: help, version, usage errors.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

// One run of pwk and what must come of it. A null expectation leaves that stream unchecked; it
// does not demand that the stream be empty.
struct UsageCase {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    const char* inOutput;  // expected on standard output, or null
    const char* inErrors;  // expected on standard error, or null
};

// The arguments leave out the program's name. RunPwk drops PWK_OWNER from the environment, so the
// PWK_OWNER expected after "check --help" has to come from the help text itself.
TEST(PwkUsage, CommandLines) {
    const UsageCase cases[] = {
        {"no command", {}, 2, nullptr, "usage: pwk COMMAND"},
        {"unknown command", {"frobnicate"}, 2, nullptr, "no command 'frobnicate'"},
        {"version", {"--version"}, 0, "pwk 0.", nullptr},
        {"version with an argument", {"--version", "x"}, 2, nullptr, "usage: pwk --version"},
        {"help lists the commands", {"help"}, 0, "check FILE", nullptr},
        {"help of check tells the exit codes", {"help", "check"}, 0, "Exit codes", nullptr},
        {"--help after a command", {"check", "--help"}, 0, "PWK_OWNER", nullptr},
        {"help of an unknown command", {"help", "nothing"}, 2, nullptr, "no command 'nothing'"},
        {"check without a file", {"check"}, 2, nullptr, "usage: pwk check FILE"},
        {"check with two files", {"check", "a", "b"}, 2, nullptr, "one file only"},
        {"check with an option", {"check", "--owner=x"}, 2, nullptr, "no options"},
    };
    for (const UsageCase& c : cases) {
        // All cases fail at the same source lines, so the label is what tells them apart in a
        // failure message.
        SCOPED_TRACE(c.what);
        const ProgramResult result = RunPwk(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        // Contains takes a std::string, which must not be built from a null pointer, so the test
        // for null comes first.
        if (c.inOutput != nullptr) {
            EXPECT_TRUE(Contains(result.output, c.inOutput)) << result.output;
        }
        if (c.inErrors != nullptr) {
            EXPECT_TRUE(Contains(result.errors, c.inErrors)) << result.errors;
        }
    }
}

// Files that cannot be checked at all exit 2, and the check creates nothing.
TEST(PwkUsage, FilesThatCannotBeChecked) {
    TempDir dir;
    // Only a name: nothing creates this file, and the last expectation relies on that.
    const std::string missing = dir.File("missing.pwk");
    const std::string empty = dir.File("empty.pwk");
    { std::ofstream(empty, std::ios::binary); }
    struct {
        std::string path;
        const char* inErrors;
    } const cases[] = {
        {missing, "no such file"},
        {dir.File("nodir") + "/a.pwk", "no such file"},
        {empty, "empty"},
        {dir.path(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // One argument and no option, so the command line is valid and exit code 2 comes from the
        // file.
        const ProgramResult result = RunPwk({"check", c.path});
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_TRUE(Contains(result.errors, c.inErrors)) << result.errors;
        EXPECT_TRUE(result.output.empty()) << result.output;
    }
    // Opening for reading creates no file, so this stream is good only if a run above made one.
    EXPECT_FALSE(std::ifstream(missing).good());
}

}  // namespace
}  // namespace pwk::test
