/*
 * Creates a uniquely named directory in the constructor, hands out file names inside it, and
 * deletes the whole tree in the destructor. A constructor that cannot create the directory throws,
 * so a TempDir that exists has a valid path_.
 */
#include "support/temp_dir.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include <cstdio>
#include <random>
#else
#include <cstdlib>
#include <vector>
#endif

namespace pwk::test {

#if defined(_WIN32)
constexpr char kSeparator = '\\';

// CreateDirectoryA fails on a name that exists, so a directory it creates is
// this test's alone; the random part only keeps retries rare.
TempDir::TempDir() {
    char base[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof base, base);
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("no temporary directory");
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char leaf[64];
        snprintf(leaf, sizeof leaf, "pwk-%lx-%08x", static_cast<unsigned long>(GetCurrentProcessId()),
                 static_cast<unsigned>(random()));
        // GetTempPathA returns a path that ends in a backslash, so no separator is added here.
        const std::string candidate = std::string(base) + leaf;
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
        // Another name helps only when this one was taken; any other error would come back on each
        // attempt.
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("cannot create a temporary directory");
}
#else
constexpr char kSeparator = '/';

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made at the root.
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/pwk-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy.
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = name.data();
}
#endif

TempDir::~TempDir() {
    // The error code overload reports a failure without throwing, which must not happen in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path_), ignored);
}

std::string TempDir::File(const std::string& leaf) const { return path_ + kSeparator + leaf; }

}  // namespace pwk::test
