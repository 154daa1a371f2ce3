// pwk: the command-line tool for people who keep data in Pinewick files.
//
//   pwk COMMAND ARGUMENTS... [--trace FILE]   (not for check and stat)
//   pwk help [COMMAND]
//   pwk --version
//
// Commands come from the table below; a new command adds its Command record
// (commands.h) and one line here.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "table_access.h"

#ifndef PWK_TOOL_VERSION
// Used only when the build defines no version of its own.
#define PWK_TOOL_VERSION "0.0.0"
#endif

namespace pwk::tool {
namespace {

// The overview lists commands in this order. Names must differ, since the lookup stops at the
// first match.
const Command* const kCommands[] = {
    &kTablesCommand, &kDescribeCommand, &kCreateCommand, &kImportCommand, &kBuildCommand,
    &kExportCommand, &kCountCommand,    &kGetCommand,    &kCopyCommand,   &kRenameCommand,
    &kEmptyCommand,  &kRemoveCommand,   &kCheckCommand,  &kStatCommand,   &kRecoverCommand,
};

// Matches the whole name, case included; abbreviations are not accepted. Returns null when nothing
// matches, which both callers test before use.
const Command* FindCommand(const char* name) {
    for (const Command* command : kCommands) {
        if (std::strcmp(command->name, name) == 0) return command;
    }
    return nullptr;
}

// The caller picks the stream: stdout when help was asked for, stderr when the command is missing,
// so that an error does not mix with piped output.
void PrintOverview(FILE* out) {
    fputs(
        "usage: pwk COMMAND [ARGUMENTS]\n"
        "       pwk help [COMMAND]\n"
        "       pwk --version\n"
        "\n"
        "commands:\n",
        out);
    // Synopses are padded to 20 characters; a longer one is not cut but pushes its summary to the
    // right.
    for (const Command* command : kCommands)
        fprintf(out, "  %-20s %s\n", command->synopsis, command->summary);
    fputs(
        "\n"
        "Every command but check and stat takes --trace FILE: each call it makes to the driver for a\n"
        "table is appended to FILE as one line (time, file, operation, key, result, elapsed time), never\n"
        "any data. FILE may not be a file the command reads or writes, under any name. check and stat\n"
        "read the file themselves, not through the driver, and refuse the option.\n"
        "\n"
        "Exit codes: 0 success, 1 the command found a problem, 2 bad usage or a file that cannot be "
        "opened.\n",
        out);
}

int Help(const std::vector<std::string>& args) {
    if (args.empty()) {
        PrintOverview(stdout);
        return kExitSuccess;
    }
    // Only a single argument is looked up. args is not empty here, so the message below can use
    // args[0].
    const Command* command = args.size() == 1 ? FindCommand(args[0].c_str()) : nullptr;
    if (command == nullptr) {
        fprintf(stderr, "pwk help: no command '%s'; see 'pwk help'\n", args[0].c_str());
        return kExitUsage;
    }
    printf("usage: pwk %s\n\n%s", command->synopsis, command->help);
    return kExitSuccess;
}

// Settles the words that are not commands first, then finds the command, takes the common options
// and checks the trace file, and only then runs the command. Every usage error therefore returns
// before the command has started. The result is the process's exit code.
int Main(int argc, char** argv) {
    if (argc < 2) {
        PrintOverview(stderr);
        return kExitUsage;
    }
    const char* name = argv[1];
    // argc is at least 2 here, so argv + 2 is at most the end of the array, and a lone command
    // gives an empty list.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (std::strcmp(name, "--version") == 0) {
        if (!args.empty()) {
            fputs("usage: pwk --version\n", stderr);
            return kExitUsage;
        }
        printf("pwk %s\n", PWK_TOOL_VERSION);
        return kExitSuccess;
    }
    if (std::strcmp(name, "help") == 0 || std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
        return Help(args);
    }
    const Command* command = FindCommand(name);
    if (command == nullptr) {
        fprintf(stderr, "pwk: no command '%s'; see 'pwk help'\n", name);
        return kExitUsage;
    }
    // Handled before the options are parsed, so 'pwk get --help' prints the same as 'pwk help
    // get'. With further arguments beside it, --help goes on to the option parsing and the
    // command.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return Help({command->name});
    std::string trace;
    std::string problem;
    if (!TakeCommonOptions(&args, &trace, &problem)) return UsageError(*command, problem.c_str());
    if (!trace.empty()) {
        // Refused with an error, not ignored, so that nobody waits for a trace that would stay
        // empty.
        if (!command->tracesCalls) {
            return UsageError(*command,
                              "option --trace: this command reads the file itself, not through the driver, "
                              "so it has no calls to trace");
        }
        // An empty text means no conflict. The check needs the command's remaining arguments and
        // must come before SetTraceFile and the run.
        problem = TraceFileConflict(trace, args);
        if (!problem.empty()) return UsageError(*command, problem.c_str());
    }
    // Also called without --trace, then with an empty name.
    SetTraceFile(trace);
    return command->run(args);
}

}  // namespace

// Returns the exit code as well as printing, so a caller can report and leave in one return
// statement. The problem text is printed through %s, so percent signs in it are harmless.
int UsageError(const Command& command, const char* problem) {
    fprintf(stderr, "pwk %s: %s\nusage: pwk %s\nsee 'pwk help %s'\n", command.name, problem, command.synopsis,
            command.name);
    return kExitUsage;
}

}  // namespace pwk::tool

int main(int argc, char** argv) { return pwk::tool::Main(argc, argv); }
