// The INI reader of the profile (profile.h).
#include <cstdint>

#include "platform/profile.h"

namespace pwk::os {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only narrows the view and copies nothing, so the result is valid as long as the caller's text
// is.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i])) return false;
    }
    return true;
}

// The size test keeps a lone quote from counting as its own pair. IniValue trims before calling
// this, so blanks inside the quotes survive.
std::string_view Unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

std::optional<std::string> IniValue(std::string_view text, std::string_view section, std::string_view key) {
    // Only the lines of the first section of that name count: the search
    // ends at the next header after it.
    bool inSection = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without LF has end == npos, and npos + 1 would wrap to 0: nothing would be
        // removed and the loop would never end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = Trimmed(line);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            // A header without ']' is skipped like any other stray line, and the current section
            // goes on.
            if (close == std::string_view::npos) continue;
            if (inSection) return std::nullopt;
            // For "[ab]" close is 3, so the name is the 2 characters from index 1.
            inSection = SameName(Trimmed(line.substr(1, close - 1)), section);
            continue;
        }
        const size_t equals = line.find('=');
        if (!inSection || equals == std::string_view::npos) continue;
        // "key=" yields an empty text, not nullopt, so callers do not use their fallback for it.
        if (SameName(Trimmed(line.substr(0, equals)), key))
            return std::string(Unquoted(Trimmed(line.substr(equals + 1))));
    }
    return std::nullopt;
}

int32_t ProfileIntegerOf(std::string_view value) {
    value = Trimmed(value);
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    uint32_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') break;
        number = number * 10u + static_cast<uint32_t>(c - '0');
    }
    // Negating as unsigned wraps instead of overflowing: "-1" becomes 4294967295, which converts
    // to -1. Likewise "4294967297" has already wrapped to 1 in the loop.
    return static_cast<int32_t>(negative ? 0u - number : number);
}

}  // namespace pwk::os
