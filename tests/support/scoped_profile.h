// The user's profile section "QVPINEWICK" as a test sets it, for as long as
// the ScopedProfile lives. On Linux the profile is an INI file in a directory
// of the test's own, named through PINEWICK_PROFILE (restored afterwards); on
// Windows it is the user's profile itself, whose section the test writes and
// removes again (keep its life short: other programs read that profile too).
//
//   pwk::test::ScopedProfile profile({{"Profile", "1"}, {"TraceFile", name}});
//
// A ScopedProfile with no settings is a profile without the section.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace pwk::test {

class ScopedProfile {
public:
    using Settings = std::vector<std::pair<std::string, std::string>>;
    explicit ScopedProfile(const Settings& settings, const std::string& section = "QVPINEWICK");
    ~ScopedProfile();
    ScopedProfile(const ScopedProfile&) = delete;
    ScopedProfile& operator=(const ScopedProfile&) = delete;

    // Linux only: the profile as a whole INI text, written as given.
    static void WriteText(const std::string& name, const std::string& text);

private:
    std::string section_;
#if !defined(_WIN32)
    TempDir dir_;
    std::optional<std::string> previous_;
#endif
};

}  // namespace pwk::test
