// The commands on whole tables: tables, copy, rename, empty and remove.
//
// They declare no record: a table named with record length 0 is taken as the
// file stores it, so they work on any table.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "arguments.h"
#include "blocks/control_blocks.h"
#include "commands.h"
#include "output_file.h"
#include "platform/os.h"
#include "storage/internal_error.h"
#include "storage/pwk_file.h"
#include "table_access.h"
#include "tables/entry_layout.h"

namespace pwk::tool {
namespace {

// Runs one operation on a table that the driver opens itself, asking for the
// owner when the file needs one. Returns the exit code, having reported a
// failure.
int RunOnTable(Session& session, const std::string& name, int32_t operation,
               const std::vector<std::string>& strings) {
    for (;;) {
        UndeclaredTable table(session, name);
        const hv::Result result = table.file.Call(operation, {}, strings);
        if (result.error == 0) return kExitSuccess;
        if (session.AskOwnerAfter(result)) continue;
        session.Report(name, DescribeError(result));
        // Not found or not a Pinewick file: the table cannot be opened.
        const bool unopenable = result.error == ERR_TABLE_NOT_FOUND || result.error == ERR_INVALID_FILE ||
                                result.error == 3 || result.error == ERR_NO_FILE_NAME;
        return unopenable ? kExitUsage : kExitProblem;
    }
}

// The file that a copy or rename writes to: the target's file, or for a whole
// file moved into a folder, the file of the source's name in it.
std::string TargetFile(const std::string& source, const std::string& target, bool wholeFile) {
    std::error_code failed;
    if (wholeFile && std::filesystem::is_directory(target, failed))
        return (std::filesystem::path(target) / std::filesystem::path(FileOfTableName(source)).filename())
            .string();
    return FileOfTableName(target);
}

// The table part of a name in upper case, as the file keeps it; empty for a
// name without one.
std::string TablePart(const std::string& name) {
    const size_t separator = name.rfind("\\!");
    if (separator == std::string::npos) return {};
    std::string table = name.substr(separator + 2);
    for (char& c : table) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return table;
}

// Whether the file holds the table the name names.
bool TableExists(const Session& session, const std::string& name, const std::string& file) {
    const std::string table = TablePart(name);
    if (table.empty() || !FileExists(file)) return false;
    std::vector<std::string> names;
    std::string failure;
    const char* owner = session.Owner().empty() ? nullptr : session.Owner().c_str();
    if (!ReadTableNames(file, owner, &names, &failure)) return false;
    return std::find(names.begin(), names.end(), table) != names.end();
}

int RunTransfer(const Command& command, int32_t operation, const std::vector<std::string>& args) {
    const bool copy = operation == OP_COPY_FILE;
    const Arguments parsed =
        ParseArguments(args, {}, copy ? std::set<std::string>{"replace"} : std::set<std::string>{});
    if (!parsed.problem.empty()) return UsageError(command, parsed.problem.c_str());
    if (parsed.positional.size() != 2) return UsageError(command, "name the source and the target");
    const std::string& source = parsed.positional[0];
    const std::string& target = parsed.positional[1];
    Session session(command.name);
    if (!session.Load()) return kExitUsage;
    const bool wholeFile = source.find("\\!") == std::string::npos && target.find("\\!") == std::string::npos;
    const std::string targetFile = TargetFile(source, target, wholeFile);
    const bool targetFileExisted = FileExists(targetFile);

    // A file, or a table, onto itself under a second name (another spelling,
    // a hard or symbolic link): nothing to do, and a replace would drop what
    // it is about to read.
    if (SameFile(FileOfTableName(source), targetFile) && TablePart(source) == TablePart(target)) {
        session.Report(target, "is the same " + std::string(wholeFile ? "file" : "table") + " as " + source +
                                   "; name another target");
        return kExitUsage;
    }

    ExclusiveHold sourceHold;
    ExclusiveHold targetHold;
    if (copy && wholeFile && targetFileExisted && !parsed.Has("replace")) {
        session.Report(target, "the file exists; --replace replaces it with the copy");
        return kExitProblem;
    }
    if (copy && !wholeFile) {
        if (int exit = HoldForReplacing(session, target, parsed.Has("replace"), false, &targetHold))
            return exit;
    } else if (!wholeFile) {
        // Asked before the hold, which keeps out the reading of the names;
        // the driver refuses the rename all the same should the table appear
        // meanwhile.
        if (!copy && TableExists(session, target, targetFile)) {
            session.Report(target,
                           "the table exists, and a rename replaces no table (remove it first, or copy "
                           "with --replace)");
            return kExitProblem;
        }
        if (int exit = sourceHold.TakeOrReport(session, source)) return exit;
    }

    // A file that the command creates goes again when the command fails or is
    // interrupted: an empty or half-written file would later read as damage.
    if (!targetFileExisted) RemoveOnInterrupt(targetFile);
    int exit = RunOnTable(session, source, operation, {target});
    targetHold.Release();
    sourceHold.Release();
    if (exit != kExitSuccess && !targetFileExisted && FileExists(targetFile)) std::remove(targetFile.c_str());
    ForgetOnInterrupt(targetFile);
    return exit;
}

// A command on one table that it holds exclusively: the arguments read, the
// driver loaded and the table held, then `action` on it. Returns the exit code.
using HeldTableAction = int (*)(Session& session, const std::string& name, ExclusiveHold& hold);
int RunOnHeldTable(const Command& command, const std::vector<std::string>& args, HeldTableAction action) {
    const Arguments parsed = ParseArguments(args, {}, {});
    if (!parsed.problem.empty()) return UsageError(command, parsed.problem.c_str());
    if (parsed.positional.size() != 1) return UsageError(command, "name one table");
    const std::string& name = parsed.positional[0];
    Session session(command.name);
    if (!session.Load()) return kExitUsage;
    ExclusiveHold hold;
    if (int exit = hold.TakeOrReport(session, name)) return exit;
    return action(session, name, hold);
}

int EmptyHeld(Session& session, const std::string& name, ExclusiveHold& hold) {
    hv::Result result = hold.File().Call(OP_EMPTY_TABLE);
    const hv::Result closed = hold.Release();
    if (result.error == 0) result = closed;
    if (result.error == 0) return kExitSuccess;
    session.Report(name, DescribeError(result));
    return kExitProblem;
}

int RunEmpty(const std::vector<std::string>& args) { return RunOnHeldTable(kEmptyCommand, args, EmptyHeld); }

constexpr const char* kCopyHelp =
    "Copies a table, with its records, keys, memos and BLOBs, to another name: another table of the\n"
    "same file, or a table of another file (created when missing). Two file names without tables copy\n"
    "the whole file. The source is only read, so a copy to another file works on a file the user may\n"
    "only read.\n"
    "\n"
    "A target table (or, for a whole file, a target file) that exists is replaced only with --replace;\n"
    "the target's file is then held exclusively for the copy, and refused while another process has\n"
    "it open. A target file that the copy creates is removed again when the copy fails or is\n"
    "interrupted. A target that is the source itself under another name (a link, another spelling)\n"
    "is refused.\n";
constexpr const char* kRenameHelp =
    "Renames a table, inside its file or into another file. A target table that exists is not\n"
    "replaced: the rename fails (error 5). Two file names without tables rename the whole file.\n"
    "The source's file is held exclusively for the rename, and refused while another process has it\n"
    "open. A target file that the rename creates is removed again when the rename fails. A target\n"
    "that is the source itself under another name (a link, another spelling) is refused.\n";
constexpr const char* kEmptyHelp =
    "Removes every record of a table, keeping its definition, keys and memos. The file is held\n"
    "exclusively: refused while another process has it open.\n";
constexpr const char* kRemoveHelp =
    "Removes a table from its file. Removing the last table of a file removes the file. The file is\n"
    "held exclusively: refused while another process has it open.\n";

int RunCopy(const std::vector<std::string>& args) { return RunTransfer(kCopyCommand, OP_COPY_FILE, args); }
int RunRename(const std::vector<std::string>& args) { return RunTransfer(kRenameCommand, OP_RENAME, args); }

// ------------------------------------------------------------------ tables

constexpr const char* kTablesHelp =
    "Lists the names of the tables of a file, one a line, in the order the file keeps them (by name).\n"
    "\n"
    "The driver walks the names for an open table of the file. When the file has no default table\n"
    "(UNNAMED), pwk reads the names from the file itself, read-only and shared. Either way nothing is\n"
    "written, so the file may be one that can only be read, and a file without tables stays as it is.\n";

// Walks the table names of the file on an open table of it; false with the
// driver's answer when it does not take the walk.
bool WalkNames(hv::File& file, std::vector<std::string>* names, hv::Result* failure) {
    std::string after;
    for (;;) {
        const hv::Result answer = file.Call(OP_COMMAND, {}, {"PNM=" + after});
        if (answer.error != 0) {
            *failure = answer;
            return false;
        }
        const std::string name = answer.text.value_or(std::string());
        // The walk ends with an empty answer, or with the rest of an entry
        // that is not a name record (those keys begin with 0xFF).
        if (name.empty() || static_cast<unsigned char>(name[0]) == 0xFF || name == after) return true;
        names->push_back(name);
        after = name;
    }
}

int RemoveHeld(Session& session, const std::string& name, ExclusiveHold& hold) {
    const std::string fileName = FileOfOpenTable(hold.File());
    if (int exit = RunOnTable(session, name, OP_REMOVE, {})) return exit;
    hold.Release();
    // The driver keeps a file whose last table goes while another open (the
    // hold) uses it; the file goes now, as it would have without the hold,
    // unless another process has opened it meanwhile.
    std::vector<std::string> names;
    std::string failure;
    const char* owner = session.Owner().empty() ? nullptr : session.Owner().c_str();
    if (ReadTableNames(fileName, owner, &names, &failure) && names.empty()) os::RemoveFile(fileName.c_str());
    return kExitSuccess;
}

int RunRemove(const std::vector<std::string>& args) {
    return RunOnHeldTable(kRemoveCommand, args, RemoveHeld);
}

int RunTables(const std::vector<std::string>& args) {
    const Arguments parsed = ParseArguments(args, {}, {});
    if (!parsed.problem.empty()) return UsageError(kTablesCommand, parsed.problem.c_str());
    if (parsed.positional.size() != 1) return UsageError(kTablesCommand, "name one file");
    std::string fileName = parsed.positional[0];
    if (fileName.find("\\!") != std::string::npos)
        return UsageError(kTablesCommand, "name a file, not a table");
    Session session("tables");
    if (!session.Load()) return kExitUsage;

    hv::Result opened;
    for (;;) {
        UndeclaredTable standard(session, fileName);
        opened = standard.file.Call(OP_OPEN, {kReadShared});
        if (opened.error == 0) {
            std::vector<std::string> names;
            hv::Result failure;
            if (!WalkNames(standard.file, &names, &failure)) {
                session.Report(fileName, "cannot walk the table names: " + DescribeError(failure));
                return kExitProblem;
            }
            for (const std::string& name : names) printf("%s\n", name.c_str());
            return kExitSuccess;
        }
        if (!session.AskOwnerAfter(opened)) break;
    }
    if (opened.error != ERR_TABLE_NOT_FOUND) {
        session.Report(fileName, "cannot open: " + DescribeError(opened));
        return kExitUsage;
    }
    // Without a default table the driver has no table to walk the names on:
    // they are read from the file's name records instead, in read mode.
    std::string existing = fileName;
    if (!FileExists(existing)) existing += ".PWK";
    if (!FileExists(existing)) {
        session.Report(fileName, "cannot open: no such file");
        return kExitUsage;
    }
    std::vector<std::string> names;
    std::string failure;
    const char* owner = session.Owner().empty() ? nullptr : session.Owner().c_str();
    if (!ReadTableNames(existing, owner, &names, &failure)) {
        session.Report(fileName, "cannot walk the table names: " + failure);
        return kExitProblem;
    }
    for (const std::string& name : names) printf("%s\n", name.c_str());
    return kExitSuccess;
}

}  // namespace

const Command kTablesCommand = {"tables", "tables FILE", "list the tables of a file", kTablesHelp, RunTables};
const Command kCopyCommand = {"copy", "copy SOURCE TARGET [--replace]", "copy a table or a file", kCopyHelp,
                              RunCopy};
const Command kRenameCommand = {"rename", "rename SOURCE TARGET", "rename a table or a file", kRenameHelp,
                                RunRename};
const Command kEmptyCommand = {"empty", "empty FILE\\!TABLE", "remove every record of a table", kEmptyHelp,
                               RunEmpty};
const Command kRemoveCommand = {"remove", "remove FILE\\!TABLE", "remove a table", kRemoveHelp, RunRemove};

}  // namespace pwk::tool
