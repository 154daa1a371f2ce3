// The commands of the pwk tool.
//
// Each command is one entry of the command table in main.cpp: its name, a
// synopsis and a one-line summary for `pwk help`, its full help for
// `pwk help NAME`, and the routine that runs it with the arguments after its
// name. A routine returns the process exit code; every command keeps the same
// convention: 0 success, 1 the command ran and found a problem (for check: the
// file is damaged), 2 bad usage or a file that cannot be opened.
#pragma once

#include <string>
#include <vector>

namespace pwk::tool {

constexpr int kExitSuccess = 0;
constexpr int kExitProblem = 1;
constexpr int kExitUsage = 2;

using CommandRoutine = int (*)(const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* synopsis;  // "check FILE"
    const char* summary;   // one line
    const char* help;      // the full text, without the synopsis
    CommandRoutine run;
    // False for a command that reads files itself rather than through the
    // driver: it has no calls to trace, and refuses --trace.
    bool tracesCalls = true;
};

extern const Command kCheckCommand;
extern const Command kTablesCommand;
extern const Command kDescribeCommand;
extern const Command kCreateCommand;
extern const Command kImportCommand;
extern const Command kExportCommand;
extern const Command kCountCommand;
extern const Command kGetCommand;
extern const Command kCopyCommand;
extern const Command kRenameCommand;
extern const Command kEmptyCommand;
extern const Command kRemoveCommand;
extern const Command kBuildCommand;
extern const Command kStatCommand;
extern const Command kRecoverCommand;

// Prints "usage: pwk SYNOPSIS" and a pointer to the command's help on
// standard error; returns kExitUsage.
int UsageError(const Command& command, const char* problem);

}  // namespace pwk::tool
