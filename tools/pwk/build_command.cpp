// pwk build: makes the entries of a table's keys from its records, as a
// deferred build that reports its progress and stops on Ctrl-C.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "blocks/control_blocks.h"
#include "commands.h"
#include "key_state.h"
#include "output_file.h"
#include "table_access.h"
#include "terminal.h"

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
    "first record left without an entry, which is named; the build then exits 1.\n"
    "\n"
    "On a terminal a progress bar on standard error shows the records read, their rate and the time\n"
    "left; otherwise a plain line is printed there now and then. Ctrl-C stops the build where it is: the\n"
    "key being built keeps the entries it had and stays pending, the build exits 1 saying so, and the\n"
    "next pwk build takes it up again.\n";

// Opened read-write, denying others to write: a build is the table's only
// writer, so the records it sorts are those it ends with.
constexpr intptr_t kBuildMode = 0x22;

std::string Entries(uint32_t count) { return std::to_string(count) + (count == 1 ? " entry" : " entries"); }

bool IsIndex(const KeyLayout& key) { return (key.flags & (KEY_INDEX | KEY_DYNAMIC_INDEX)) != 0; }

// The progress of a build on standard error: a bar redrawn in place on a
// terminal, else a line at the first report and at every tenth of the way.
// The total is an estimate (every record once for each key to build; a key
// taken up from a later record reads fewer), so the shown count stops at it.
class ProgressDisplay {
public:
    explicit ProgressDisplay(uint64_t total)
        : total_(total), terminal_(ErrorIsTerminal()), start_(std::chrono::steady_clock::now()) {}
    void Show(uint64_t done) {
        if (total_ == 0) return;
        if (done > total_) done = total_;
        const int percent = static_cast<int>(done * 100 / total_);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        std::string left = "?";
        if (rate > 0) left = Duration(static_cast<double>(total_ - done) / rate);
        if (terminal_) {
            const int filled = percent * 30 / 100;
            fprintf(stderr, "\r[%s%s] %3d%%  %llu of %llu records  %.0f/s  %s left ",
                    std::string(filled, '#').c_str(), std::string(30 - filled, ' ').c_str(), percent,
                    static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), rate,
                    left.c_str());
            drawn_ = true;
        } else if (percent / 10 != lastTenth_) {
            lastTenth_ = percent / 10;
            fprintf(stderr, "build: %llu of %llu records read (%d%%), %.0f records/s, %s left\n",
                    static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), percent,
                    rate, left.c_str());
        }
        fflush(stderr);
    }
    // Ends the bar's line, so that what follows starts on a line of its own;
    // a build that ended complete shows its whole way first.
    void Finish(bool complete) {
        if (complete && (drawn_ || lastTenth_ >= 0)) Show(total_);
        if (drawn_) fputc('\n', stderr);
        drawn_ = false;
    }

private:
    static std::string Duration(double seconds) {
        const auto whole = static_cast<unsigned long long>(seconds + 0.5);
        char text[32];
        snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
        return text;
    }
    uint64_t total_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_;
    bool drawn_ = false;
    int lastTenth_ = -1;
};

// Runs the build (key `only`, or with -1 every key kept up to date) as a
// deferred build through the program's message loop, showing its progress; Ctrl-C cancels it at its next
// progress event (93). The end events are never answered with a cancel: by then the key is built, and a
// cancel would only report it as not.
hv::Result RunDeferredBuild(hv::File& file, int only, uint64_t total) {
    ProgressDisplay display(total);
    hv::MessageLoop loop([&](const hv::BuildEvent& e) {
        if (e.end) return true;
        display.Show(static_cast<uint64_t>(e.progressEvents) * hv::kRecordsPerProgressEvent);
        return !Interrupted();
    });
    loop.Watch(file);
    hv::Result armed = hv::ArmDeferredBuild(file);
    if (armed.error != 0) return armed;
    const hv::Result asked = only >= 0 ? file.CallKey(OP_BUILD_ONE_KEY, only) : file.Call(OP_BUILD_ALL_KEYS);
    if (asked.error != 0) {
        hv::DisarmDeferredBuild(file);
        return asked;
    }
    hv::Result built = loop.Run();
    display.Finish(built.error == 0);
    return built;
}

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
    // The estimate of the records to read: each key to build reads the table
    // once (from its pending record on).
    std::vector<uint32_t> pendingFrom;
    std::string problem;
    uint64_t total = 0;
    if (ReadPendingFrom(table, session.Owner(), &pendingFrom, &problem)) {
        const auto records = static_cast<uint64_t>(file.Call(OP_COUNT_RECORDS).value);
        for (size_t k = 0; k < layout.keys.size(); ++k) {
            const bool asked = only >= 0 ? static_cast<int>(k) == only : !IsIndex(layout.keys[k]);
            if (asked && (pendingFrom[k] != 0 || parsed.Has("full"))) total += records;
        }
    }
    InstallInterruptHandler();
    const hv::Result built = RunDeferredBuild(file, only, total);

    const bool stateRead = ReadPendingFrom(table, session.Owner(), &pendingFrom, &problem);
    if (built.error == ERR_CANCELLED && Interrupted()) {
        std::string pending;
        for (size_t k = 0; stateRead && k < layout.keys.size(); ++k) {
            const bool asked = only >= 0 ? static_cast<int>(k) == only : !IsIndex(layout.keys[k]);
            if (!asked || pendingFrom[k] == 0) continue;
            pending += (pending.empty() ? "" : ", ") + layout.keys[k].name + " pending from record " +
                       std::to_string(pendingFrom[k]);
        }
        session.Report(name, "interrupted: the build stopped; " +
                                 (pending.empty() ? std::string("the keys it had not built stay pending")
                                                  : "left " + pending) +
                                 ", with the entries they had. The next pwk build takes it up from there.");
        return kExitProblem;
    }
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
        // A sort that cannot make its temporary files ends with a bare "not
        // found" or "access denied"; the folder is tried to name the cause.
        const std::string folder = SortFolder();
        const std::string unwritable = built.error == ERR_DUPLICATE_KEY ? "" : CannotCreateIn(folder);
        if (!unwritable.empty())
            text += "; the sort keeps its temporary files in " + folder + ", where no file can be made (" +
                    unwritable + "): name a folder that can be written in " + kSortFolderVariable;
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
