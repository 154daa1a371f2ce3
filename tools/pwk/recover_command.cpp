// pwk recover FILE OUT: the salvage of a damaged file (file_salvage.h) into a
// new file, its report and its exit code.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "file_check.h"
#include "file_salvage.h"
#include "output_file.h"
#include "table_access.h"
#include "terminal.h"

namespace pwk::tool {
namespace {

// The exit codes listed here are a promise to scripts: whoever changes a return in RunRecover must
// keep this text in step.
constexpr const char* kRecoverHelp =
    "Salvages every record that can still be read from a damaged Pinewick file into a new file OUT,\n"
    "and reports what could not be read.\n"
    "\n"
    "FILE is only read, never written. Its pages are read one by one rather than through its tree, so\n"
    "a damaged page loses only the records it held: every block of the file's regions, or, when the\n"
    "file's header cannot be used, every place in the file where a page begins. OUT receives the\n"
    "tables whose definitions could be read, with their records, memos and BLOBs and the same record\n"
    "numbers; every key is built anew from the records, and the tables' counts are counted anew.\n"
    "\n"
    "Not kept, and reported: a table whose definition cannot be read (its records cannot be\n"
    "interpreted), a record whose image is not the table's record length, a memo or BLOB of which a\n"
    "part is missing, a record whose value of a unique key another record already holds, and an entry\n"
    "longer than a page holds (a damaged length made it). A table whose name was lost is named\n"
    "RECOVERED_ followed by its table number. For each table the report gives the records recovered\n"
    "and, where the file still says it, how many the table had.\n"
    "\n"
    "OUT must not exist, unless --replace is given, and is never FILE itself (under any name). It is\n"
    "written under a temporary name in its folder and renamed only when it is complete and 'pwk check'\n"
    "finds it sound, so a recover that fails or is interrupted leaves nothing behind.\n"
    "\n"
    "An enciphered file needs its owner, from PWK_OWNER or asked for on the terminal; OUT is\n"
    "enciphered with the same owner.\n"
    "\n"
    "Exit codes:\n"
    "  0  OUT holds everything FILE held: nothing was lost\n"
    "  1  OUT was written, but some of FILE could not be read (the report says what); or OUT exists\n"
    "     and --replace was not given; or nothing could be salvaged (no OUT is written)\n"
    "  2  bad usage, or FILE cannot be read at all\n";

// Prints one table's part of the report. The problems come last and for lost tables too, since
// they may say why nothing was recovered.
void PrintTable(const SalvagedTable& table) {
    if (table.lost) {
        printf("table %s: lost, %llu records not recovered\n", table.name.c_str(),
               static_cast<unsigned long long>(table.recordsDropped));
    } else {
        std::string had;
        // Whether the count is known is asked first, because table.count means nothing otherwise.
        // With a known count of 120 and 118 records the line ends in "118 records recovered of the
        // 120 it had"; with 120 of each it says ", all it had".
        if (!table.countKnown) {
            had = "; how many it had could not be read";
        } else if (table.count == table.records) {
            had = ", all it had";
        } else {
            had = Format(" of the %u it had", table.count);
        }
        printf("table %s: %llu records recovered%s\n", table.name.c_str(),
               static_cast<unsigned long long>(table.records), had.c_str());
        if (table.renamed) printf("  its name was lost: named %s\n", table.name.c_str());
        if (table.recordsDropped != 0)
            printf("  %llu records dropped\n", static_cast<unsigned long long>(table.recordsDropped));
        if (table.memosDropped != 0)
            printf("  %llu memos dropped\n", static_cast<unsigned long long>(table.memosDropped));
    }
    for (const std::string& problem : table.problems) printf("  %s\n", problem.c_str());
}

// Goes to standard output, while refusals and failures go to standard error, so the report can be
// redirected on its own.
void PrintReport(const std::string& from, const std::string& out, const SalvageReport& report) {
    printf("recovered %s into %s\n", from.c_str(), out.c_str());
    printf(
        "pages: %llu read, %llu could not be read%s\n", static_cast<unsigned long long>(report.pagesRead),
        static_cast<unsigned long long>(report.pagesLost),
        report.regionsUsed ? "" : " (the header could not be used: the whole file was searched for pages)");
    for (const std::string& problem : report.pageProblems) printf("  %s\n", problem.c_str());
    // The list of page problems may be shorter than the number of lost pages, and the rest is
    // given as a figure: 130 lost and 100 listed prints "30 more pages not listed". The comparison
    // comes before the subtraction because an unsigned difference would wrap round instead of
    // going below zero.
    if (report.pagesLost > report.pageProblems.size()) {
        printf("  %llu more pages not listed\n",
               static_cast<unsigned long long>(report.pagesLost - report.pageProblems.size()));
    }
    if (report.entriesTooLong != 0) {
        printf("entries not recovered: %llu, longer than a page holds (damaged)\n",
               static_cast<unsigned long long>(report.entriesTooLong));
        for (const std::string& problem : report.entryProblems) printf("  %s\n", problem.c_str());
        if (report.entriesTooLong > report.entryProblems.size()) {
            printf("  %llu more entries not listed\n",
                   static_cast<unsigned long long>(report.entriesTooLong - report.entryProblems.size()));
        }
    }
    for (const SalvagedTable& table : report.tables) PrintTable(table);
    // These tables have a name but no entries, so they have no SalvagedTable with figures to print
    // and are listed apart.
    for (const std::string& name : report.tablesWithoutEntries)
        printf("table %s: lost, nothing of it could be read but its name\n", name.c_str());
    if (report.entriesSkipped != 0) {
        printf("entries skipped: %llu (of no known kind, or found twice)\n",
               static_cast<unsigned long long>(report.entriesSkipped));
    }
}

int RunRecover(const std::vector<std::string>& args) {
    const Arguments parsed = ParseArguments(args, {}, {"replace"});
    if (!parsed.problem.empty()) return UsageError(kRecoverCommand, parsed.problem.c_str());
    if (parsed.positional.size() != 2)
        return UsageError(kRecoverCommand, "name the damaged file and the file to write");
    const std::string& from = parsed.positional[0];
    const std::string& out = parsed.positional[1];
    std::error_code failed;
    // The overload with an error code does not throw, which matters because this stands outside
    // the try block. A path that does not exist yet simply gives false.
    if (std::filesystem::is_directory(out, failed)) {
        fprintf(stderr, "pwk recover: %s: is a folder; name the file to write\n", out.c_str());
        return kExitUsage;
    }
    try {
        const FileProbe probe = ProbeFile(from);
        if (!probe.opened) {
            fprintf(stderr, "pwk recover: %s: %s\n", from.c_str(), probe.failure.c_str());
            return kExitUsage;
        }
        // Asked before the test for an existing file, so that --replace cannot let the damaged
        // file be overwritten by its own salvage.
        if (SameFile(from, out)) {
            fprintf(stderr, "pwk recover: %s: is the file being recovered; name a new file\n", out.c_str());
            return kExitUsage;
        }
        // Exit code 1 and not 2: the command line is in order, and only the state of the folder
        // stands in the way.
        if (FileExists(out) && !parsed.Has("replace")) {
            fprintf(stderr, "pwk recover: %s: exists; give --replace to replace it\n", out.c_str());
            return kExitProblem;
        }
        std::string owner;
        // The environment goes first, so scripts are not held up by a question. A variable that is
        // set but empty also skips the question and counts as no owner.
        if (const char* fromEnvironment = std::getenv("PWK_OWNER")) {
            owner = fromEnvironment;
        } else if (!probe.plainSignature && probe.length >= 512 && InputIsTerminal()) {
            // Asked only when the file lacks the plain signature, is at least 512 bytes long and
            // someone is at the terminal; in a pipe the salvage goes on without an owner.
            ReadSecret("Owner of the file: ", &owner);
        }
        // Points into the string's own buffer, so owner must be neither changed nor wiped until
        // the last call that takes password has returned. Null tells the salvage and the check
        // that no owner was given.
        const char* password = owner.empty() ? nullptr : owner.c_str();

        // Declared inside the try block, so that an exception too runs its destructor and removes
        // the temporary file.
        OutputFile output;
        std::string problem;
        // Written by name, as a Pinewick file: never straight into a device.
        if (!output.Create(out, &problem, false) || !output.CloseStream()) {
            WipeSecret(&owner);
            // CloseStream gives no reason when it fails, so an empty problem means that Create
            // succeeded and the closing did not.
            fprintf(stderr, "pwk recover: %s: %s\n", out.c_str(),
                    problem.empty() ? "cannot write the file" : problem.c_str());
            return kExitUsage;
        }
        const SalvageReport report = Salvage(from, password, output.TemporaryName());
        // A source that cannot be opened ends with exit code 2, whereas a failure to write the new
        // file, tested next, ends with 1.
        if (!report.opened) {
            WipeSecret(&owner);
            fprintf(stderr, "pwk recover: %s: %s\n", from.c_str(), report.failure.c_str());
            return kExitUsage;
        }
        if (!report.writeFailure.empty()) {
            WipeSecret(&owner);
            fprintf(stderr, "pwk recover: %s: cannot be written: %s\n", out.c_str(),
                    report.writeFailure.c_str());
            return kExitProblem;
        }
        // A table known by name alone is enough to go on: only when neither list holds anything is
        // the run given up and the temporary file dropped.
        if (report.tables.empty() && report.tablesWithoutEntries.empty()) {
            WipeSecret(&owner);
            PrintReport(from, out, report);
            fprintf(stderr, "pwk recover: %s: no table could be read; %s is not written%s\n", from.c_str(),
                    out.c_str(),
                    probe.plainSignature
                        ? ""
                        : " (the file is not a Pinewick file, or an enciphered one whose owner "
                          "was not given or is wrong: PWK_OWNER)");
            return kExitProblem;
        }
        // The file made must stand the same check as any other: a salvage that
        // made a file the check finds damaged keeps it from the user.
        const CheckReport check = CheckFile(output.TemporaryName(), password);
        // The check above was the last to use password, so the owner can go now; the branches that
        // returned earlier wiped it themselves.
        WipeSecret(&owner);
        // Three cases lead here: the check could not run (its failure is shown), it found damage
        // without a description (the word "damage" stands in), or it listed problems, of which the
        // first is shown.
        if (!check.Sound()) {
            fprintf(stderr, "pwk recover: %s: the file made does not check as sound (%s); it is not kept\n",
                    out.c_str(),
                    !check.checked           ? check.failure.c_str()
                    : check.problems.empty() ? "damage"
                                             : check.problems.front().c_str());
            return kExitProblem;
        }
        // The only step that touches OUT itself. Until it succeeds, an earlier file of that name
        // is still in place, even with --replace.
        if (!output.Commit(&problem)) {
            fprintf(stderr, "pwk recover: %s: %s\n", out.c_str(), problem.c_str());
            return kExitProblem;
        }
        // Printed after the rename, so the report does not name a new file that could not take its
        // place.
        PrintReport(from, out, report);
        // OUT is kept in both cases; the exit code alone tells a script whether anything was lost,
        // 0 for a whole recovery and 1 for a partial one.
        if (report.Whole()) {
            printf("result: everything was recovered\n");
            return kExitSuccess;
        }
        printf("result: recovered what could be read; the rest is listed above\n");
        return kExitProblem;
    } catch (const std::exception& error) {
        // By the time this runs, leaving the try block has destroyed the OutputFile, so no
        // temporary file is left beside OUT.
        fprintf(stderr, "pwk recover: %s: cannot be recovered: %s\n", from.c_str(), error.what());
        return kExitUsage;
    }
}

}  // namespace

const Command kRecoverCommand = {"recover", "recover FILE OUT [--replace]",
                                 "salvage every readable record of a damaged file into a new file",
                                 kRecoverHelp, RunRecover};

}  // namespace pwk::tool
