// pwk recover, run as a user runs it on files damaged in several ways: every
// record that lies on a page that can still be read comes back (with each of
// its memos and BLOBs that is whole), the rest is reported, the file made
// checks as sound with its keys built, and the damaged file is left as it was.
// What a page holds is learnt from the sound file through the engine's own
// searches, never from the salvage.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "storage/coding.h"
#include "storage/page_cache.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "support/temp_dir.h"
#include "tables/entry_layout.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr uint32_t kReadMode = 0x100;  // direct, read only, shared

// Records long enough for several leaves, memos of up to three chunks and a
// BLOB in every record, and a second table after the first.
constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 40}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true},
           {"name": "BY_NAME", "components": ["NAME"], "nocase": true}],
  "memos": [{"name": "NOTES", "size": 700}],
  "blobs": [{"name": "PHOTO"}]
})";
constexpr int kPeople = 1200;
constexpr int kOthers = 50;

std::string Rows(int count) {
    std::string csv = "ID,NAME,NOTES,PHOTO\n";
    for (int i = 1; i <= count; ++i) {
        csv += std::to_string(i) + ",Name " + std::to_string(i * 7919 % 1000) + "," +
               std::string(static_cast<size_t>(i * 37 % 650), static_cast<char>('a' + i % 26)) + "," +
               (i % 3 == 0 ? "" : "AAEC/w==") + "\n";
    }
    return csv;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Where the entries of one table lie in the sound file: the leaf of each data
// record (by its ID) and of each memo's chunks, and of the definition.
struct TablePages {
    std::map<int32_t, int32_t> recordPage;                           // ID -> leaf
    std::map<std::pair<int32_t, int>, std::set<int32_t>> memoPages;  // (ID, memo) -> leaves
    std::set<int32_t> definitionPages;
    std::set<int32_t> statisticsPages;
    // Memos whose last chunk is full and the last entry of its leaf: whether
    // more followed on the next page cannot be told once a page is lost.
    std::set<std::pair<int32_t, int>> memosEndingFullPages;
    std::map<std::pair<int32_t, int>, int32_t> memoFirstPage;  // the leaf of chunk 0
};

struct SamplePages {
    int32_t root = 0;
    uint32_t blockLength[1 << 16] = {};  // by page number, for the pages of the tree
    std::map<std::string, TablePages> tables;
};

int32_t LeafOf(PwkFile& file, const TreeEntry* entry, bool* endsLeaf = nullptr) {
    CachedPage* leaf = nullptr;
    EXPECT_NE(FindExactWithPage(file, entry->Key(), entry->keyLength, &leaf), nullptr);
    if (leaf == nullptr) return -1;
    if (endsLeaf != nullptr) *endsLeaf = CompareKeys(Last(leaf->entries, file.emptyNode), entry) == 0;
    return leaf->pageNumber;
}

std::unique_ptr<SamplePages> MapPages(const std::string& path) {
    auto pages = std::make_unique<SamplePages>();
    PwkFile file;
    EXPECT_EQ(file.Open(path.c_str(), kReadMode, nullptr), 0u);
    pages->root = file.header.rootPage;
    for (int s = 1; s <= kLargestClass; ++s) {
        for (int32_t n = file.header.regionStart[s]; n < file.header.regionEnd[s]; n += s)
            pages->blockLength[n] = 256u * s;
    }
    for (const char* name : {"PEOPLE", "OTHER"}) {
        const TreeEntry* record = FindTableName(file, name, static_cast<uint32_t>(std::strlen(name)));
        EXPECT_NE(record, nullptr) << name;
        if (record == nullptr) continue;
        uint8_t table[4];
        std::memcpy(table, TableNameNumber(record), 4);
        TablePages& where = pages->tables[name];
        std::map<uint32_t, int32_t> idOf;  // record number -> ID
        for (TreeEntry* e = FirstOfTable(file, table); e != nullptr;) {
            OwnedEntry position(CopyKey(e));
            switch (ClassifyEntry(e)) {
                case EntryKind::kDataRecord: {
                    const auto id = static_cast<int32_t>(LoadLE32(e->Value()));
                    idOf[RawToNative(EntryRecordNumber(e))] = id;
                    where.recordPage[id] = LeafOf(file, e);
                    break;
                }
                case EntryKind::kMemoChunk: {
                    const std::pair<int32_t, int> memo{idOf.at(RawToNative(EntryRecordNumber(e))),
                                                       ChunkMemoNumber(e)};
                    bool endsLeaf = false;
                    const int32_t leaf = LeafOf(file, e, &endsLeaf);
                    where.memoPages[memo].insert(leaf);
                    if (ChunkNumber(e) == 0) where.memoFirstPage[memo] = leaf;
                    // The last chunk seen decides; a BLOB's length tells without it.
                    if (memo.second == 0 && endsLeaf && e->ValueLength() == kChunkContentLength)
                        where.memosEndingFullPages.insert(memo);
                    else
                        where.memosEndingFullPages.erase(memo);
                    break;
                }
                case EntryKind::kDefinitionBlock:
                    where.definitionPages.insert(LeafOf(file, e));
                    break;
                case EntryKind::kStatistics:
                    if (StatisticsSubject(e) == kTableStatistics)
                        where.statisticsPages.insert(LeafOf(file, e));
                    break;
                default:
                    break;
            }
            e = NextOfTable(file, table, position.get());
        }
    }
    file.EndOperation();
    file.Close();
    return pages;
}

// The rows of a table's JSON export by ID.
std::map<int64_t, json> Export(const std::string& table) {
    const ProgramResult result = RunPwk({"export", table, "--format", "json"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    std::map<int64_t, json> rows;
    if (result.exitCode != 0) return rows;
    for (const json& row : json::parse(result.output)) rows[row["ID"].get<int64_t>()] = row;
    return rows;
}

class PwkRecover : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        sample_ = dir_->File("sample.pwk");
        WriteFile(dir_->File("schema.json"), kSchema);
        for (const auto& [table, count] :
             {std::pair<const char*, int>{"PEOPLE", kPeople}, {"OTHER", kOthers}}) {
            const std::string name = sample_ + "\\!" + table;
            WriteFile(dir_->File("rows.csv"), Rows(count));
            ASSERT_EQ(RunPwk({"create", name, "--schema", dir_->File("schema.json")}).exitCode, 0);
            const ProgramResult imported = RunPwk({"import", name, dir_->File("rows.csv")});
            ASSERT_EQ(imported.exitCode, 0) << imported.errors;
        }
        pages_ = MapPages(sample_).release();
        for (const char* table : {"PEOPLE", "OTHER"}) rows_[table] = Export(sample_ + "\\!" + table);
    }
    static void TearDownTestSuite() {
        delete pages_;
        delete dir_;
    }

    static TempDir* dir_;
    static std::string sample_;
    static SamplePages* pages_;
    static std::map<std::string, std::map<int64_t, json>> rows_;
};

TempDir* PwkRecover::dir_ = nullptr;
std::string PwkRecover::sample_;
SamplePages* PwkRecover::pages_ = nullptr;
std::map<std::string, std::map<int64_t, json>> PwkRecover::rows_;

// A page that no longer decodes: its stored length no longer fits its block.
void BreakPage(std::string& bytes, int32_t page) {
    const size_t at = 512 + 256u * static_cast<uint32_t>(page) + 4;
    bytes[at] = '\x01';
    bytes[at + 1] = '\x7F';
}

bool Intersects(const std::set<int32_t>& pages, const std::set<int32_t>& damaged) {
    for (int32_t page : pages) {
        if (damaged.count(page) != 0) return true;
    }
    return false;
}

TEST_F(PwkRecover, EveryRecordOnAPageThatCanBeReadComesBack) {
    ASSERT_NE(pages_, nullptr);
    const TablePages& people = pages_->tables.at("PEOPLE");
    const std::string sound = ReadFile(sample_);
    // A page that holds some of the chunks of a memo, whose other chunks lie
    // on another page.
    int32_t splitMemoPage = -1;
    int32_t splitMemoHead = -1;  // the page of the first chunk of one that goes on elsewhere
    for (const auto& [memo, pages] : people.memoPages) {
        if (pages.size() < 2) continue;
        splitMemoPage = *pages.rbegin();
        if (people.memoFirstPage.at(memo) != *pages.rbegin()) splitMemoHead = people.memoFirstPage.at(memo);
    }
    ASSERT_GE(splitMemoPage, 0);
    ASSERT_GE(splitMemoHead, 0);
    struct Case {
        const char* what;
        std::set<int32_t> damaged;  // pages broken
        size_t cut;                 // or the length the file is cut to (0: not cut)
        bool header = false;        // or the header's signature broken
    };
    const Case cases[] = {
        {"a leaf of data records", {people.recordPage.at(kPeople / 2)}, 0},
        {"a leaf of memo chunks", {splitMemoPage}, 0},
        {"the leaf of the first chunks of a memo", {splitMemoHead}, 0},
        {"the root, an upper page", {pages_->root}, 0},
        {"the leaf of a definition", {*people.definitionPages.begin()}, 0},
        // The table frames are rewritten by every commit, so they lie at the
        // end, and a cut loses them.
        {"a file cut short", {}, sound.size() * 4 / 5 / 512 * 512},
        // Without its signature the header is no guide: the whole file is
        // searched for pages, and they are all found.
        {"the header", {}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string damaged = dir.File("damaged.pwk");
        const std::string out = dir.File("out.pwk");
        std::string bytes = sound;
        std::set<int32_t> lost = c.damaged;
        for (int32_t page : c.damaged) BreakPage(bytes, page);
        if (c.cut != 0) {
            bytes.resize(c.cut);
            for (uint32_t page = 0; page < (1u << 16); ++page) {
                if (pages_->blockLength[page] != 0 && 512 + 256u * page + pages_->blockLength[page] > c.cut)
                    lost.insert(static_cast<int32_t>(page));
            }
        }
        if (c.header) bytes[0x0e] = 'X';
        WriteFile(damaged, bytes);

        const ProgramResult recovered = RunPwk({"recover", damaged, out});
        EXPECT_EQ(recovered.exitCode, 1) << recovered.output << recovered.errors;
        EXPECT_TRUE(lost.empty() ||
                    Contains(recovered.output, "page " + std::to_string(*lost.begin()) + " ("))
            << recovered.output;
        EXPECT_EQ(ReadFile(damaged), bytes) << "the damaged file was changed";
        const ProgramResult check = RunPwk({"check", out});
        EXPECT_EQ(check.exitCode, 0) << check.output;

        for (const auto& [table, where] : pages_->tables) {
            SCOPED_TRACE(table);
            const bool tableLost = Intersects(where.definitionPages, lost);
            std::map<int64_t, json> expected;
            if (!tableLost) {
                for (const auto& [id, page] : where.recordPage) {
                    if (lost.count(page) != 0) continue;
                    json row = rows_.at(table).at(id);
                    for (const auto& [memo, column] :
                         {std::pair<int, const char*>{0, "NOTES"}, {1, "PHOTO"}}) {
                        const auto chunks = where.memoPages.find({id, memo});
                        if (chunks != where.memoPages.end() &&
                            (Intersects(chunks->second, lost) ||
                             where.memosEndingFullPages.count({id, memo}) != 0))
                            row[column] = "";
                    }
                    expected[id] = row;
                }
            }
            const std::string name = out + "\\!" + table;
            if (tableLost) {
                // Under its name, unless the page of its name record went too.
                EXPECT_TRUE(Contains(recovered.output, ": lost,")) << recovered.output;
                EXPECT_NE(RunPwk({"count", name}).exitCode, 0);
                continue;
            }
            const std::map<int64_t, json> rows = Export(name);
            EXPECT_EQ(rows.size(), expected.size());
            for (const auto& [id, row] : expected) {
                const auto found = rows.find(id);
                if (found == rows.end()) {
                    ADD_FAILURE() << "record " << id << " did not come back";
                } else {
                    EXPECT_EQ(found->second, row) << "record " << id;
                }
            }
            // The keys were built for the records that came back.
            for (const char* key : {"BY_ID", "BY_NAME"}) {
                const ProgramResult counted = RunPwk({"count", name, "--key", key});
                EXPECT_EQ(counted.output, std::to_string(expected.size()) + "\n") << key << counted.errors;
            }
            if (!Intersects(where.statisticsPages, lost)) {
                const size_t had = rows_.at(table).size();
                EXPECT_TRUE(Contains(
                    recovered.output,
                    "table " + table + ": " + std::to_string(expected.size()) + " records recovered" +
                        (expected.size() == had ? ", all it had"
                                                : " of the " + std::to_string(had) + " it had")))
                    << recovered.output;
            }
        }
    }
}

// A sound file comes back whole, and exit 0 says so.
TEST_F(PwkRecover, ASoundFileComesBackWhole) {
    TempDir dir;
    const std::string out = dir.File("copy.pwk");
    const ProgramResult recovered = RunPwk({"recover", sample_, out});
    EXPECT_EQ(recovered.exitCode, 0) << recovered.output << recovered.errors;
    EXPECT_TRUE(Contains(recovered.output, "pages: ") &&
                Contains(recovered.output, ", 0 could not be read") &&
                Contains(recovered.output, "result: everything was recovered"))
        << recovered.output;
    for (const char* table : {"PEOPLE", "OTHER"}) EXPECT_EQ(Export(out + "\\!" + table), rows_.at(table));
    EXPECT_EQ(RunPwk({"check", out}).exitCode, 0);
}

// A record whose number a damaged key changed comes back under its new
// number, but its memo and BLOB, filed under the old one, cannot: they are
// reported as dropped, and the salvage is not called whole.
TEST_F(PwkRecover, MemosOfARecordWhoseNumberChangedAreReportedDropped) {
    TempDir dir;
    const std::string damaged = dir.File("damaged.pwk");
    CopyFile(sample_, damaged);
    constexpr int32_t kId = 2;  // a record with a memo and a BLOB
    {
        PwkFile file;
        ASSERT_EQ(file.Open(damaged.c_str(), 0x112, nullptr), 0u);
        file.EnterWriteMode();
        const TreeEntry* name = FindTableName(file, "PEOPLE", 6);
        ASSERT_NE(name, nullptr);
        uint8_t table[4];
        std::memcpy(table, TableNameNumber(name), 4);
        TreeEntry* record = nullptr;
        for (TreeEntry* e = FirstOfTable(file, table); e != nullptr && record == nullptr;) {
            if (ClassifyEntry(e) == EntryKind::kDataRecord &&
                static_cast<int32_t>(LoadLE32(e->Value())) == kId)
                record = e;
            OwnedEntry position(CopyKey(e));
            if (record == nullptr) e = NextOfTable(file, table, position.get());
        }
        ASSERT_NE(record, nullptr);
        const std::string image(reinterpret_cast<const char*>(record->Value()), record->ValueLength());
        uint8_t number[4];
        std::memcpy(number, EntryRecordNumber(record), 4);
        number[1] ^= 0x40;  // one bit of the number, as one damaged byte changes it
        DeleteEntry(file, record);
        InsertEntry(file, NewDataEntry(table, number, reinterpret_cast<const uint8_t*>(image.data()),
                                       static_cast<uint32_t>(image.size()))
                              .release());
        ASSERT_EQ(file.EndOperation(), 0u);
        file.Close();
    }
    const std::string out = dir.File("out.pwk");
    const ProgramResult recovered = RunPwk({"recover", damaged, out});
    EXPECT_EQ(recovered.exitCode, 1) << recovered.output << recovered.errors;
    EXPECT_TRUE(Contains(recovered.output, "2 memos dropped") &&
                Contains(recovered.output, "memo NOTES: dropped, its record was not recovered") &&
                Contains(recovered.output, "memo PHOTO: dropped, its record was not recovered"))
        << recovered.output;
    std::map<int64_t, json> expected = rows_.at("PEOPLE");
    expected[kId]["NOTES"] = "";
    expected[kId]["PHOTO"] = "";
    EXPECT_EQ(Export(out + "\\!PEOPLE"), expected);
}

// What recover refuses, and that a refused or failed recover leaves every file
// as it was and nothing new in the folder.
TEST_F(PwkRecover, RefusesWhatWouldLoseDataAndLeavesNothingWhenItFails) {
    TempDir dir;
    const std::string source = dir.File("source.pwk");
    CopyFile(sample_, source);
    const std::string existing = dir.File("existing.pwk");
    WriteFile(existing, "keep me");
    const std::string link = dir.File("link.pwk");
    std::error_code failed;
    fs::create_hard_link(source, link, failed);
    const bool linked = !failed;
    const std::string garbage = dir.File("garbage.pwk");
    WriteFile(garbage, std::string(4096, '\x5A'));
    fs::create_directory(dir.File("folder"));

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    std::vector<Case> cases = {
        {"an output that exists", {"recover", source, existing}, 1, "give --replace"},
        {"the file itself as output", {"recover", source, source}, 2, "is the file being recovered"},
        {"a folder as output", {"recover", source, dir.File("folder")}, 2, "is a folder"},
        {"a missing file", {"recover", dir.File("missing.pwk"), dir.File("new.pwk")}, 2, "no such file"},
        {"a file with nothing to salvage",
         {"recover", garbage, dir.File("new.pwk")},
         1,
         "no table could be read"},
        {"one name only", {"recover", source}, 2, "usage: pwk recover"},
        {"an unknown option",
         {"recover", source, dir.File("new.pwk"), "--force"},
         2,
         "unknown option '--force'"},
    };
    if (linked)
        cases.push_back({"a second name of the file",
                         {"recover", source, link, "--replace"},
                         2,
                         "is the file being recovered"});
    const std::string before = ReadFile(source);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> listing;
        for (const auto& entry : fs::directory_iterator(dir.path())) listing.insert(entry.path().string());
        const ProgramResult result = RunPwk(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output << result.errors;
        EXPECT_TRUE(Contains(result.errors, c.says)) << result.errors;
        std::set<std::string> after;
        for (const auto& entry : fs::directory_iterator(dir.path())) after.insert(entry.path().string());
        EXPECT_EQ(after, listing) << "the folder changed";
        EXPECT_EQ(ReadFile(source), before);
        EXPECT_EQ(ReadFile(existing), "keep me");
    }

    // --replace replaces an existing output with the salvage.
    const ProgramResult replaced = RunPwk({"recover", source, existing, "--replace"});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.output << replaced.errors;
    EXPECT_EQ(Export(existing + "\\!OTHER"), rows_.at("OTHER"));
}

// Records so long that each fills a leaf of the largest block alone.
constexpr const char* kLongSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "TEXT", "type": "string", "size": 14990}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true}]
})";

// Where the data record of the ID lies: its leaf and that leaf's block length.
void FindRecordPage(const std::string& path, int32_t id, int32_t* page, uint32_t* blockLength) {
    PwkFile file;
    ASSERT_EQ(file.Open(path.c_str(), kReadMode, nullptr), 0u);
    const TreeEntry* name = FindTableName(file, "LONG", 4);
    ASSERT_NE(name, nullptr);
    uint8_t table[4];
    std::memcpy(table, TableNameNumber(name), 4);
    for (TreeEntry* e = FirstOfTable(file, table); e != nullptr && *page < 0;) {
        OwnedEntry position(CopyKey(e));
        if (ClassifyEntry(e) == EntryKind::kDataRecord && static_cast<int32_t>(LoadLE32(e->Value())) == id)
            *page = LeafOf(file, e);
        e = NextOfTable(file, table, position.get());
    }
    for (int s = 1; s <= kLargestClass; ++s) {
        for (int32_t n = file.header.regionStart[s]; n < file.header.regionEnd[s]; n += s) {
            if (n == *page) *blockLength = 256u * s;
        }
    }
    file.EndOperation();
    file.Close();
}

// A leaf that still decodes but whose last entry a damaged length made longer
// than a page can hold: the total length in the entry's head grows by the
// padding after it, and the page's lengths with it. Recover leaves that entry
// out, says so, and salvages the rest.
TEST(PwkRecoverLengths, AnEntryLongerThanAPageHoldsIsLeftOut) {
    TempDir dir;
    const std::string sound = dir.File("long.pwk");
    const std::string name = sound + "\\!LONG";
    WriteFile(dir.File("schema.json"), kLongSchema);
    std::string csv = "ID,TEXT\n";
    std::map<int32_t, std::string> texts;
    for (int32_t id = 1; id <= 4; ++id) {
        // No run of equal bytes: the page is stored as it is.
        std::string text(14990, ' ');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + id) % 26);
        texts[id] = text;
        csv += std::to_string(id) + "," + text + "\n";
    }
    WriteFile(dir.File("rows.csv"), csv);
    ASSERT_EQ(RunPwk({"create", name, "--schema", dir.File("schema.json")}).exitCode, 0);
    ASSERT_EQ(RunPwk({"import", name, dir.File("rows.csv")}).exitCode, 0);

    int32_t page = -1;
    uint32_t blockLength = 0;
    FindRecordPage(sound, 2, &page, &blockLength);
    ASSERT_GE(page, 0);
    const std::string sourceBytes = ReadFile(sound);
    const size_t at = 512 + 256u * static_cast<uint32_t>(page);
    auto u16 = [&](size_t offset) {
        return LoadLE16(reinterpret_cast<const uint8_t*>(sourceBytes.data()) + offset);
    };
    const uint32_t stored = u16(at + 4);
    ASSERT_EQ(u16(at + 6), stored) << "the page is compressed";
    ASSERT_EQ(sourceBytes[at + 12], 0) << "not a leaf";
    // The entries' heads, to the last one's total length.
    size_t offset = at + 13;
    size_t lastTotal = 0;  // where the last entry's total length lies (0: it has none)
    uint32_t total = 0;
    for (uint32_t n = u16(at + 10); n != 0; --n) {
        const uint8_t flags = static_cast<uint8_t>(sourceBytes[offset++]);
        lastTotal = (flags & 0x80) != 0 ? offset : 0;
        if (lastTotal != 0) {
            total = u16(offset);
            offset += 2;
        }
        if ((flags & 0x40) != 0) offset += 2;
        offset += total - (flags & 0x3F);
    }
    ASSERT_EQ(offset, at + stored);
    ASSERT_NE(lastTotal, 0u);
    ASSERT_GT(total, 14990u) << "the record is not the page's last entry";
    // 15076 bytes: the longest entry a page holds alone.
    constexpr uint32_t kLongest = 15076;
    ASSERT_GT(total + blockLength - stored, kLongest) << "the padding cannot make an entry too long";

    struct Case {
        uint32_t length;  // the damaged total length
        const char* says;
    };
    const Case cases[] = {
        // Left out: the target could not hold it.
        {total + blockLength - stored, "entries not recovered: 1, longer than a page holds"},
        // Held by the target, and dropped as a record of the wrong length.
        {kLongest, ": its image is 15067 bytes, not 14994"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string bytes = sourceBytes;
        auto setU16 = [&](size_t at16, uint32_t value) {
            bytes[at16] = static_cast<char>(value & 0xFF);
            bytes[at16 + 1] = static_cast<char>(value >> 8);
        };
        setU16(lastTotal, c.length);
        setU16(at + 4, stored + c.length - total);
        setU16(at + 6, stored + c.length - total);
        const std::string damaged = dir.File("damaged.pwk");
        WriteFile(damaged, bytes);

        const std::string out = dir.File("out.pwk");
        const ProgramResult recovered = RunPwk({"recover", damaged, out, "--replace"});
        EXPECT_EQ(recovered.exitCode, 1) << recovered.output << recovered.errors;
        EXPECT_TRUE(Contains(recovered.output, c.says) &&
                    Contains(recovered.output, "table LONG: 3 records recovered of the 4 it had") &&
                    Contains(recovered.output, "result: recovered what could be read"))
            << recovered.output << recovered.errors;
        if (c.length > kLongest) {
            EXPECT_TRUE(Contains(recovered.output, "page " + std::to_string(page) + " (at "))
                << recovered.output;
        }
        EXPECT_EQ(ReadFile(damaged), bytes) << "the damaged file was changed";
        const ProgramResult exported = RunPwk({"export", out + "\\!LONG"});
        // Compared whole but not printed: each record is 15000 bytes.
        EXPECT_TRUE(exported.output ==
                    "ID,TEXT\n1," + texts[1] + "\n3," + texts[3] + "\n4," + texts[4] + "\n")
            << exported.errors;
        EXPECT_EQ(RunPwk({"count", out + "\\!LONG", "--key", "BY_ID"}).output, "3\n");
    }
}

}  // namespace
}  // namespace pwk::test
