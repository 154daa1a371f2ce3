// Running the built pwk program from the tool's tests.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace pwk::test {

// pwk with the arguments, with PWK_OWNER removed from its environment unless
// the test sets it.
inline ProgramResult RunPwk(const std::vector<std::string>& args,
                            const std::vector<std::string>& environment = {}, int timeLimitSeconds = 0) {
    std::vector<std::string> changes = {"PWK_OWNER"};
    changes.insert(changes.end(), environment.begin(), environment.end());
    return RunProgram(ProgramBesideThis("pwk"), args, changes, timeLimitSeconds);
}

// Replaces `to` with a copy of `from` (std::filesystem's overwriting copy
// fails on the mingw runtime).
inline void CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace pwk::test
