// The profile on Linux (profile.h): an INI file named by PINEWICK_PROFILE, by
// default $HOME/.pinewick.ini, read afresh at every call (a profile is read
// once per declared file, and a user's edit takes effect at the next one).
#include "platform/profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace pwk::os {
namespace {

std::string ProfileFileName() {
    if (const char* named = std::getenv(kProfileVariable)) return named;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return {};
    return std::string(home) + "/" + kProfileDefaultName;
}

// The file's text, at most kProfileReadLimit bytes; empty when there is none.
std::string ProfileText() {
    const std::string name = ProfileFileName();
    if (name.empty()) return {};
    const int descriptor = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    std::string text;
    char chunk[4096];
    while (text.size() < kProfileReadLimit) {
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    ::close(descriptor);
    if (text.size() > kProfileReadLimit) text.resize(kProfileReadLimit);
    return text;
}

std::optional<std::string> Setting(const char* section, const char* key) {
    if (section == nullptr || key == nullptr) return std::nullopt;
    return IniValue(ProfileText(), section, key);
}

}  // namespace

int32_t ProfileInt(const char* section, const char* key, int32_t fallback) {
    const std::optional<std::string> value = Setting(section, key);
    return value ? ProfileIntegerOf(*value) : fallback;
}

std::string ProfileString(const char* section, const char* key, const char* fallback) {
    std::optional<std::string> value = Setting(section, key);
    if (value) return std::move(*value);
    return fallback != nullptr ? fallback : "";
}

}  // namespace pwk::os
