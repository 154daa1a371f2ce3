// pwk stat, run as a user runs it: the tables of a file with their records,
// keys, memos and bytes, the file's size, free space and tree depth, in text
// and JSON; a file the user may only read is left as it was, and a damaged
// one gives a clear error and exit 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/os.h"
#include "pwk_processes.h"
#include "storage/coding.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "storage/tree_entry.h"
#include "support/child_process.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "tables/entry_layout.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kOrdersSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "CUSTOMER", "type": "int32"},
             {"name": "ITEM", "type": "string", "size": 12}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true},
           {"name": "BY_CUSTOMER", "components": ["CUSTOMER", "ID"]},
           {"name": "BY_ITEM", "components": ["ITEM"], "index": true}],
  "memos": [{"name": "NOTES", "size": 2000}],
  "blobs": [{"name": "PHOTO"}]
})";
// Notes of 10 and 18 bytes; a BLOB of 5 ("hello").
constexpr const char* kOrders =
    "ID,CUSTOMER,ITEM,NOTES,PHOTO\n"
    "1,7,apple,first note,aGVsbG8=\n"
    "2,7,pear,,\n"
    "3,9,plum,a longer note here,\n";
constexpr const char* kPeopleSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 8}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true}]
})";
constexpr const char* kPeople = "ID,NAME\n1,Ann\n2,Bob\n";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Text without the carriage returns that standard output in text mode adds
// on Windows (stat, like check and help, writes its report as text).
std::string Unix(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

class PwkStat : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(Path("orders.json")) << kOrdersSchema;
        std::ofstream(Path("orders.csv")) << kOrders;
        std::ofstream(Path("people.json")) << kPeopleSchema;
        std::ofstream(Path("people.csv")) << kPeople;
        // ORDERS first: the file's counter gives it number 1 and its first
        // record number 2.
        ASSERT_EQ(RunPwk({"create", file_ + "\\!ORDERS", "--schema", Path("orders.json")}).exitCode, 0);
        ASSERT_EQ(RunPwk({"import", file_ + "\\!ORDERS", Path("orders.csv")}).exitCode, 0);
        ASSERT_EQ(RunPwk({"create", file_ + "\\!PEOPLE", "--schema", Path("people.json")}).exitCode, 0);
        ASSERT_EQ(RunPwk({"import", file_ + "\\!PEOPLE", Path("people.csv")}).exitCode, 0);
    }

    std::string Path(const std::string& leaf) const { return dir_.File(leaf); }

    // PEOPLE grows to 2999 records, which take a tree of more than one level.
    void AddPeople() {
        std::string rows = "ID,NAME\n";
        for (int i = 3; i < 3000; ++i) rows += std::to_string(i) + ",n" + std::to_string(i % 977) + "\n";
        std::ofstream(Path("many.csv")) << rows;
        ASSERT_EQ(RunPwk({"import", file_ + "\\!PEOPLE", Path("many.csv")}).exitCode, 0);
    }

    // The JSON of pwk stat --json on the file, checked for the figures that
    // hold for every file: the parts add up to the whole.
    json StatJson(const std::string& file) {
        const ProgramResult result = RunPwk({"stat", file, "--json"});
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        const json stat = json::parse(result.output);
        EXPECT_EQ(stat["size"].get<uint64_t>(), fs::file_size(file));
        EXPECT_EQ(stat["size"].get<uint64_t>(), kHeaderLength + stat["tree"]["block_bytes"].get<uint64_t>() +
                                                    stat["free"]["bytes"].get<uint64_t>());
        EXPECT_EQ(stat["free"]["bytes"].get<uint64_t>(), stat["free"]["between_regions"].get<uint64_t>() +
                                                             stat["free"]["past_data_end"].get<uint64_t>());
        uint64_t entries = stat["other_entries"]["entries"].get<uint64_t>();
        for (const json& table : stat["tables"]) entries += table["entries"].get<uint64_t>();
        // The name records are entries of the tree, of no table.
        EXPECT_EQ(stat["tree"]["entries"].get<uint64_t>(), entries + stat["tables"].size());
        return stat;
    }

    TempDir dir_;
    std::string file_ = dir_.File("data.pwk");
};

const json& Named(const json& list, const std::string& name) {
    for (const json& item : list) {
        if (item["name"] == name) return item;
    }
    ADD_FAILURE() << "no " << name << " in " << list.dump();
    static const json none = json::object();
    return none;
}

TEST_F(PwkStat, TablesKeysAndMemosInJson) {
    const json stat = StatJson(file_);
    ASSERT_EQ(stat["tables"].size(), 2u);
    EXPECT_EQ(stat["tables"][0]["name"], "ORDERS");  // in name order
    EXPECT_EQ(stat["pending_commit"], "none");
    EXPECT_EQ(stat["enciphered"], false);
    EXPECT_GE(stat["tree"]["depth"].get<int>(), 1);

    const json& orders = Named(stat["tables"], "ORDERS");
    EXPECT_EQ(orders["records"], 3);
    EXPECT_EQ(orders["record_length"], 20);
    struct KeyCase {
        const char* name;
        const char* kind;
        int entries;
        const char* state;
        json pendingFrom;
    };
    const KeyCase keys[] = {
        {"BY_ID", "key", 3, "complete", nullptr},
        {"BY_CUSTOMER", "key", 3, "complete", nullptr},
        // Never built: its entries are missing from the first record on.
        {"BY_ITEM", "index", 0, "pending", 2},
    };
    ASSERT_EQ(orders["keys"].size(), std::size(keys));
    uint64_t keyBytes = 0;
    for (const KeyCase& c : keys) {
        const json& key = Named(orders["keys"], c.name);
        EXPECT_EQ(key["kind"], c.kind) << c.name;
        EXPECT_EQ(key["entries"], c.entries) << c.name;
        EXPECT_EQ(key["state"], c.state) << c.name;
        EXPECT_EQ(key["pending_from"], c.pendingFrom) << c.name;
        keyBytes += key["bytes"].get<uint64_t>();
    }
    // A unique key's entry: 5 bytes in front, 4 of the value, 4 of the record number.
    EXPECT_EQ(Named(orders["keys"], "BY_ID")["bytes"], 3 * (5 + 4 + 4));
    const json& notes = Named(orders["memos"], "NOTES");
    EXPECT_EQ(notes["blob"], false);
    EXPECT_EQ(notes["records"], 2);
    EXPECT_EQ(notes["bytes"], 10 + 18);
    const json& photo = Named(orders["memos"], "PHOTO");
    EXPECT_EQ(photo["blob"], true);
    EXPECT_EQ(photo["records"], 1);
    EXPECT_EQ(photo["bytes"], 5);
    // The table's bytes hold its records (9 bytes of key each), keys and memos, and more.
    EXPECT_GT(orders["bytes"].get<uint64_t>(), 3 * (9 + 20) + keyBytes + 28 + 5);

    const json& people = Named(stat["tables"], "PEOPLE");
    EXPECT_EQ(people["records"], 2);
    EXPECT_EQ(people["record_length"], 12);
    EXPECT_EQ(Named(people["keys"], "BY_ID")["entries"], 2);
    EXPECT_TRUE(people["memos"].empty());
    EXPECT_EQ(stat["other_entries"]["entries"], 0);
}

TEST_F(PwkStat, TheSameInText) {
    ProgramResult result = RunPwk({"stat", file_});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    result.output = Unix(result.output);
    const std::vector<std::string> lines = {
        "file: " + file_ + "\n",
        "size: " + std::to_string(fs::file_size(file_)) + " bytes\n",
        "tables: 2\n",
        "table ORDERS: 3 records of 20 bytes, ",
        "  key BY_ID: 3 entries in 39 bytes, complete\n",
        "  index BY_ITEM: 0 entries in 0 bytes, pending from record 2\n",
        "  memo NOTES: 2 records, 28 bytes\n",
        "  BLOB PHOTO: 1 record, 5 bytes\n",
        "table PEOPLE: 2 records of 12 bytes, ",
        "free: 0 bytes (0 between regions, 0 past the data end)\n",
    };
    for (const std::string& line : lines) EXPECT_TRUE(Contains(result.output, line)) << line << result.output;
    EXPECT_TRUE(result.errors.empty()) << result.errors;
}

// The tree's shape as pwk check counts it, on a table of many pages; the
// check counts the tree's own empty-key entry, which stat leaves out.
TEST_F(PwkStat, TreeAsCheckSeesIt) {
    ASSERT_NO_FATAL_FAILURE(AddPeople());
    const json stat = StatJson(file_);
    EXPECT_EQ(Named(stat["tables"], "PEOPLE")["records"], 2999);
    const ProgramResult check = RunPwk({"check", file_});
    ASSERT_EQ(check.exitCode, 0) << check.output;
    std::smatch tree;
    ASSERT_TRUE(
        std::regex_search(check.output, tree, std::regex("tree: (\\d+) levels?, (\\d+) pages?, (\\d+) entr")))
        << check.output;
    EXPECT_GE(stat["tree"]["depth"].get<int>(), 2);
    EXPECT_EQ(stat["tree"]["depth"], std::stoi(tree[1]));
    EXPECT_EQ(stat["tree"]["pages"], std::stoi(tree[2]));
    EXPECT_EQ(stat["tree"]["entries"].get<uint64_t>() + 1, std::stoull(tree[3]));
}

// Free space of both sorts: blocks a crashed commit wrote past the data end,
// and a gap below a region that another writer left (the region of the one
// page moved up by a unit, its page with it). pwk check calls both files sound.
TEST_F(PwkStat, FreeSpace) {
    std::string bytes = ReadFile(file_);
    FileHeader header = DecodeHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
    ASSERT_EQ(StatJson(file_)["tree"]["pages"], 1);
    int s = 1;
    while (header.regionEnd[s] == header.regionStart[s]) ++s;
    ASSERT_EQ(header.regionStart[s], 0);
    ASSERT_EQ(header.regionEnd[s], s);
    header.regionStart[s] = 1;
    header.regionEnd[s] = s + 1;
    // The empty regions above lie past the data end: no free space of the file.
    for (int t = s + 1; t < kSizeClasses; ++t) header.regionStart[t] = header.regionEnd[t] = s + 5;
    header.rootPage = 1;
    header.shadowStart = header.shadowEnd = kHeaderLength + 256u * (s + 1);
    std::string block = bytes.substr(kHeaderLength, 256u * s);
    StoreLE32(reinterpret_cast<uint8_t*>(block.data()), kHeaderLength + 256);
    uint8_t head[kHeaderLength];
    EncodeHeader(header, head);
    WriteFile(file_,
              std::string(reinterpret_cast<char*>(head), kHeaderLength) + std::string(256, '\0') + block);
    ASSERT_EQ(RunPwk({"check", file_}).exitCode, 0) << RunPwk({"check", file_}).output;
    json stat = StatJson(file_);
    EXPECT_EQ(stat["free"]["between_regions"], 256);
    EXPECT_EQ(stat["free"]["past_data_end"], 0);
    EXPECT_EQ(stat["data_end"], kHeaderLength + 256u * (s + 1));
    EXPECT_EQ(Named(stat["tables"], "PEOPLE")["records"], 2);

    WriteFile(file_, ReadFile(file_) + std::string(3 * 256, '\0'));
    ASSERT_EQ(RunPwk({"check", file_}).exitCode, 0);
    stat = StatJson(file_);
    EXPECT_EQ(stat["free"]["between_regions"], 256);
    EXPECT_EQ(stat["free"]["past_data_end"], 3 * 256);
    EXPECT_TRUE(Contains(Unix(RunPwk({"stat", file_}).output),
                         "free: 1024 bytes (256 between regions, 768 past the data end)\n"));
}

#if !defined(_WIN32)
// A byte of NAME in PEOPLE's record (after the 4 bytes of ID), which no key holds.
constexpr const char* kNameByte = "4";

// A commit that a crash left pending, with its shadow area complete, is read
// through its shadow copies and named; the file stays as it is (the next
// writer copies the commit home).
TEST_F(PwkStat, PendingCommit) {
    const std::string sound = ReadFile(file_);
    const int writes = RunChild(kPendingCommit, {file_, "0", kNameByte});
    ASSERT_GT(writes, 0);
    std::string pending;
    for (int stop = 1; stop <= writes && pending.empty(); ++stop) {
        WriteFile(file_, sound);
        if (RunChild(kPendingCommit, {file_, std::to_string(stop), kNameByte}) != os::kFaultStopExitCode)
            continue;
        const std::string bytes = ReadFile(file_);
        const FileHeader header = DecodeHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
        if (header.shadowEnd != header.shadowStart) pending = bytes;
    }
    ASSERT_FALSE(pending.empty()) << "no write left a pending commit";
    const json stat = StatJson(file_);
    EXPECT_EQ(stat["pending_commit"], "complete");
    EXPECT_EQ(Named(stat["tables"], "PEOPLE")["records"], 2);
    EXPECT_TRUE(
        Contains(Unix(RunPwk({"stat", file_}).output), "pending commit: read through its shadow copies"));
    EXPECT_EQ(ReadFile(file_), pending);
}
#endif

// A file whose regions hold no block has no tree: a header written before the
// first commit (counter 0), or one that a new file's rolled-back first commit
// leaves. Both hold nothing, and check calls them sound.
TEST_F(PwkStat, FilesWithoutATree) {
    for (uint32_t counter : {0u, 5u}) {
        FileHeader header = DecodeHeader(reinterpret_cast<const uint8_t*>(ReadFile(file_).data()));
        header.changeCounter = counter;
        header.rootPage = 0;
        for (int t = 0; t < kSizeClasses; ++t) header.regionStart[t] = header.regionEnd[t] = 0;
        header.shadowStart = header.shadowEnd = kHeaderLength;
        uint8_t head[kHeaderLength];
        EncodeHeader(header, head);
        WriteFile(file_, std::string(reinterpret_cast<char*>(head), kHeaderLength));
        ASSERT_EQ(RunPwk({"check", file_}).exitCode, 0) << counter << RunPwk({"check", file_}).output;
        const json stat = StatJson(file_);
        EXPECT_EQ(stat["tree"]["depth"], 0) << counter;
        EXPECT_EQ(stat["tree"]["pages"], 0) << counter;
        EXPECT_TRUE(stat["tables"].empty()) << counter;
        EXPECT_EQ(stat["size"], kHeaderLength) << counter;
    }
}

// A root that claims a level above its own: its children do not fit their
// place, and the walk stops there instead of reading leaves as upper pages.
TEST_F(PwkStat, ARootOfTheWrongLevelIsDamage) {
    ASSERT_NO_FATAL_FAILURE(AddPeople());
    std::string bytes = ReadFile(file_);
    const FileHeader header = DecodeHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
    const size_t level = kHeaderLength + 256u * static_cast<uint32_t>(header.rootPage) + 12;
    ASSERT_EQ(bytes[level], 1) << "the root of two levels";
    bytes[level] = 2;
    WriteFile(file_, bytes);
    const ProgramResult result = RunPwk({"stat", file_, "--json"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.output.empty()) << result.output;
    EXPECT_TRUE(Contains(result.errors, "has level 0, which does not fit its place in the tree"))
        << result.errors;
    EXPECT_EQ(ReadFile(file_), bytes);
}

// The root's child table (uncompressed, after the page header) names a page
// inside a block of several units, or one child twice: the walk stops at that
// page with what is wrong, before reading anything from the wrong place.
TEST_F(PwkStat, ChildPagesThatAreNoPlaceInTheTree) {
    ASSERT_NO_FATAL_FAILURE(AddPeople());
    const std::string sound = ReadFile(file_);
    const FileHeader header = DecodeHeader(reinterpret_cast<const uint8_t*>(sound.data()));
    const size_t root = kHeaderLength + 256u * static_cast<uint32_t>(header.rootPage);
    const auto* bytes = reinterpret_cast<const uint8_t*>(sound.data());
    const uint32_t children = LoadLE16(bytes + root + 10);
    ASSERT_EQ(bytes[root + 12], 1) << "the root of two levels";
    ASSERT_GE(children, 2u);
    auto classOf = [&](uint32_t page) {
        for (int s = 1; s < kSizeClasses; ++s) {
            if (static_cast<int64_t>(page) >= header.regionStart[s] &&
                static_cast<int64_t>(page) < header.regionEnd[s])
                return s;
        }
        return 0;
    };
    uint32_t wide = 0;  // a child whose block is longer than a unit
    while (wide < children && classOf(LoadLE32(bytes + root + 13 + 4 * wide)) < 2) ++wide;
    ASSERT_LT(wide, children);
    auto withChild = [&](uint32_t i, uint32_t page) {
        std::string damaged = sound;
        StoreLE32(reinterpret_cast<uint8_t*>(damaged.data()) + root + 13 + 4 * i, page);
        return damaged;
    };
    struct Case {
        std::string bytes;
        std::string says;
    };
    const uint32_t first = LoadLE32(bytes + root + 13);
    const uint32_t inside = LoadLE32(bytes + root + 13 + 4 * wide) + 1;
    const Case cases[] = {
        {withChild(wide, inside), "page " + std::to_string(inside) + " does not start a block"},
        {withChild(1, first), "page " + std::to_string(first) + " is reached twice"},
    };
    for (const Case& c : cases) {
        WriteFile(file_, c.bytes);
        const ProgramResult result = RunPwk({"stat", file_});
        EXPECT_EQ(result.exitCode, 1) << c.says;
        EXPECT_TRUE(result.output.empty()) << result.output;
        EXPECT_TRUE(Contains(result.errors, "damaged: " + c.says)) << c.says << ": " << result.errors;
    }
}

// A file the user may only read: stat answers as on any file and leaves every
// byte as it was, its change counter included.
TEST_F(PwkStat, ReadOnlyFileUnchanged) {
    OpenToEveryone(dir_.path());
    fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = ReadFile(file_);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"stat", file_}, std::vector<std::string>{"stat", file_, "--json"}}) {
        ProgramResult result;
#if defined(_WIN32)
        result = RunPwk(args);
#else
        // As a user who may not write it (read_only_test.cpp's child).
        TempDir output;
        std::vector<std::string> childArgs = {output.File("out"), output.File("err")};
        childArgs.insert(childArgs.end(), args.begin(), args.end());
        result.exitCode = RunChild("PwkAsReader", childArgs);
        result.output = ReadFile(output.File("out"));
        result.errors = ReadFile(output.File("err"));
#endif
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_TRUE(Contains(result.output, "ORDERS")) << result.output;
    }
    EXPECT_EQ(ReadFile(file_), before);
    fs::permissions(file_, fs::perms::owner_write, fs::perm_options::add);
}

// A process that writes the file meanwhile is not in the way (stat reads as
// any shared reader does); one that holds it exclusively keeps stat out.
TEST_F(PwkStat, BesideAnotherProcess) {
    struct Case {
        const char* mode;  // of the other process's open, in decimal
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {"66", 0, ""},                                      // 0x42: read and write, shared
        {"18", 2, "another process holds it exclusively"},  // 0x12
    };
    for (const Case& c : cases) {
        TempDir signals;
        ChildProcess holder = StartChild(
            kHoldTableOpen, {file_ + "\\!PEOPLE", c.mode, signals.File("ready"), signals.File("release")});
        ASSERT_TRUE(WaitForPath(signals.File("ready")));
        const ProgramResult result = RunPwk({"stat", file_});
        CreateSignal(signals.File("release"));
        EXPECT_EQ(holder.Wait(), 0);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.mode << ": " << result.errors;
        EXPECT_TRUE(Contains(result.errors, c.says)) << c.mode << ": " << result.errors;
        if (c.exitCode == 0) {
            EXPECT_TRUE(Contains(result.output, "table PEOPLE: 2 records")) << result.output;
        }
    }
}

TEST_F(PwkStat, DamagedFilesGiveAClearErrorAndExit1) {
    const std::string sound = ReadFile(file_);
    auto changed = [&](size_t at, const std::string& with) {
        std::string bytes = sound;
        bytes.replace(at, with.size(), with);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    const Case cases[] = {
        {"not a Pinewick file", std::string(2000, 'x'), "not a Pinewick file"},
        {"shorter than its header", sound.substr(0, 100), "shorter than its 512-byte header"},
        {"the root page in no region", changed(0x1c, std::string("\x40\x00\x00\x00", 4)),
         "header is not valid"},
        {"a page's stored length too long", changed(kHeaderLength + 4, "\xff\xff"), "internal error"},
        {"cut inside the page", sound.substr(0, kHeaderLength + 300), "internal error"},
    };
    for (const Case& c : cases) {
        WriteFile(file_, c.bytes);
        for (const char* format : {"", "--json"}) {
            std::vector<std::string> args = {"stat", file_};
            if (format[0] != '\0') args.push_back(format);
            const ProgramResult result = RunPwk(args);
            EXPECT_EQ(result.exitCode, 1) << c.name << format;
            EXPECT_TRUE(result.output.empty()) << c.name << format << ": " << result.output;
            EXPECT_TRUE(Contains(result.errors, "damaged: ")) << c.name << format << ": " << result.errors;
            EXPECT_TRUE(Contains(result.errors, c.says)) << c.name << format << ": " << result.errors;
            EXPECT_TRUE(Contains(result.errors, "pwk check")) << c.name << format << ": " << result.errors;
        }
        EXPECT_EQ(ReadFile(file_), c.bytes) << c.name;
    }
}

TEST_F(PwkStat, UsageAndFilesThatCannotBeOpened) {
    WriteFile(Path("empty.pwk"), "");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"stat"}, "no file named"},
        {{"stat", file_, file_}, "one file only"},
        {{"stat", file_, "--jsn"}, "--jsn"},
        {{"stat", Path("missing.pwk")}, "no such file"},
        {{"stat", Path("missing.pwk") + "\\!ORDERS"}, "without \\! and a table"},
        {{"stat", Path("empty.pwk")}, "empty"},
    };
    for (const Case& c : cases) {
        const ProgramResult result = RunPwk(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.args.back();
        EXPECT_TRUE(result.output.empty()) << c.args.back();
        EXPECT_TRUE(Contains(result.errors, c.says)) << c.args.back() << ": " << result.errors;
    }
    ProgramResult help = RunPwk({"help", "stat"});
    help.output = Unix(help.output);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(Contains(help.output, "usage: pwk stat FILE [--json]\n")) << help.output;
    EXPECT_TRUE(Contains(help.output, "pending from a record number")) << help.output;
    EXPECT_TRUE(Contains(Unix(RunPwk({"help"}).output), "  stat FILE [--json]")) << RunPwk({"help"}).output;
}

}  // namespace
}  // namespace pwk::test
