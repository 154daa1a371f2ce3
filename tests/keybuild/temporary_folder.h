// Points the temporary folder of this process (TMPDIR on Linux, TMP on
// Windows) at a path for the life of the object, and puts back what was
// there before.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace pwk::test {

class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& path) : saved_(Get()) { Set(path.c_str()); }
    ~TemporaryFolder() { Set(saved_ ? saved_->c_str() : nullptr); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

private:
#ifdef _WIN32
    static std::optional<std::string> Get() {
        char value[MAX_PATH];
        const DWORD length = GetEnvironmentVariableA("TMP", value, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return std::nullopt;
        return std::string(value, length);
    }
    static void Set(const char* path) { SetEnvironmentVariableA("TMP", path); }
#else
    static std::optional<std::string> Get() {
        const char* value = std::getenv("TMPDIR");
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }
    static void Set(const char* path) {
        if (path != nullptr) {
            setenv("TMPDIR", path, 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
#endif

    std::optional<std::string> saved_;
};

}  // namespace pwk::test
