// A directory of the fuzz target's own, made unpredictably, removed at exit.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pwk::fuzz {

// Creates a directory on construction, builds paths inside it on request, and deletes it with its
// contents on destruction.
class WorkDir {
public:
    WorkDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/pwk-fuzz-XXXXXX";
        // mkdtemp overwrites the X's in place, so pattern holds the real name only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) abort();
        dir_ = pattern;
    }
    ~WorkDir() {
        // With an error_code, remove_all reports failure without throwing a filesystem_error out
        // of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // A copy's destructor would delete the directory while the other object still used it.
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    std::string File(const char* leaf) const { return dir_ + "/" + leaf; }

private:
    std::string dir_;
};

}  // namespace pwk::fuzz
