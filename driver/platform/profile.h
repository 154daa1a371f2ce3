// The user's profile: per-program sections of named settings, read as the
// Windows kernel's GetProfileIntA and GetProfileStringA read them.
//
// win32 calls those two functions on the user's profile as Windows keeps it.
// Linux has no such profile: there it is an INI file, the one that the
// environment variable PINEWICK_PROFILE names, or $HOME/.pinewick.ini when
// the variable is not set. A variable set to the empty text reads no profile
// (every setting takes its default). A missing or unreadable file is a profile
// without settings, never an error.
//
// The INI reader follows what Windows does with such files:
//   - lines end at LF (a CR before it is dropped); blanks around section
//     names, keys and values are ignored;
//   - "[name]" starts a section; "key=value" is a setting (the key ends at the
//     first '='); lines starting with ';' and every other line are ignored;
//   - sections and keys compare without regard to ASCII letter case; when a
//     section or a key appears twice, the first one counts;
//   - a value enclosed in a pair of double or single quotes loses the pair.
// Only the first kProfileReadLimit bytes of a file are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pwk::os {

inline constexpr char kProfileVariable[] = "PINEWICK_PROFILE";
inline constexpr char kProfileDefaultName[] = ".pinewick.ini";  // in $HOME
inline constexpr size_t kProfileReadLimit = size_t{1} << 20;

// GetProfileIntA: the setting as an integer, fallback when it is missing.
int32_t ProfileInt(const char* section, const char* key, int32_t fallback);
// GetProfileStringA: the setting's whole text (never cut to a buffer),
// fallback when it is missing. An empty setting gives the empty text.
std::string ProfileString(const char* section, const char* key, const char* fallback);

// The INI reader behind the Linux profile (on both builds, for its tests):
// the value of key in section of an INI text, nothing when it has none.
std::optional<std::string> IniValue(std::string_view text, std::string_view section, std::string_view key);
// An integer setting's value: blanks, an optional sign, then decimal digits
// up to the first other character, taken modulo 2^32; 0 when no digit comes.
int32_t ProfileIntegerOf(std::string_view value);

}  // namespace pwk::os
