// pwk check FILE: the structure check of one file (file_check.h), its report
// and its exit code.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "file_check.h"
#include "terminal.h"

namespace pwk::tool {
namespace {

// The exit codes described here are returned by RunCheck and the summary is printed by
// PrintSummary; a change there has to be carried into this text as well.
constexpr const char* kCheckHelp =
    "Checks the structure of a Pinewick file and prints what it found: a summary (pages and entries\n"
    "per level of the record tree, blocks in use per size class, data end, file length) and then each\n"
    "problem on its own line, beginning with \"damage:\" and naming its page where it has one.\n"
    "\n"
    "The file is opened read-only and shared, so a process working on it is not disturbed, and it is\n"
    "never written. A pending commit (one that a crash interrupted after its shadow area was complete)\n"
    "is named and read through its shadow copies, as a reader sees the file; it is not damage: the\n"
    "next process that writes to the file copies it home. A pending commit whose shadow area is\n"
    "incomplete is damage.\n"
    "\n"
    "Checked: the header (signature, home position, block length, shadow fields), the region table\n"
    "(region 0 empty, region 1 at unit 0, regions in class order without overlaps, whole blocks, below\n"
    "the lock area), and the record tree walked from its root: every page lies at the start of a block\n"
    "of its region, carries that block's home position and decodes, its size estimate covers its\n"
    "entries, levels fall by one from parent to child, keys ascend within and across\n"
    "pages, each page begins with its parent's separator, the leftmost pages begin with the empty key,\n"
    "and every block of every region is reached by exactly one page.\n"
    "\n"
    "When the structure is sound, every table is checked too (each problem names its table and, where\n"
    "it has one, the record number): its definition and collation record are present and readable;\n"
    "its statistics count equals its data records, and each maintained key's count its entries; every\n"
    "key entry points at an existing record (entries an on-demand key will rebuild aside); every record\n"
    "has the record length and is present in each maintained key that is complete; memo chunks are\n"
    "numbered 0, 1, 2... without a gap, belong to a memo of the table and a record that exists, a\n"
    "memo's chunks hold no more than its size and a BLOB's hold the length its first chunk says. Entries\n"
    "of a table that no name record names are damage.\n"
    "\n"
    "An enciphered file needs its owner: from the environment variable PWK_OWNER, or else asked for on\n"
    "the terminal without echo. It is never taken from the command line and never printed.\n"
    "\n"
    "The file is read by the storage engine itself, not through the driver: there are no driver\n"
    "calls to trace, and --trace is refused.\n"
    "\n"
    "Exit codes:\n"
    "  0  the file is sound (a pending commit with a complete shadow area is named, not damage)\n"
    "  1  the file exists and holds damage; this includes a file of 1 to 511 bytes and one whose first\n"
    "     block is not a valid header (\"not a Pinewick file\", or the wrong owner)\n"
    "  2  bad usage, or a file that cannot be checked at all: missing, unreadable, held exclusively by\n"
    "     another process, or empty (0 bytes: a file whose first commit has not written its header)\n";

// "1 page", "2 pages".
std::string Count(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Prints as much as the check got to read: a file whose header could not be read gets only its
// name and length. RunCheck calls this after testing report.checked and prints the damage itself
// afterwards.
void PrintSummary(const std::string& name, const CheckReport& report) {
    printf("file: %s\n", name.c_str());
    printf("length: %llu bytes\n", static_cast<unsigned long long>(report.fileLength));
    if (!report.headerRead) return;
    const FileHeader& header = report.header;
    // The number counter's four bytes are printed as hex in array order: 00 00 01 2A appears as
    // 0000012A.
    printf("header: change counter %u, root page %d, number counter %02X%02X%02X%02X%s\n",
           header.changeCounter, header.rootPage, header.numberCounter[0], header.numberCounter[1],
           header.numberCounter[2], header.numberCounter[3], report.enciphered ? ", enciphered" : "");
    if (report.dataEnd != 0) printf("data end: %u\n", report.dataEnd);
    // There is no default case, so a state added to PendingCommit prints nothing here until it
    // gets a case of its own.
    switch (report.pending) {
        case PendingCommit::None:
            break;
        case PendingCommit::ReadThroughShadow:
            printf(
                "pending commit: shadow area %u to %u, %u blocks; read through its shadow copies (the next "
                "writer copies it home)\n",
                report.shadowStart, report.shadowEnd, report.shadowBlocks);
            break;
        case PendingCommit::RolledBack:
            printf("pending commit: shadow area %u to %u, incomplete; the committed state was read\n",
                   report.shadowStart, report.shadowEnd);
            break;
    }
    if (report.treeWalked) {
        uint32_t pages = 0;
        for (const LevelSummary& level : report.levels) pages += level.pages;
        // Only level 0 counts as the tree's entries, as those of higher levels lead to child
        // pages. A root with 3 entries above 3 pages with 120 gives "2 levels, 4 pages, 120
        // entries". The empty test keeps levels[0] from being read when there is no level.
        const uint64_t entries = report.levels.empty() ? 0 : report.levels[0].entries;
        printf("tree: %s, %s, %s\n", Count(report.levels.size(), "level", "levels").c_str(),
               Count(pages, "page", "pages").c_str(), Count(entries, "entry", "entries").c_str());
        // Runs from the root level down to 0. The test compares before it decrements, so 3 levels
        // give 2, 1, 0; level is unsigned, and a test for >= 0 would never end the loop.
        for (size_t level = report.levels.size(); level-- > 0;) {
            printf("  level %zu: %s, %s\n", level, Count(report.levels[level].pages, "page", "pages").c_str(),
                   Count(report.levels[level].entries, "entry", "entries").c_str());
        }
    } else if (report.dataEnd != 0) {
        printf("tree: none yet\n");
    }
    if (report.dataEnd != 0) {
        uint64_t blocks = 0;
        std::string perClass;
        // Each class in use adds a piece that begins with a comma, ready to follow the total: 5
        // blocks in class 1 and 2 in class 3 print as "blocks: 7, class 1: 5, class 3: 2".
        for (int s = 1; s < kSizeClasses; ++s) {
            if (report.blocksPerClass[s] == 0) continue;
            blocks += report.blocksPerClass[s];
            perClass += ", class " + std::to_string(s) + ": " + std::to_string(report.blocksPerClass[s]);
        }
        printf("blocks: %llu%s\n", static_cast<unsigned long long>(blocks), perClass.c_str());
    }
}

int RunCheck(const std::vector<std::string>& args) {
    if (args.size() != 1) return UsageError(kCheckCommand, args.empty() ? "no file named" : "one file only");
    // A lone "-" passes as a file name; anything longer that starts with a dash is refused, so
    // such a file has to be named with a path, as in ./-data.
    if (args[0].size() > 1 && args[0][0] == '-') return UsageError(kCheckCommand, "no options");
    const std::string& name = args[0];
    try {
        // The probe comes before the owner is asked for: a file that cannot be opened ends here
        // without a prompt, and the signature and length found decide whether one is needed.
        const FileProbe probe = ProbeFile(name);
        if (!probe.opened) {
            fprintf(stderr, "pwk check: %s: %s\n", name.c_str(), probe.failure.c_str());
            return kExitUsage;
        }
        std::string owner;
        // The variable wins even when it is set to nothing: no prompt follows, and CheckFile then
        // gets a null owner. The prompt is kept for a file of at least 512 bytes without the plain
        // signature, and only when input is a terminal, so a script is not left waiting.
        if (const char* fromEnvironment = std::getenv("PWK_OWNER")) {
            owner = fromEnvironment;
        } else if (!probe.plainSignature && probe.length >= 512 && InputIsTerminal()) {
            ReadSecret("Owner of the file: ", &owner);
        }
        const CheckReport report = CheckFile(name, owner.empty() ? nullptr : owner.c_str());
        WipeSecret(&owner);
        if (!report.checked) {
            fprintf(stderr, "pwk check: %s: %s\n", name.c_str(), report.failure.c_str());
            return kExitUsage;
        }
        PrintSummary(name, report);
        for (const std::string& problem : report.problems) printf("damage: %s\n", problem.c_str());
        // The count may exceed the list: 250 found with 200 listed prints "50 more problems not
        // listed". The comparison also keeps the unsigned subtraction from wrapping.
        if (report.problemCount > report.problems.size()) {
            printf("damage: %llu more problems not listed\n",
                   static_cast<unsigned long long>(report.problemCount - report.problems.size()));
        }
        if (report.Sound()) {
            printf("result: sound\n");
            return kExitSuccess;
        }
        printf("result: damaged, %s\n", Count(report.problemCount, "problem", "problems").c_str());
        return kExitProblem;
    } catch (const std::exception& error) {
        // An exception is reported like a file that could not be checked, with exit 2, because 1
        // tells the caller that damage was found.
        fprintf(stderr, "pwk check: %s: cannot be checked: %s\n", name.c_str(), error.what());
        return kExitUsage;
    }
}

}  // namespace

// The last value sets tracesCalls, which is true unless given. RunCheck can use this object above
// its definition because commands.h declares it extern, which also gives the const external
// linkage.
const Command kCheckCommand = {
    "check",    "check FILE", "check the structure and the tables of a Pinewick file",
    kCheckHelp, RunCheck,     false};

}  // namespace pwk::tool
