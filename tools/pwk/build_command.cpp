// pwk build: makes the entries of a table's keys from its records.
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "blocks/control_blocks.h"
#include "commands.h"
#include "key_state.h"
#include "table_access.h"

namespace pwk::tool {
namespace {

constexpr const char* kBuildHelp =
    "Builds the entries of a table's keys from its records by one sort. Without --key it builds every\n"
    "key that is kept up to date (not the indexes); --key NAME builds that one key or index. A key\n"
    "is pending when records were added without their entries (pwk import --append), when it is an\n"
    "index that records were added to, or when an earlier build stopped; a build takes it up from\n"
    "the first record it is pending from, and a key that is complete is left as it is. --full builds\n"
    "from the first record whatever the key's state.\n"
    "\n"
    "The table is opened for writing and others may not write to it while the build runs. Each key\n"
    "built is printed with its entries; an index that stays pending is named. A unique key whose\n"
    "records have duplicate values keeps the first record of each value and stays pending from the\n"
    "first record left without an entry, which is named; the build then exits 1.\n";

// Opened read-write, denying others to write: a build is the table's only
// writer, so the records it sorts are those it ends with.
constexpr intptr_t kBuildMode = 0x22;

std::string Entries(uint32_t count) { return std::to_string(count) + (count == 1 ? " entry" : " entries"); }

bool IsIndex(const KeyLayout& key) { return (key.flags & (KEY_INDEX | KEY_DYNAMIC_INDEX)) != 0; }

int RunBuild(const std::vector<std::string>& args) {
    const Arguments parsed = ParseArguments(args, {"key"}, {"full"});
    if (!parsed.problem.empty()) return UsageError(kBuildCommand, parsed.problem.c_str());
    if (parsed.positional.size() != 1) return UsageError(kBuildCommand, "name one table");
    const std::string& name = parsed.positional[0];
    Session session("build");
    if (!session.Load()) return kExitUsage;
    Table table;
    if (int exit = table.Open(session, name, kBuildMode)) return exit;
    const TableLayout& layout = table.Layout();
    hv::File& file = table.File();

    int only = -1;
    if (parsed.Has("key")) {
        only = table.FindKey(parsed.Value("key"));
        if (only < 0) {
            session.Report(name, "no key named '" + parsed.Value("key") + "'; its keys: " + KeyList(layout));
            return kExitUsage;
        }
        if (layout.keys[only].components.empty()) {
            session.Report(name, "key " + layout.keys[only].name +
                                     " is a dynamic index: it takes its order when a program builds it");
            return kExitUsage;
        }
    }
    if (parsed.Has("full")) {
        const hv::Result option = file.Call(OP_COMMAND, {}, {"FULLBUILD=ON"});
        if (option.error != 0) {
            session.Report(name, "cannot ask for a full build: " + DescribeError(option));
            return kExitProblem;
        }
    }
    const hv::Result built = only >= 0 ? file.CallKey(OP_BUILD_ONE_KEY, only) : file.Call(OP_BUILD_ALL_KEYS);

    std::vector<uint32_t> pendingFrom;
    std::string problem;
    const bool stateRead = ReadPendingFrom(table, session.Owner(), &pendingFrom, &problem);
    if (built.error != 0) {
        std::string text = DescribeError(built);
        // The key that failed is the one asked for, or the first key kept up
        // to date that is still pending: the build goes through them in order
        // and stops at the first that fails.
        int failed = only;
        for (size_t k = 0; failed < 0 && stateRead && k < layout.keys.size(); ++k) {
            if (!IsIndex(layout.keys[k]) && pendingFrom[k] != 0) failed = static_cast<int>(k);
        }
        if (failed >= 0) {
            text = "key " + layout.keys[failed].name + ": " + text;
            if (built.error == ERR_DUPLICATE_KEY && stateRead && pendingFrom[failed] != 0)
                text +=
                    "; the key is unique and records have equal values: it keeps the first record of "
                    "each value and is pending from record " +
                    std::to_string(pendingFrom[failed]);
        }
        session.Report(name, text);
        return kExitProblem;
    }
    for (size_t k = 0; k < layout.keys.size(); ++k) {
        const KeyLayout& key = layout.keys[k];
        if (only >= 0 ? static_cast<int>(k) != only : IsIndex(key)) continue;
        const hv::Result entries = file.CallKey(OP_COUNT_KEY_ENTRIES, static_cast<int>(k));
        if (entries.error != 0) {
            session.Report(name, "key " + key.name + ": cannot count its entries: " + DescribeError(entries));
            return kExitProblem;
        }
        printf("%s: built, %s\n", key.name.c_str(), Entries(static_cast<uint32_t>(entries.value)).c_str());
    }
    if (!stateRead) {
        session.Report(name, problem);
        return kExitProblem;
    }
    for (size_t k = 0; k < layout.keys.size(); ++k) {
        const KeyLayout& key = layout.keys[k];
        if (pendingFrom[k] == 0 || static_cast<int>(k) == only || key.components.empty()) continue;
        printf("%s: pending from record %u; build it with --key %s\n", key.name.c_str(), pendingFrom[k],
               key.name.c_str());
    }
    return kExitSuccess;
}

}  // namespace

const Command kBuildCommand = {"build", "build FILE\\!TABLE [--key NAME] [--full]",
                               "build a table's keys from its records", kBuildHelp, RunBuild};

}  // namespace pwk::tool
