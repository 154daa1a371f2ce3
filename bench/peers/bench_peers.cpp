// bench_peers: the same workloads on our driver, SQLite and LMDB, side by side.
//
// The parent runs every workload of every store in a child process of its own
// (this program again, with --child), so that each run's peak memory is its
// own (getrusage of the child through wait4). Each workload is repeated
// --reps times; within one repetition the stores take turns in a rotating
// order, so that a slow phase of the machine does not fall on one store only.
// The bulk load of each repetition leaves the table that the later workloads
// of that repetition read; workloads that change it work on a copy.
//
// Output: one line per run on stderr as it finishes, then markdown tables on
// stdout: per workload and store the median operations per second with the
// spread (max - min over the median), flushes, sync calls, CPU share and peak
// memory; per operation the flushes, system calls and bytes read and written;
// our ratio to each peer; the file sizes after the bulk load; the
// machine's flush and lock costs and the ceiling they set for our driver. The exit
// status is 1 when any run failed (its cell says how), 2 for bad options.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "peers/workload.h"

extern char** environ;

namespace bench {
namespace {

namespace fs = std::filesystem;

enum class System { Pinewick, Sqlite, Lmdb };
constexpr System kAllSystems[] = {System::Pinewick, System::Sqlite, System::Lmdb};

const char* SystemName(System system) {
    switch (system) {
        case System::Pinewick:
            return "pinewick";
        case System::Sqlite:
            return "sqlite";
        case System::Lmdb:
            return "lmdb";
    }
    return "?";
}

bool SystemFromName(const std::string& name, System* system) {
    for (System candidate : kAllSystems) {
        if (name == SystemName(candidate)) {
            *system = candidate;
            return true;
        }
    }
    return false;
}

const char* Extension(System system) {
    switch (system) {
        case System::Pinewick:
            return ".pwk";
        case System::Sqlite:
            return ".sqlite";
        case System::Lmdb:
            return ".lmdb";
    }
    return "";
}

struct Options {
    Sizes sizes;
    int reps = 3;
    int timeLimit = 1800;  // seconds per child
    uint32_t pinewickAccess = 0x42;
    // Our store of decoded pages, in MiB per file and per process; 0 keeps the
    // driver's defaults. The store rows of the random reads choose their own.
    uint32_t pinewickStore = 0;
    std::string dir = ".";
    std::vector<System> systems{std::begin(kAllSystems), std::end(kAllSystems)};
    std::vector<Workload> workloads{std::begin(kAllWorkloads), std::end(kAllWorkloads)};
    // --child
    bool child = false;
    System childSystem = System::Pinewick;
    Workload childWorkload = Workload::BulkAdd;
    std::string childPath;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: bench_peers [--smoke] [--records N] [--commit-adds N] [--reads N] [--updates N]\n"
                 "                   [--deletes N] [--reps N] [--time-limit SECONDS] [--dir DIR]\n"
                 "                   [--systems pinewick,sqlite,lmdb] [--workloads NAME,...]\n"
                 "                   [--pinewick-access MODE]   (default 0x42: read-write, shared)\n"
                 "                   [--pinewick-store MB]      (default: the driver's, 16 per file)\n"
                 "workloads:");
    for (Workload workload : kAllWorkloads) std::fprintf(stderr, " %s", WorkloadName(workload));
    std::fprintf(stderr, "\n");
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ',')) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

bool ParseCount(const char* text, uint32_t* value) {
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text, &end, 10);
    if (end == text || *end != 0 || parsed == 0 || parsed > 100000000ul) return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        uint32_t count = 0;
        if (arg == "--smoke") {
            options->sizes = {20000, 300, 20000, 5000, 5000};
        } else if (arg == "--child" && i + 3 < argc) {
            options->child = true;
            if (!SystemFromName(argv[i + 1], &options->childSystem) ||
                !WorkloadFromName(argv[i + 2], &options->childWorkload)) {
                return false;
            }
            options->childPath = argv[i + 3];
            i += 3;
        } else if (!hasValue) {
            return false;
        } else if (arg == "--systems" || arg == "--workloads") {
            const std::vector<std::string> names = Split(argv[++i]);
            if (names.empty()) return false;
            if (arg == "--systems") options->systems.clear();
            if (arg == "--workloads") options->workloads.clear();
            for (const std::string& name : names) {
                System system;
                Workload workload;
                if (arg == "--systems" && SystemFromName(name, &system)) {
                    options->systems.push_back(system);
                } else if (arg == "--workloads" && WorkloadFromName(name, &workload)) {
                    options->workloads.push_back(workload);
                } else {
                    return false;
                }
            }
        } else if (arg == "--pinewick-access") {
            char* end = nullptr;
            const unsigned long mode = std::strtoul(argv[++i], &end, 0);
            if (end == argv[i] || *end != 0 || mode > 0xFF) return false;
            options->pinewickAccess = static_cast<uint32_t>(mode);
        } else if (arg == "--pinewick-store") {
            if (!ParseCount(argv[++i], &options->pinewickStore)) return false;
        } else if (arg == "--dir") {
            options->dir = argv[++i];
        } else if (!ParseCount(argv[++i], &count)) {
            return false;
        } else if (arg == "--records") {
            options->sizes.records = count;
        } else if (arg == "--commit-adds") {
            options->sizes.commitAdds = count;
        } else if (arg == "--reads") {
            options->sizes.reads = count;
        } else if (arg == "--updates") {
            options->sizes.updates = count;
        } else if (arg == "--deletes") {
            options->sizes.deletes = count;
        } else if (arg == "--reps") {
            options->reps = static_cast<int>(count);
        } else if (arg == "--time-limit") {
            options->timeLimit = static_cast<int>(count);
        } else {
            return false;
        }
    }
    // Updates and deletes visit distinct records of the loaded table.
    options->sizes.updates = std::min(options->sizes.updates, options->sizes.records);
    options->sizes.deletes = std::min(options->sizes.deletes, options->sizes.records);
    return true;
}

std::vector<std::string> SizeArguments(const Sizes& sizes) {
    return {"--records", std::to_string(sizes.records), "--commit-adds", std::to_string(sizes.commitAdds),
            "--reads",   std::to_string(sizes.reads),   "--updates",     std::to_string(sizes.updates),
            "--deletes", std::to_string(sizes.deletes)};
}

// The child's side: runs one workload and writes one line for the parent.
int RunChild(const Options& options) {
    alarm(static_cast<unsigned>(options.timeLimit));
    const IoCounts before = CurrentIo();
    Outcome outcome;
    switch (options.childSystem) {
        case System::Pinewick:
            outcome = RunPinewick(options.childWorkload, options.sizes, options.childPath,
                                  options.pinewickAccess, options.pinewickStore);
            break;
        case System::Sqlite:
            outcome = RunSqlite(options.childWorkload, options.sizes, options.childPath);
            break;
        case System::Lmdb:
            outcome = RunLmdb(options.childWorkload, options.sizes, options.childPath);
            break;
    }
    IoCounts io = CurrentIo() - before;
    // The import's work is done by a program of its own, whose calls this
    // process does not see.
    if (options.childWorkload == Workload::Import) io.known = false;
    if (!outcome.skipped.empty()) {
        std::printf("skipped %s\n", outcome.skipped.c_str());
    } else if (!outcome.failure.empty()) {
        std::printf("failed %s\n", outcome.failure.c_str());
    } else {
        std::printf(
            "result %llu %.6f %llu %d %llu %llu %llu %llu %llu %llu\n",
            static_cast<unsigned long long>(outcome.operations), outcome.seconds,
            static_cast<unsigned long long>(outcome.flushes), io.known ? 1 : 0,
            static_cast<unsigned long long>(io.syncCalls), static_cast<unsigned long long>(io.lockCalls),
            static_cast<unsigned long long>(io.readCalls), static_cast<unsigned long long>(io.writeCalls),
            static_cast<unsigned long long>(io.readBytes), static_cast<unsigned long long>(io.writeBytes));
    }
    std::fflush(stdout);
    return 0;
}

// One finished run, as the parent saw it.
struct Run {
    bool ok = false;
    std::string failure;
    std::string skipped;  // not run, and why: not a failure
    uint64_t operations = 0;
    double seconds = 0;
    uint64_t flushes = 0;
    IoCounts io;  // from the start of the child's workload to its end
    long peakKiB = 0;
    double cpuSeconds = 0;  // user and system time of the whole child
};

// Operations per second of a run.
double Rate(const Run& run) {
    return run.seconds > 0 ? static_cast<double>(run.operations) / run.seconds : 0;
}

std::string SelfPath() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string("bench_peers") : self.string();
}

uint64_t FileSize(const std::string& path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

// The store of decoded pages of our run of the workload on the file at path,
// in MiB (0: the driver's defaults).
uint32_t StoreFor(const Options& options, Workload workload, const std::string& path) {
    return HoldsTableInStore(workload) ? StoreHoldingTable(FileSize(path)) : options.pinewickStore;
}

// Runs this program with --child and the arguments, collects its line and
// its resource use.
Run SpawnChild(const Options& options, System system, Workload workload, const std::string& path) {
    Run run;
    std::vector<std::string> args = {SelfPath(),
                                     "--child",
                                     SystemName(system),
                                     WorkloadName(workload),
                                     path,
                                     "--time-limit",
                                     std::to_string(options.timeLimit),
                                     "--pinewick-access",
                                     std::to_string(options.pinewickAccess)};
    if (system == System::Pinewick) {
        const uint32_t store = StoreFor(options, workload, path);
        if (store != 0) {
            args.push_back("--pinewick-store");
            args.push_back(std::to_string(store));
        }
    }
    for (const std::string& arg : SizeArguments(options.sizes)) args.push_back(arg);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        run.failure = "pipe failed";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::string output;
    char buffer[512];
    ssize_t got;
    while (spawned == 0 && (got = read(pipeEnds[0], buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        output.append(buffer, static_cast<size_t>(got));
    }
    close(pipeEnds[0]);
    if (spawned != 0) {
        run.failure = "spawn failed";
        return run;
    }
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.peakKiB = usage.ru_maxrss;
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (WIFSIGNALED(status)) {
        run.failure = WTERMSIG(status) == SIGALRM ? "time limit reached"
                                                  : "killed by signal " + std::to_string(WTERMSIG(status));
        return run;
    }
    unsigned long long operations = 0, flushes = 0, syncs = 0, locks = 0, reads = 0, writes = 0,
                       bytesRead = 0, bytesWritten = 0;
    int known = 0;
    double seconds = 0;
    if (std::sscanf(output.c_str(), "result %llu %lf %llu %d %llu %llu %llu %llu %llu %llu", &operations,
                    &seconds, &flushes, &known, &syncs, &locks, &reads, &writes, &bytesRead,
                    &bytesWritten) == 10) {
        run.ok = true;
        run.operations = operations;
        run.seconds = seconds;
        run.flushes = flushes;
        run.io = {known != 0, reads, writes, bytesRead, bytesWritten, locks, syncs};
    } else if (output.rfind("skipped ", 0) == 0) {
        run.skipped = output.substr(8);
        while (!run.skipped.empty() && run.skipped.back() == '\n') run.skipped.pop_back();
    } else if (output.rfind("failed ", 0) == 0) {
        run.failure = output.substr(7);
        while (!run.failure.empty() && run.failure.back() == '\n') run.failure.pop_back();
    } else {
        run.failure = "no result (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    }
    return run;
}

// The files a store keeps beside its data file (SQLite's journal, LMDB's lock file).
void RemoveStoreFiles(const std::string& path) {
    std::error_code error;
    for (const char* suffix : {"", "-journal", "-lock"}) fs::remove(path + suffix, error);
}

struct Cell {
    std::vector<Run> runs;
    uint32_t storeMebibytes = 0;        // our store of decoded pages in the last run (0: the defaults)
    std::vector<uint64_t> loadedBytes;  // bulk load: the file size of each run
};

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Summary of one cell: median throughput, spread, and the rest from the runs.
struct Summary {
    bool ok = false;
    std::string failure;
    std::string skipped;  // every run skipped, and why
    double opsPerSecond = 0;
    double spread = 0;  // (max - min) / median
    uint64_t operations = 0;
    double flushes = 0;
    double syncs = 0;
    // Medians of the runs' counts (io_counter.cpp); ioKnown when every run had them.
    bool ioKnown = false;
    double locks = 0;
    double readCalls = 0;
    double writeCalls = 0;
    double readBytes = 0;
    double writeBytes = 0;
    double peakMiB = 0;
    double cpuShare = 0;  // CPU time over the timed span: the rest is waiting, mostly for flushes
    uint64_t loadedBytes = 0;
};

Summary Summarize(const Cell& cell) {
    Summary summary;
    std::vector<double> rates, flushes, syncs, locks, readCalls, writeCalls, readBytes, writeBytes, cpuShares;
    bool ioKnown = true;
    long peak = 0;
    for (const Run& run : cell.runs) {
        peak = std::max(peak, run.peakKiB);
        if (!run.skipped.empty()) {
            summary.skipped = run.skipped;
            continue;
        }
        if (!run.ok) {
            if (summary.failure.empty()) summary.failure = run.failure;
            continue;
        }
        rates.push_back(Rate(run));
        flushes.push_back(static_cast<double>(run.flushes));
        syncs.push_back(static_cast<double>(run.io.syncCalls));
        locks.push_back(static_cast<double>(run.io.lockCalls));
        readCalls.push_back(static_cast<double>(run.io.readCalls));
        writeCalls.push_back(static_cast<double>(run.io.writeCalls));
        readBytes.push_back(static_cast<double>(run.io.readBytes));
        writeBytes.push_back(static_cast<double>(run.io.writeBytes));
        ioKnown = ioKnown && run.io.known;
        cpuShares.push_back(run.seconds > 0 ? run.cpuSeconds / run.seconds : 0);
        summary.operations = run.operations;
    }
    summary.peakMiB = static_cast<double>(peak) / 1024.0;
    // A store that failed any repetition gives no figure: a partial median
    // would hide the failure.
    summary.ok = !rates.empty() && summary.failure.empty();
    if (!rates.empty() || !summary.failure.empty()) summary.skipped.clear();
    if (!summary.ok) return summary;
    summary.opsPerSecond = Median(rates);
    const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
    summary.spread = summary.opsPerSecond > 0 ? (*high - *low) / summary.opsPerSecond : 0;
    summary.flushes = Median(flushes);
    summary.syncs = Median(syncs);
    summary.ioKnown = ioKnown;
    summary.locks = Median(locks);
    summary.readCalls = Median(readCalls);
    summary.writeCalls = Median(writeCalls);
    summary.readBytes = Median(readBytes);
    summary.writeBytes = Median(writeBytes);
    summary.cpuShare = Median(cpuShares);
    std::vector<double> sizes;
    for (uint64_t bytes : cell.loadedBytes) sizes.push_back(static_cast<double>(bytes));
    summary.loadedBytes = static_cast<uint64_t>(Median(sizes));
    return summary;
}

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The workload's name in the tables; work that runs in two forms on our
// driver names the form (`access` is the open of the reading rows that are not
// deny-write).
std::string RowLabel(Workload workload, uint32_t access) {
    const std::string name = WorkloadName(workload);
    if (InOneTransaction(workload)) return name + " (one transaction)";
    if (AppendsThenBuilds(workload)) return name + " (one transaction, then one build)";
    if (HoldsTableInStore(workload)) {
        char form[32] = "deny-write";
        if (!OpensDenyWrite(workload) && (access & 0x30) == 0) {
            std::snprintf(form, sizeof form, "shared");
        } else if (!OpensDenyWrite(workload)) {
            std::snprintf(form, sizeof form, "open 0x%02X", access);
        }
        return name + " (" + form + ", store holds the table)";
    }
    if (OpensDenyWrite(workload)) return name + " (deny-write)";
    for (Workload other : kAllWorkloads) {
        if (other == workload || CommonForm(other) != workload) continue;
        if (InOneTransaction(other)) return name + " (batch rule)";
        if ((access & 0x30) == 0) return name + " (shared)";
        char mode[32];
        std::snprintf(mode, sizeof mode, " (open 0x%02X)", access);
        return name + mode;
    }
    return name;
}

// A count per operation in the per-operation table: three significant digits,
// whole numbers from 1,000 on.
std::string PerOperation(double total, uint64_t operations) {
    if (operations == 0) return "-";
    const double value = total / static_cast<double>(operations);
    return Format(value >= 1000 ? "%.0f" : "%.3g", value);
}

// Our median throughput over a peer's, then in parentheses the ratio of each
// repetition, in which the two ran shortly one after the other: "-" when
// either did not run, "no figure" when either failed.
std::string RatioText(const Cell& ours, const Cell& peer) {
    if (ours.runs.empty() || peer.runs.empty()) return "-";
    const Summary a = Summarize(ours);
    const Summary b = Summarize(peer);
    if (!a.skipped.empty() || !b.skipped.empty()) return "not run";
    if (!a.ok || !b.ok || b.opsPerSecond <= 0) return "no figure";
    std::string text = Format("%.2f", a.opsPerSecond / b.opsPerSecond);
    if (ours.runs.size() < 2 || ours.runs.size() != peer.runs.size()) return text;
    for (size_t rep = 0; rep < ours.runs.size(); ++rep) {
        const double peerRate = Rate(peer.runs[rep]);
        text += rep == 0 ? " (" : ", ";
        text += peerRate > 0 ? Format("%.2f", Rate(ours.runs[rep]) / peerRate) : "-";
    }
    return text + ")";
}

// Rounds of the operation lock protocol per record in a shared open: one per
// operation, except inside batched writes, which keep the writer's lock from
// one commit to the next, transactions, which keep it to their commit, and
// deny-write opens, which take none.
double OperationLocksPerRecord(Workload workload) {
    if (OpensDenyWrite(workload)) return 0;
    switch (CommonForm(workload)) {
        case Workload::BulkAdd:
        case Workload::UpdateName:
        case Workload::DeleteRandom:
        case Workload::BuildKey:
        case Workload::Import:
            return 0;
        default:
            return 1;
    }
}

// How close our driver comes to what the machine allows it: the time its
// flushes alone take at the machine's flush latency, plus, in a shared open,
// the lock protocol of every operation; the ceiling is the throughput left if
// nothing else took any time.
void PrintCeilings(const Options& options, const MachineCosts& machine,
                   std::map<std::pair<Workload, System>, Cell>& cells) {
    if (!machine.measured) {
        std::printf("\nThe machine's costs could not be measured in %s.\n", options.dir.c_str());
        return;
    }
    const bool shared = (options.pinewickAccess & 0x30) == 0;
    std::printf(
        "\nMachine: a 4 KiB write in place and its fsync take %.3f ms (median of 200); locking a byte, "
        "copying the 512-byte header from a mapping and unlocking take %.2f us (mean of 100,000).\n",
        1e3 * machine.flushSeconds, 1e6 * machine.protocolSeconds);
    std::printf(
        "\n| workload | pinewick ops/s | floor: flushes | floor: operation locks%s | ceiling ops/s | "
        "share of ceiling |\n|---|---:|---:|---:|---:|---:|\n",
        shared ? "" : " (none: not shared)");
    for (Workload workload : options.workloads) {
        const Summary s = Summarize(cells[{workload, System::Pinewick}]);
        if (!s.ok || s.operations == 0) continue;
        const double flushSeconds = s.flushes * machine.flushSeconds;
        const double lockSeconds = shared ? static_cast<double>(s.operations) *
                                                OperationLocksPerRecord(workload) * machine.protocolSeconds
                                          : 0.0;
        const double floor = flushSeconds + lockSeconds;
        // A floor under a hundredth of the run (a transaction's few flushes)
        // bounds nothing: its ceiling would be a figure of no meaning.
        const double runSeconds = static_cast<double>(s.operations) / s.opsPerSecond;
        if (floor <= 0 || floor < runSeconds / 100) continue;
        const double ceiling = static_cast<double>(s.operations) / floor;
        std::printf("| %s | %.0f | %.2f s | %.2f s | %.0f | %.0f%% |\n",
                    RowLabel(workload, options.pinewickAccess).c_str(), s.opsPerSecond, flushSeconds,
                    lockSeconds, ceiling, 100.0 * s.opsPerSecond / ceiling);
    }
}

void PrintTables(const Options& options, std::map<std::pair<Workload, System>, Cell>& cells) {
    std::printf("\nOur driver opened its file with access mode 0x%02X, in the deny-write rows with 0x%02X.\n",
                options.pinewickAccess, DenyWriteAccess(options.pinewickAccess));
    if (options.pinewickStore != 0) {
        std::printf("Our store of decoded pages: %u MiB per file and per process.\n", options.pinewickStore);
    } else {
        std::printf(
            "Our store of decoded pages: the driver's defaults (16 MiB per file, 64 MiB per process).\n");
    }
    for (Workload workload : options.workloads) {
        const uint32_t store = cells[{workload, System::Pinewick}].storeMebibytes;
        if (HoldsTableInStore(workload) && store != 0) {
            std::printf("In %s it is %u MiB for the file and the process: four times the loaded file.\n",
                        WorkloadName(workload), store);
        }
    }
    std::printf(
        "\nSizes: %u records loaded, %u adds with a commit each, %u random reads, %u updates, %u deletes; "
        "%d repetitions.\n\n",
        options.sizes.records, options.sizes.commitAdds, options.sizes.reads, options.sizes.updates,
        options.sizes.deletes, options.reps);
    std::printf(
        "Bulk work on our driver: \"batch rule\" rows run in one batch of writes (operations 92 and 93), "
        "in which the driver commits whenever 40 pages are dirty or 5,000 operations have passed; \"one "
        "transaction\" rows join the file to a transaction (operation 22) and commit once (operation 8). "
        "SQLite and LMDB run both in one transaction. \"append-build\" adds the records without their key "
        "entries (operation 4) in one transaction and then builds both keys by one sort (operation 3); the "
        "peers run their bulk load for it. \"build-key\" builds the string key again from the first "
        "record (operation 6 after FULLBUILD=ON) on a copy of the loaded table, SQLite runs CREATE INDEX "
        "on the name. \"import\" times pwk import and the sqlite3 shell's .import of the records as CSV "
        "into a table with both keys; their system calls are the tools' own and not counted.\n\n");
    std::printf(
        "| workload | store | operations | ops/s (median) | spread | flushes | fsync calls | CPU share | "
        "peak MiB "
        "|\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (Workload workload : options.workloads) {
        for (System system : options.systems) {
            const Summary s = Summarize(cells[{workload, system}]);
            if (!s.skipped.empty()) {
                std::printf("| %s | %s | not run: %s | | | | | | |\n",
                            RowLabel(workload, options.pinewickAccess).c_str(), SystemName(system),
                            s.skipped.c_str());
                continue;
            }
            if (!s.ok) {
                std::printf("| %s | %s | failed: %s | | | | | | %.1f |\n",
                            RowLabel(workload, options.pinewickAccess).c_str(), SystemName(system),
                            s.failure.c_str(), s.peakMiB);
                continue;
            }
            std::printf("| %s | %s | %llu | %.0f | %.1f%% | %.0f | %.0f | %.0f%% | %.1f |\n",
                        RowLabel(workload, options.pinewickAccess).c_str(), SystemName(system),
                        static_cast<unsigned long long>(s.operations), s.opsPerSecond, 100.0 * s.spread,
                        s.flushes, s.syncs, 100.0 * s.cpuShare, s.peakMiB);
        }
    }

    std::printf(
        "\nPer operation: flushes as each store counts them; fsync and fdatasync calls; fcntl lock calls; "
        "read and write calls and the bytes they moved (/proc/self/io; reads from a mapping are no "
        "calls).\n\n"
        "| workload | store | flushes | fsync calls | lock calls | read calls | write calls | bytes read | "
        "bytes written |\n|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (Workload workload : options.workloads) {
        for (System system : options.systems) {
            // The peers run the second form of a workload as the first: their
            // counts would be the same row again.
            if (system != System::Pinewick && CommonForm(workload) != workload) continue;
            const Summary s = Summarize(cells[{workload, system}]);
            if (!s.ok || workload == Workload::Import) continue;
            const uint64_t n = s.operations;
            const auto io = [&](double total) {
                return s.ioKnown ? PerOperation(total, n) : std::string("?");
            };
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                        RowLabel(workload, options.pinewickAccess).c_str(), SystemName(system),
                        PerOperation(s.flushes, n).c_str(), PerOperation(s.syncs, n).c_str(),
                        PerOperation(s.locks, n).c_str(), io(s.readCalls).c_str(), io(s.writeCalls).c_str(),
                        io(s.readBytes).c_str(), io(s.writeBytes).c_str());
        }
    }

    std::printf("\n| workload | pinewick / sqlite | pinewick / lmdb |\n|---|---:|---:|\n");
    for (Workload workload : options.workloads) {
        const Cell& ours = cells[{workload, System::Pinewick}];
        const std::string sqlite = RatioText(ours, cells[{workload, System::Sqlite}]);
        const std::string lmdb = RatioText(ours, cells[{workload, System::Lmdb}]);
        std::printf("| %s | %s | %s |\n", RowLabel(workload, options.pinewickAccess).c_str(), sqlite.c_str(),
                    lmdb.c_str());
    }

    // Every store's file after its load; ours after each form of it. The ratio
    // is to SQLite's file after its load.
    std::printf("\n| file after the load | bytes | bytes per record | / sqlite |\n|---|---:|---:|---:|\n");
    const Summary sqliteLoaded = Summarize(cells[{Workload::BulkAdd, System::Sqlite}]);
    for (Workload load : {Workload::BulkAdd, Workload::BulkAddTransaction, Workload::AppendBuild}) {
        for (System system : options.systems) {
            if (load != Workload::BulkAdd && system != System::Pinewick) continue;
            const Summary s = Summarize(cells[{load, system}]);
            if (!s.ok) continue;
            const std::string ratio = sqliteLoaded.ok && sqliteLoaded.loadedBytes > 0
                                          ? Format("%.2f", static_cast<double>(s.loadedBytes) /
                                                               static_cast<double>(sqliteLoaded.loadedBytes))
                                          : "-";
            const std::string label = system == System::Pinewick
                                          ? std::string("pinewick, ") + RowLabel(load, options.pinewickAccess)
                                          : std::string(SystemName(system));
            std::printf("| %s | %llu | %.1f | %s |\n", label.c_str(),
                        static_cast<unsigned long long>(s.loadedBytes),
                        static_cast<double>(s.loadedBytes) / options.sizes.records, ratio.c_str());
        }
    }
}

int RunParent(const Options& options) {
    std::string pattern = (fs::path(options.dir) / "pwk-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a directory in %s: %s\n", options.dir.c_str(),
                     std::strerror(errno));
        return 2;
    }
    const fs::path work = pattern;
    const MachineCosts machine = MeasureMachine(work.string());
    std::map<std::pair<Workload, System>, Cell> cells;
    const bool loads = std::find(options.workloads.begin(), options.workloads.end(), Workload::BulkAdd) !=
                       options.workloads.end();
    auto loadedPath = [&](System system) {
        return (work / (std::string("loaded") + Extension(system))).string();
    };
    // Without bulk-add among the workloads, one unreported bulk load per store
    // makes the table for the others.
    if (!loads) {
        for (System system : options.systems) {
            const Run run = SpawnChild(options, system, Workload::BulkAdd, loadedPath(system));
            if (!run.ok)
                std::fprintf(stderr, "%s: loading the table failed: %s\n", SystemName(system),
                             run.failure.c_str());
        }
    }
    for (int rep = 0; rep < options.reps; ++rep) {
        for (Workload workload : options.workloads) {
            for (size_t turn = 0; turn < options.systems.size(); ++turn) {
                const System system =
                    options.systems[(turn + static_cast<size_t>(rep)) % options.systems.size()];
                const std::string path =
                    (work / (std::string(WorkloadName(workload)) + Extension(system))).string();
                RemoveStoreFiles(path);
                Run run;
                if (NeedsLoadedTable(workload) && FileSize(loadedPath(system)) == 0) {
                    run.failure = "no loaded table (bulk-add failed)";
                } else {
                    std::string target = path;
                    if (ChangesTable(workload)) {
                        fs::copy_file(loadedPath(system), path);
                    } else if (NeedsLoadedTable(workload)) {
                        target = loadedPath(system);
                    }
                    run = SpawnChild(options, system, workload, target);
                }
                Cell& cell = cells[{workload, system}];
                if (system == System::Pinewick)
                    cell.storeMebibytes = StoreFor(options, workload, loadedPath(system));
                if (CommonForm(workload) == Workload::BulkAdd) cell.loadedBytes.push_back(FileSize(path));
                if (workload == Workload::BulkAdd) {
                    RemoveStoreFiles(loadedPath(system));
                    if (run.ok) fs::rename(path, loadedPath(system));
                }
                RemoveStoreFiles(path);
                if (run.ok) {
                    std::fprintf(stderr,
                                 "rep %d %-18s %-8s %10llu ops %9.3f s %10.0f ops/s %7llu flushes %7llu "
                                 "fsyncs %4.0f%% CPU %8.1f MiB\n",
                                 rep + 1, WorkloadName(workload), SystemName(system),
                                 static_cast<unsigned long long>(run.operations), run.seconds, Rate(run),
                                 static_cast<unsigned long long>(run.flushes),
                                 static_cast<unsigned long long>(run.io.syncCalls),
                                 run.seconds > 0 ? 100.0 * run.cpuSeconds / run.seconds : 0.0,
                                 static_cast<double>(run.peakKiB) / 1024.0);
                } else if (!run.skipped.empty()) {
                    std::fprintf(stderr, "rep %d %-18s %-8s not run: %s\n", rep + 1, WorkloadName(workload),
                                 SystemName(system), run.skipped.c_str());
                } else {
                    std::fprintf(stderr, "rep %d %-18s %-8s failed: %s\n", rep + 1, WorkloadName(workload),
                                 SystemName(system), run.failure.c_str());
                }
                cell.runs.push_back(run);
            }
        }
    }
    std::error_code error;
    fs::remove_all(work, error);
    PrintTables(options, cells);
    if (std::find(options.systems.begin(), options.systems.end(), System::Pinewick) != options.systems.end())
        PrintCeilings(options, machine, cells);
    // A run that gave no figure fails the whole benchmark, so that CI notices.
    for (const auto& [key, cell] : cells) {
        for (const Run& run : cell.runs) {
            if (!run.ok && run.skipped.empty()) return 1;
        }
    }
    return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    bench::Options options;
    if (!bench::ParseOptions(argc, argv, &options)) {
        bench::Usage();
        return 2;
    }
    return options.child ? bench::RunChild(options) : bench::RunParent(options);
}
