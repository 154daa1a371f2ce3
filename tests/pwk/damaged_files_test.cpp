// The damaged-file campaign: a sample file with tables of every kind (keys of
// each sort, memos of several chunks, BLOBs, an OEM table with an array of
// strings, the default table), many damaged copies of it (single bytes changed
// in the header, in the pages and in the shadow area of a pending commit;
// truncations at several lengths; random bytes), and every pwk command run on
// each copy, as a user would run them on a file that went bad.
//
// What a user may count on, whatever the damage:
//   - no command hangs (each run has a time limit) and none crashes (no fault
//     signal or exception, no sanitizer report);
//   - each ends with exit status 0, 1 or 2, and says why when it is not 0;
//   - a read command (tables, describe, export, count, get, check) leaves the
//     file byte for byte as it was;
//   - a write command (import, empty, remove, copy, rename, create) does not
//     make the file worse.
// "Worse" is judged by pwk check, the only judge of a file's structure a user
// has: a write command makes its file worse when check found the file sound
// before the command and finds damage after it (or the file is gone without
// the command having removed its last table); a file a command makes (the
// target of a copy) is worse when it does not check as sound while its source
// did. A file that was damaged already may stay damaged in any way.
//
// Every copy and command runs in a directory of its own, so that the runs are
// independent; a few run at the same time to keep the campaign short.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/os.h"
#include "pwk_processes.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tables/entry_layout.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

using Bytes = std::string;

// Each run gets this long before it counts as hung: far above what a run
// takes (milliseconds natively, a second or two under wine or a sanitizer).
constexpr int kTimeLimitSeconds = 60;
constexpr uint32_t kWriteMode = 0x112;  // read and write, no sharing
#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::string& path) { return std::ifstream(path, std::ios::binary).good(); }

// A small deterministic generator, the same on every platform.
struct Sequence {
    uint32_t state;
    uint32_t Next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    uint32_t Below(uint32_t n) { return Next() % n; }
};

// ------------------------------------------------------------------ the sample

// PEOPLE: a unique key, a case-insensitive key with duplicates, a descending
// key that leaves out blank cities; a memo of up to three chunks and a BLOB.
constexpr const char* kPeopleSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 20},
             {"name": "CITY", "type": "cstring", "size": 16}, {"name": "SCORE", "type": "int16"}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true},
           {"name": "BY_NAME", "components": ["NAME"], "nocase": true},
           {"name": "BY_CITY", "components": ["-CITY", "ID"], "exclude_null": true}],
  "memos": [{"name": "NOTES", "size": 600}],
  "blobs": [{"name": "PHOTO"}]
})";
// LOCAL: strings stored in the OEM set, an array of length-prefixed strings.
constexpr const char* kLocalSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "TOWN", "type": "string", "size": 20},
             {"name": "TAGS", "type": "pstring", "size": 8, "dimensions": [3]}],
  "keys": [{"name": "BY_TOWN", "components": ["TOWN"]}],
  "memos": [{"name": "REMARK", "size": 300}],
  "oem": true
})";
// The default table (UNNAMED), which also lets `pwk tables` walk the names
// without a scratch table.
constexpr const char* kNumbersSchema = R"({
  "fields": [{"name": "N", "type": "int32"}],
  "keys": [{"name": "BY_N", "components": ["N"], "unique": true}]
})";

Bytes PeopleRows() {
    static const char* const cities[] = {"Rome", "Oslo", "Lima", "Bergen", "Lyon"};
    Sequence random{7};
    Bytes csv = "ID,NAME,CITY,SCORE,NOTES,PHOTO\n";
    for (int i = 1; i <= 150; ++i) {
        Bytes notes;
        for (int n = 0; n < i % 40; ++n) notes += "note " + std::to_string(i) + " ";
        // Any run of whole groups of four base64 digits is the base64 of some
        // bytes: a BLOB of up to about 700 bytes.
        static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        Bytes photo;
        for (int n = 0; n < i * 37 % 233 * 4; ++n) photo.push_back(digits[random.Below(64)]);
        const Bytes city = i % 9 == 0 ? "" : cities[random.Below(5)];
        csv += std::to_string(i) + ",Name" + std::to_string(i) + "," + city + "," +
               std::to_string(i * 3 % 500) + ",\"" + notes + "\"," + photo + "\n";
    }
    return csv;
}

Bytes LocalRows() {
    // Code page 1252 text with accents: u umlaut FC, e acute E9.
    Bytes csv = "ID,TOWN,TAGS[1],TAGS[2],TAGS[3],REMARK\n";
    for (int i = 1; i <= 40; ++i) {
        const Bytes n = std::to_string(i);
        csv += n + ",Z\xFCrich" + n + ",\xE9t\xE9,a\xFC,x" + n + ",\"caf\xE9 " + n + "\"\n";
    }
    return csv;
}

// SCORE in PEOPLE's record, after ID (4 bytes), NAME (20) and CITY (16): a
// field no key holds.
constexpr const char* kScoreByte = "40";

FileHeader HeaderOf(const Bytes& bytes) {
    return DecodeHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
}

bool MarkedHeader(const Bytes& bytes) {
    if (bytes.size() < kHeaderLength) return false;
    const FileHeader header = HeaderOf(bytes);
    return header.shadowEnd > header.shadowStart;
}

// ------------------------------------------------------------------ commands

// A command of the campaign. In its arguments {F} stands for the damaged
// file, {O} for another file in the run's directory, {D} for the directory of
// the data files.
struct Command {
    std::vector<std::string> args;
    bool writes;
    bool makesTarget;  // {O} is the command's target
    bool onWine;       // one of the sample run under wine
};

const Command kCommands[] = {
    {{"tables", "{F}"}, false, false, true},
    {{"describe", "{F}\\!PEOPLE"}, false, false, false},
    {{"describe", "{F}\\!LOCAL", "--json"}, false, false, false},
    {{"export", "{F}\\!PEOPLE"}, false, false, true},
    {{"export", "{F}\\!PEOPLE", "--key", "BY_NAME", "--reverse"}, false, false, true},
    {{"export", "{F}\\!PEOPLE", "--key", "BY_CITY", "--format", "json"}, false, false, false},
    {{"export", "{F}\\!LOCAL", "--key", "BY_TOWN"}, false, false, false},
    {{"count", "{F}\\!PEOPLE"}, false, false, false},
    {{"get", "{F}\\!PEOPLE", "--key", "BY_ID", "17"}, false, false, false},
    {{"get", "{F}\\!PEOPLE", "--key", "BY_NAME", "name5"}, false, false, false},
    {{"check", "{F}"}, false, false, true},
    {{"stat", "{F}", "--json"}, false, false, false},
    {{"import", "{F}\\!PEOPLE", "{D}more.csv"}, true, false, true},
    {{"empty", "{F}\\!LOCAL"}, true, false, false},
    {{"remove", "{F}\\!LOCAL"}, true, false, false},
    {{"copy", "{F}\\!PEOPLE", "{F}\\!COPY"}, true, false, true},
    {{"copy", "{F}\\!PEOPLE", "{O}\\!PEOPLE"}, true, true, false},
    {{"copy", "{F}", "{O}"}, true, true, false},
    {{"rename", "{F}\\!LOCAL", "{F}\\!LOCAL2"}, true, false, false},
    {{"create", "{F}\\!NEW", "--schema", "{D}numbers.json"}, true, false, false},
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string Shown(const std::vector<std::string>& args) {
    std::string text = "pwk";
    for (const std::string& arg : args) text += " " + arg;
    return text;
}

// What is wrong with how a run ended: a hang, a crash, a sanitizer report, an
// exit status other than 0, 1 and 2, or a failure without a word of why.
std::string EndProblem(const ProgramResult& result, bool isCheck) {
    if (result.timedOut) return "did not end within " + std::to_string(kTimeLimitSeconds) + " s";
    if (result.fault != 0) return "crashed (fault " + std::to_string(result.fault) + ")";
    for (const char* report : {"Sanitizer", "runtime error:"}) {
        if (Contains(result.errors, report)) return "sanitizer report: " + result.errors.substr(0, 2000);
    }
    if (result.exitCode < 0 || result.exitCode > 2) return "exit status " + std::to_string(result.exitCode);
    const bool said = !result.errors.empty() || (isCheck && Contains(result.output, "damage:"));
    if (result.exitCode != 0 && !said)
        return "exit status " + std::to_string(result.exitCode) + " without a message";
    return {};
}

// ------------------------------------------------------------------ the campaign

// pwk runs made by the campaign, for its record.
std::atomic<int> campaignRuns{0};

ProgramResult Run(const std::vector<std::string>& args) {
    ++campaignRuns;
    return RunPwk(args, {}, kTimeLimitSeconds);
}

struct DamagedCopy {
    std::string name;
    Bytes bytes;
};

class DamagedFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::filesystem::create_directory(dir_->File("data"));
        const std::string data = Data("");
        WriteFile(data + "people.json", kPeopleSchema);
        WriteFile(data + "local.json", kLocalSchema);
        WriteFile(data + "numbers.json", kNumbersSchema);
        WriteFile(data + "people.csv", PeopleRows());
        WriteFile(data + "local.csv", LocalRows());
        WriteFile(data + "numbers.csv", "N\n1\n2\n3\n");
        Bytes more = "ID,NAME,CITY,SCORE,NOTES,PHOTO\n";
        for (int i = 1001; i <= 1010; ++i)
            more += std::to_string(i) + ",More" + std::to_string(i) + ",Rome,1,more,\n";
        WriteFile(data + "more.csv", more);
        const std::string sample = dir_->File("sample.pwk");
        for (const auto& [table, schema, rows] :
             {std::tuple<std::string, std::string, std::string>{"\\!PEOPLE", "people.json", "people.csv"},
              {"\\!LOCAL", "local.json", "local.csv"},
              {"", "numbers.json", "numbers.csv"}}) {
            ASSERT_EQ(RunPwk({"create", sample + table, "--schema", data + schema}).exitCode, 0);
            // The rows are code page 1252 bytes, stored as they are.
            ASSERT_EQ(RunPwk({"import", sample + table, data + rows, "--encoding", "cp1252"}).exitCode, 0);
        }
        ASSERT_EQ(RunPwk({"check", sample}).exitCode, 0);
        sample_ = new Bytes(ReadFile(sample));
    }
    static void TearDownTestSuite() {
        delete sample_;
        sample_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    // A path in the directory of the data files (schemas, CSV).
    static std::string Data(const std::string& leaf) { return dir_->File("data") + kSeparator + leaf; }

    // The sample with a complete pending commit: a commit stopped before the
    // first of its writes that follow the mark. Empty when none was made.
    static Bytes PendingSample() {
        const std::string path = dir_->File("pending.pwk");
        WriteFile(path, *sample_);
        const int writes = RunChild(kPendingCommit, {path, "0", kScoreByte});
        for (int stop = 1; stop <= writes; ++stop) {
            WriteFile(path, *sample_);
            if (RunChild(kPendingCommit, {path, std::to_string(stop), kScoreByte}) != os::kFaultStopExitCode)
                continue;
            const Bytes pending = ReadFile(path);
            if (MarkedHeader(pending)) return pending;
        }
        return {};
    }

    static TempDir* dir_;
    static Bytes* sample_;
};

TempDir* DamagedFiles::dir_ = nullptr;
Bytes* DamagedFiles::sample_ = nullptr;

std::vector<DamagedCopy> DamagedCopies(const Bytes& sample, const Bytes& pending) {
    std::vector<DamagedCopy> copies;
    Sequence random{20261225};
    auto changed = [](const Bytes& from, size_t at, uint8_t mask) {
        Bytes bytes = from;
        bytes[at] = static_cast<char>(bytes[at] ^ mask);
        return bytes;
    };
    // The header: its home position, shadow start, signature, counters and
    // root, and the region table of the largest class in use.
    const FileHeader header = HeaderOf(sample);
    int largest = 0;
    for (int s = 1; s < kSizeClasses; ++s) {
        if (header.regionEnd[s] > header.regionStart[s]) largest = s;
    }
    const size_t headerBytes[] = {
        0x00, 0x06, 0x0e, 0x17, 0x18, 0x1c, 0x20 + 4u * largest, 0x110 + 4u * largest};
    for (size_t at : headerBytes) {
        copies.push_back({"header byte " + std::to_string(at), changed(sample, at, 0x01)});
    }
    // The pages, at places spread over the blocks.
    const size_t end = std::min<size_t>(HeaderDataEnd(header), sample.size());
    for (int k = 0; k < 6; ++k) {
        const size_t at = kHeaderLength + (end - kHeaderLength) * k / 6 + random.Below(256);
        copies.push_back({"page byte " + std::to_string(at),
                          changed(sample, at, static_cast<uint8_t>(1u << random.Below(8)))});
    }
    for (size_t length :
         {size_t{0}, size_t{kHeaderLength}, sample.size() / 3, sample.size() - 256, sample.size() - 1}) {
        copies.push_back({"cut to " + std::to_string(length) + " bytes", sample.substr(0, length)});
    }
    for (int k = 0; k < 2; ++k) {
        Bytes bytes = sample;
        for (int n = 0; n < 16; ++n)
            bytes[random.Below(static_cast<uint32_t>(bytes.size()))] = static_cast<char>(random.Below(256));
        copies.push_back({"16 random bytes, round " + std::to_string(k), bytes});
    }
    if (!pending.empty()) {
        const FileHeader marked = HeaderOf(pending);
        copies.push_back({"pending commit", pending});
        const size_t shadow = marked.shadowStart;
        const size_t length = marked.shadowEnd - marked.shadowStart;
        for (size_t at : {shadow + 1, shadow + length / 2 + 1, size_t{marked.shadowEnd} - 3}) {
            copies.push_back(
                {"pending commit, shadow byte " + std::to_string(at), changed(pending, at, 0x10)});
        }
        copies.push_back({"pending commit, shadow end in the header", changed(pending, 0x0a, 0x02)});
    }
    return copies;
}

// Runs every command on one damaged copy in its own directory; the problems
// found, one line each.
std::vector<std::string> RunCampaignOn(const DamagedCopy& copy, const std::string& dir,
                                       const std::string& data) {
    std::vector<std::string> problems;
    const std::string file = dir + "d.pwk";
    const std::string other = dir + "o.pwk";
    auto report = [&](const std::vector<std::string>& args, const std::string& what,
                      const ProgramResult& result) {
        problems.push_back(copy.name + ": " + Shown(args) + ": " + what + "\n    " +
                           result.errors.substr(0, 600));
    };
    WriteFile(file, copy.bytes);
    const bool soundBefore = Run({"check", file}).exitCode == 0;
    for (const Command& command : kCommands) {
#if defined(_WIN32)
        if (!command.onWine) continue;
#endif
        WriteFile(file, copy.bytes);
        std::remove(other.c_str());
        std::vector<std::string> args;
        for (const std::string& arg : command.args)
            args.push_back(Replace(Replace(Replace(arg, "{F}", file), "{O}", other), "{D}", data));
        const ProgramResult result = Run(args);
        const std::string ended = EndProblem(result, command.args[0] == "check");
        if (!ended.empty()) {
            report(args, ended, result);
            continue;
        }
        if (!command.writes) {
            if (!Exists(file) || ReadFile(file) != copy.bytes)
                report(args, "a read command changed the file", result);
            continue;
        }
        if (soundBefore) {
            if (!Exists(file)) {
                report(args, "the file was sound and is gone", result);
            } else {
                const ProgramResult check = Run({"check", file});
                if (check.exitCode != 0)
                    report(args, "the file was sound and is damaged now:\n" + check.output.substr(0, 1500),
                           result);
            }
        }
        if (command.makesTarget && soundBefore && result.exitCode == 0) {
            const ProgramResult check = Run({"check", other});
            if (check.exitCode != 0)
                report(args, "the target of a sound source is damaged:\n" + check.output.substr(0, 1500),
                       result);
        }
    }
    return problems;
}

TEST_F(DamagedFiles, EveryCommandOnEveryDamagedCopy) {
    ASSERT_NE(sample_, nullptr) << "no sample file was made";
#if defined(_WIN32)
    // Under wine each start of a program costs a second or more: a page flip
    // and a truncation, with the commands marked for it.
    const Bytes pending;
#else
    const Bytes pending = PendingSample();
    ASSERT_FALSE(pending.empty()) << "no pending commit was made";
#endif
    std::vector<DamagedCopy> copies = DamagedCopies(*sample_, pending);
#if defined(_WIN32)
    auto named = [&](const std::string& name) {
        return *std::find_if(copies.begin(), copies.end(),
                             [&](const DamagedCopy& c) { return c.name == name; });
    };
    const size_t third = sample_->size() / 3;
    const auto page = std::find_if(copies.begin(), copies.end(),
                                   [](const DamagedCopy& c) { return c.name.rfind("page byte", 0) == 0; });
    copies = {*page, named("cut to " + std::to_string(third) + " bytes")};
#elif defined(__SANITIZE_ADDRESS__)
    // Every run is many times slower under the sanitizers: every other copy.
    std::vector<DamagedCopy> half;
    for (size_t i = 0; i < copies.size(); i += 2) half.push_back(copies[i]);
    copies = half;
#endif
    std::atomic<size_t> next{0};
    std::mutex guard;
    std::vector<std::string> problems;
    auto worker = [&] {
        for (size_t i = next++; i < copies.size(); i = next++) {
            const std::string dir = dir_->File("run" + std::to_string(i));
            std::filesystem::create_directory(dir);
            const std::vector<std::string> found = RunCampaignOn(copies[i], dir + kSeparator, Data(""));
            std::lock_guard<std::mutex> lock(guard);
            problems.insert(problems.end(), found.begin(), found.end());
        }
    };
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(worker);
    for (std::thread& thread : threads) thread.join();
    RecordProperty("copies", static_cast<int>(copies.size()));
    RecordProperty("runs", campaignRuns.load());
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
}

// The blocks of the sample's tree, by page number, and the leaf that begins
// with a data record of PEOPLE (not the first leaf).
struct SampleBlocks {
    std::vector<int32_t> pages;
    int32_t root = -1;
    int32_t recordLeaf = -1;
    Bytes firstRecordKey;  // the key of that leaf's first entry
};

SampleBlocks BlocksOf(const std::string& path) {
    SampleBlocks blocks;
    PwkFile file;
    EXPECT_EQ(file.Open(path.c_str(), 0x100, nullptr), 0u);
    blocks.root = file.header.rootPage;
    for (int s = 1; s < kSizeClasses; ++s) {
        for (int32_t n = file.header.regionStart[s]; n < file.header.regionEnd[s]; n += s)
            blocks.pages.push_back(n);
    }
    const TreeEntry* name = FindTableName(file, "PEOPLE", 6);
    EXPECT_NE(name, nullptr);
    if (name == nullptr) return blocks;
    uint8_t table[4];
    std::memcpy(table, TableNameNumber(name), 4);
    int32_t previous = -1;
    for (TreeEntry* e = FirstOfTable(file, table); e != nullptr && blocks.recordLeaf < 0;) {
        CachedPage* leaf = nullptr;
        OwnedEntry position(CopyKey(e));
        FindExactWithPage(file, e->Key(), e->keyLength, &leaf);
        if (ClassifyEntry(e) == EntryKind::kDataRecord && previous >= 0 && leaf->pageNumber != previous) {
            blocks.recordLeaf = leaf->pageNumber;
            blocks.firstRecordKey.assign(reinterpret_cast<const char*>(e->Key()), e->keyLength);
        }
        previous = leaf->pageNumber;
        e = NextOfTable(file, table, position.get());
    }
    file.EndOperation();
    file.Close();
    return blocks;
}

// One byte damaged in the header (the root's page number, now naming a leaf),
// in a page header (a leaf's entry count) and in an entry (the record number
// in the key of a leaf's first data record, which the entries after it share):
// every command that only reads the file says that it is damaged, or salvages
// it, and never ends with success on data that differs from the sound file's,
// nor crashes, nor changes the file.
TEST_F(DamagedFiles, ReadingCommandsOnOneDamagedByte) {
    ASSERT_NE(sample_, nullptr) << "no sample file was made";
    const std::string soundPath = dir_->File("one-byte-sound.pwk");
    WriteFile(soundPath, *sample_);
    const SampleBlocks blocks = BlocksOf(soundPath);
    ASSERT_GE(blocks.recordLeaf, 0);
    const size_t leaf = kHeaderLength + 256u * static_cast<uint32_t>(blocks.recordLeaf);
    // A leaf whose page number differs from the root's in one byte.
    int32_t otherRoot = -1;
    for (int32_t page : blocks.pages) {
        const uint32_t differing = static_cast<uint32_t>(page ^ blocks.root);
        if (page != blocks.root && page != blocks.pages.front() && (differing & 0xFF) == differing)
            otherRoot = page;
    }
    ASSERT_GE(otherRoot, 0);
    // The kind and record number of the leaf's first record, as they stand in
    // its block (compressed or not, bytes that repeat less than four times stay
    // as they are).
    const size_t number = sample_->find(blocks.firstRecordKey.substr(kKindOffset), leaf + 13);
    ASSERT_LT(number, leaf + 256) << "the first record's number is not in its block as it is";
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    };
    const Case cases[] = {
        {"the root's page number", 0x1c, static_cast<uint8_t>(otherRoot & 0xFF)},
        {"a leaf's entry count", leaf + 10, static_cast<uint8_t>((*sample_)[leaf + 10] + 1)},
        // The second byte of the number, shared by the entries after it.
        {"a record number", number + 2, static_cast<uint8_t>((*sample_)[number + 2] ^ 0x40)},
    };
    std::vector<std::vector<std::string>> commands = {
        {"tables", "{F}"},
        {"describe", "{F}\\!PEOPLE", "--json"},
        {"export", "{F}\\!PEOPLE"},
        {"export", "{F}\\!PEOPLE", "--key", "BY_NAME"},
        {"count", "{F}\\!PEOPLE", "--key", "BY_ID"},
        {"get", "{F}\\!PEOPLE", "--key", "BY_ID", "100"},
        {"check", "{F}"},
        {"stat", "{F}"},
        {"copy", "{F}\\!PEOPLE", "{O}\\!PEOPLE"},
        {"recover", "{F}", "{O}"},
    };
#if defined(_WIN32)
    // Under wine each start costs a second or more: the commands that read
    // the tree in each way (the names, the records, the whole table, pages).
    const std::vector<std::string> onWine = {"tables", "export", "copy", "recover"};
    std::erase_if(commands, [&](const std::vector<std::string>& command) {
        return std::find(onWine.begin(), onWine.end(), command[0]) == onWine.end();
    });
#endif
    const std::string damagedPath = dir_->File("one-byte.pwk");
    const std::string other = dir_->File("one-byte-out.pwk");
    auto expand = [&](const std::vector<std::string>& command, const std::string& file) {
        std::vector<std::string> args;
        for (const std::string& arg : command)
            args.push_back(Replace(Replace(arg, "{F}", file), "{O}", other));
        return args;
    };
    // What each command gives on the sound file; for those that make a file,
    // the export of the table made.
    auto outcome = [&](const std::vector<std::string>& command, const std::string& file) {
        std::remove(other.c_str());
        ProgramResult result = pwk::test::Run(expand(command, file));
        if (result.exitCode == 0 && (command[0] == "copy" || command[0] == "recover"))
            result.output = pwk::test::Run({"export", other + "\\!PEOPLE"}).output;
        return result;
    };
    std::vector<std::string> sound;
    for (const auto& command : commands) {
        const ProgramResult result = outcome(command, soundPath);
        ASSERT_EQ(result.exitCode, 0) << Shown(command) << result.errors;
        sound.push_back(Replace(result.output, soundPath, "{F}"));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = *sample_;
        ASSERT_NE(static_cast<uint8_t>(bytes[c.at]), c.value);
        bytes[c.at] = static_cast<char>(c.value);
        WriteFile(damagedPath, bytes);
        ASSERT_EQ(pwk::test::Run({"check", damagedPath}).exitCode, 1) << "the damage is seen";
        for (size_t i = 0; i < commands.size(); ++i) {
            SCOPED_TRACE(Shown(commands[i]));
            const ProgramResult result = outcome(commands[i], damagedPath);
            const std::string said = result.output + result.errors;
            // Recover reports on standard output what it could not read.
            ProgramResult ended = result;
            if (commands[i][0] == "recover") ended.errors += result.output;
            EXPECT_EQ(EndProblem(ended, commands[i][0] == "check"), "");
            EXPECT_EQ(ReadFile(damagedPath), bytes) << "the file was changed";
            if (result.exitCode == 0) {
                EXPECT_EQ(Replace(result.output, damagedPath, "{F}"), sound[i]) << "success on other data";
            } else {
                EXPECT_TRUE(Contains(said, "damage") || Contains(said, "could not be read") ||
                            Contains(said, "dropped"))
                    << said;
                EXPECT_FALSE(Contains(said, "(internal error)")) << said;
            }
        }
    }
}

// An entry of PEOPLE's data record kind whose key is one byte longer or three
// bytes shorter than a data record's: an export in record order, forwards or
// backwards, reads up to it and ends with the damage error instead of finding
// it again for ever or reading past its key; check names the entry.
TEST_F(DamagedFiles, ExportMeetsADataRecordWhoseKeyIsNotNineBytes) {
    ASSERT_NE(sample_, nullptr) << "no sample file was made";
    struct Case {
        const char* what;
        std::vector<uint8_t> rest;  // the key after T and F3
        uint32_t valueLength;
    };
    const Case cases[] = {
        {"one byte longer", {0x00, 0x00, 0x00, 0x30, 0x00}, 46},
        {"three bytes shorter", {0x00, 0x00}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_->File("odd-key.pwk");
        WriteFile(path, *sample_);
        {
            PwkFile file;
            ASSERT_EQ(file.Open(path.c_str(), kWriteMode, nullptr), 0u);
            file.EnterWriteMode();
            TreeEntry* name = FindTableName(file, "PEOPLE", 6);
            ASSERT_NE(name, nullptr);
            std::vector<uint8_t> key(TableNameNumber(name), TableNameNumber(name) + 4);
            key.push_back(kDataKind);
            key.insert(key.end(), c.rest.begin(), c.rest.end());
            TreeEntry* entry = NewEntry(static_cast<uint32_t>(key.size()), c.valueLength);
            std::memcpy(entry->Key(), key.data(), key.size());
            std::memset(entry->Value(), 'x', c.valueLength);
            InsertEntry(file, entry);
            ASSERT_EQ(file.EndOperation(), 0u);
            file.Close();
        }
        const Bytes damaged = ReadFile(path);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"export", path + "\\!PEOPLE"},
              std::vector<std::string>{"export", path + "\\!PEOPLE", "--reverse"}}) {
            const ProgramResult result = RunPwk(args, {}, kTimeLimitSeconds);
            EXPECT_EQ(EndProblem(result, false), "") << Shown(args);
            EXPECT_EQ(result.exitCode, 1) << Shown(args) << result.errors;
            EXPECT_TRUE(Contains(result.errors, "error 90") && Contains(result.errors, "file error 2507"))
                << Shown(args) << result.errors;
            EXPECT_EQ(ReadFile(path), damaged);
        }
        const ProgramResult check = RunPwk({"check", path}, {}, kTimeLimitSeconds);
        EXPECT_EQ(check.exitCode, 1) << check.output;
    }
}

}  // namespace
}  // namespace pwk::test
