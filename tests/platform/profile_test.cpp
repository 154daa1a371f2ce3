// The user's profile: the INI reader behind it on Linux, the integer reading
// of a setting, and the two profile reads on the platform's own profile.
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/scoped_profile.h"
#include "support/temp_dir.h"

namespace pwk::os {
namespace {

TEST(ProfileText, ValuesOfAnIniText) {
    const std::string text =
        "Profile=9\n"  // before any section: no section's
        "[Other]\r\n"
        "Profile=8\r\n"
        "[ qvPinewick ]\r\n"                 // names compare without regard to case
        "; Profile=7\n"                      // a comment
        "  profile =  1  \n"                 // blanks around the key and value
        "Profile=2\n"                        // a second key: the first counts
        "TraceFile=\"C:\\logs\\a b.log\"\n"  // quotes removed
        "Single='x'\n"
        "Half=\"x\n"  // a quote without its pair stays
        "Empty=\n"
        "Equals=a=b\n"  // the key ends at the first '='
        "no equals sign here\n"
        "[broken\n"  // no header: ignored
        "Broken=1\n"
        "[QVPINEWICK]\n"  // the section again: not read
        "Later=1\n";
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"QVPINEWICK", "Profile", "1"},
        {"QVPINEWICK", "PROFILE", "1"},
        {"QVPINEWICK", "TraceFile", "C:\\logs\\a b.log"},
        {"QVPINEWICK", "Single", "x"},
        {"QVPINEWICK", "Half", "\"x"},
        {"QVPINEWICK", "Empty", ""},
        {"QVPINEWICK", "Equals", "a=b"},
        {"QVPINEWICK", "Broken", "1"},
        {"QVPINEWICK", "Later", std::nullopt},
        {"QVPINEWICK", "Missing", std::nullopt},
        {"Other", "Profile", "8"},
        {"Nowhere", "Profile", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IniValue(text, c.section, c.key), c.value) << c.section << " " << c.key;
    }
    EXPECT_EQ(IniValue("", "QVPINEWICK", "Profile"), std::nullopt);
    // Every letter of a name counts, a to z in either case.
    EXPECT_EQ(IniValue("[Zeta]\nKaz=1\n", "zETA", "kAZ"), "1");
    EXPECT_EQ(IniValue("[S]\nAB=1\n", "S", "XB"), std::nullopt);
    EXPECT_EQ(IniValue("[S]\nAB=1\n", "S", "AX"), std::nullopt);
    EXPECT_EQ(IniValue("[QVPINEWICK]\nProfile=5", "QVPINEWICK", "Profile"), "5");  // no final line end
    EXPECT_EQ(IniValue(std::string("[S]\nK=a\0b\n", 10), "S", "K"), std::string("a\0b", 3));
}

TEST(ProfileText, IntegersOfSettings) {
    struct Case {
        const char* value;
        int32_t number;
    };
    const Case cases[] = {
        {"1", 1}, {"  42  ", 42}, {"+7", 7},   {"-1", -1},        {"3x", 3},  {"x3", 0},
        {"", 0},  {"256", 256},   {"0x10", 0}, {"4294967297", 1}, {"- 1", 0}, {"2147483648", INT32_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(ProfileIntegerOf(c.value), c.number) << c.value;
}

// The platform's own profile: on Linux the file PINEWICK_PROFILE names, on
// Windows the user's profile.
TEST(Profile, ReadsTheUsersSettings) {
    {
        test::ScopedProfile profile({{"Profile", "257"}, {"TraceFile", "trace one.log"}, {"Empty", ""}},
                                    "PWKPROFILETEST");
        EXPECT_EQ(ProfileInt("PWKPROFILETEST", "Profile", 5), 257);
        EXPECT_EQ(ProfileInt("PWKPROFILETEST", "Missing", 5), 5);
        EXPECT_EQ(ProfileInt("PWKPROFILETEST", "TraceFile", 5), 0);
        EXPECT_EQ(ProfileString("PWKPROFILETEST", "TraceFile", "dflt"), "trace one.log");
        EXPECT_EQ(ProfileString("PWKPROFILETEST", "Empty", "dflt"), "");
        EXPECT_EQ(ProfileString("PWKPROFILETEST", "Missing", "dflt"), "dflt");
        EXPECT_EQ(ProfileString("PWKPROFILEOTHER", "Profile", "dflt"), "dflt");
    }
    // A value longer than any first buffer comes back whole.
    const std::string longValue(3000, 'v');
    test::ScopedProfile profile({{"Long", longValue}}, "PWKPROFILETEST");
    EXPECT_EQ(ProfileString("PWKPROFILETEST", "Long", ""), longValue);
}

#if !defined(_WIN32)
// Where the Linux profile is: the variable's file, else $HOME/.pinewick.ini;
// an empty variable, a missing file and a folder read as no settings.
TEST(Profile, LinuxProfileFile) {
    test::TempDir home;
    test::ScopedProfile::WriteText(home.File(".pinewick.ini"), "[S]\nK=home\n");
    test::TempDir other;
    test::ScopedProfile::WriteText(other.File("named.ini"), "[S]\nK=named\n");
    const char* savedHome = std::getenv("HOME");
    const std::string oldHome = savedHome != nullptr ? savedHome : "";
    test::ScopedProfile restoreVariable({});  // brings back PINEWICK_PROFILE at the end
    setenv("HOME", home.path().c_str(), 1);

    struct Case {
        const char* variable;  // null: not set
        std::string file;
        const char* value;
    };
    const Case cases[] = {
        {nullptr, "", "home"},         {"set", other.File("named.ini"), "named"},
        {"set", "", "none"},           {"set", other.File("missing.ini"), "none"},
        {"set", other.path(), "none"},
    };
    for (const Case& c : cases) {
        if (c.variable == nullptr) {
            unsetenv(kProfileVariable);
        } else {
            setenv(kProfileVariable, c.file.c_str(), 1);
        }
        EXPECT_EQ(ProfileString("S", "K", "none"), c.value) << c.file;
    }
    unsetenv("HOME");
    unsetenv(kProfileVariable);
    EXPECT_EQ(ProfileString("S", "K", "none"), "none");  // no home: no profile
    setenv("HOME", oldHome.c_str(), 1);
}
#endif

}  // namespace
}  // namespace pwk::os
