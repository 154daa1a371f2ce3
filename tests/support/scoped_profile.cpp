/*
 * Puts a test's settings into the profile when a ScopedProfile is built and takes them away when
 * it is destroyed. On Windows this goes through the profile API; elsewhere an INI file is written
 * and an environment variable is pointed at it.
 */
#include "support/scoped_profile.h"

#include <cstdlib>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace pwk::test {

void ScopedProfile::WriteText(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

#if defined(_WIN32)
ScopedProfile::ScopedProfile(const Settings& settings, const std::string& section) : section_(section) {
    // A null key deletes the whole section, so nothing left from before mixes with the new
    // settings.
    WriteProfileStringA(section_.c_str(), nullptr, nullptr);
    for (const auto& [key, value] : settings)
        WriteProfileStringA(section_.c_str(), key.c_str(), value.c_str());
}

ScopedProfile::~ScopedProfile() { WriteProfileStringA(section_.c_str(), nullptr, nullptr); }
#else
constexpr char kVariable[] = "PINEWICK_PROFILE";

ScopedProfile::ScopedProfile(const Settings& settings, const std::string& section) : section_(section) {
    // previous_ stays unset when the variable did not exist, so the destructor can tell that from
    // an empty value and remove the variable.
    if (const char* previous = std::getenv(kVariable)) previous_ = previous;
    std::string text = "; written by a test\n[" + section_ + "]\n";
    for (const auto& [key, value] : settings) text += key + "=" + value + "\n";
    const std::string name = dir_.File("profile.ini");
    // Without settings the file is empty, but the variable still names it.
    WriteText(name, settings.empty() ? "" : text);
    setenv(kVariable, name.c_str(), 1);
}

ScopedProfile::~ScopedProfile() {
    if (previous_) {
        setenv(kVariable, previous_->c_str(), 1);
    } else {
        unsetenv(kVariable);
    }
}
#endif

}  // namespace pwk::test
