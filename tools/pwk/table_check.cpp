#include "table_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file_check.h"
#include "storage/coding.h"
#include "storage/internal_error.h"
#include "storage/record_tree.h"
#include "tables/entry_layout.h"
#include "tables/key_encoding.h"
#include "tables/table_definition.h"

namespace pwk::tool {
namespace {

std::string TableNumberText(const uint8_t table[4]) {
    return Format("%02X%02X%02X%02X", table[0], table[1], table[2], table[3]);
}

// 0 stands for "nothing to rebuild", above every record number: records are
// compared with it as R - 1 < M - 1, as the writes compare them.
bool BelowRebuildFrom(uint32_t record, uint32_t rebuildFrom) { return record - 1 < rebuildFrom - 1; }

// A scratch table block holding a stored description; whatever the reading
// attached is released with it.
struct ScratchTable {
    Drv_FCB block{};
    ~ScratchTable() {
        ReleaseDescription(&block);
        std::free(block.collationBuffer);
    }
};

struct KeyState {
    bool statisticsFound = false;
    uint32_t count = 0;
    uint32_t rebuildFrom = 0;
    uint64_t entries = 0;
};

// The chunks of one memo of one record, as the walk meets them.
struct ChunkRun {
    bool open = false;
    uint32_t record = 0;
    uint8_t memo = 0;
    uint32_t nextChunk = 0;
    bool numberingBroken = false;
    bool prefixSeen = false;
    uint32_t prefix = 0;
    uint64_t bytes = 0;
};

class TableChecker {
public:
    TableChecker(PwkFile& file, CheckReport& report)
        : file_(file),
          report_(report),
          stepLimit_((report.levels.empty() ? 0 : report.levels[0].entries) + 1) {}

    void Run();

private:
    // An ascending walk from a probe key: each step is a search for the least
    // key above the last one, so no entry pointer is kept across the fetches a
    // visit makes, and a walk ends after stepLimit_ steps at the latest.
    class Walk {
    public:
        Walk(TableChecker& checker, OwnedEntry from) : checker_(checker), position_(std::move(from)) {}
        const TreeEntry* Next() {
            if (steps_++ >= checker_.stepLimit_) return nullptr;
            const TreeEntry* entry = NextEntry(checker_.file_, position_.get());
            if (entry != nullptr) position_.reset(CopyKey(entry));
            return entry;
        }
        // Goes on from another probe key above the last one; the steps
        // taken so far still count.
        void Restart(OwnedEntry from) { position_ = std::move(from); }

    private:
        TableChecker& checker_;
        OwnedEntry position_;
        uint64_t steps_ = 0;
    };

    void Problem(std::string text) {
        if (report_.problems.size() < kMaxListed) report_.problems.push_back(std::move(text));
        ++report_.problemCount;
    }
    void TableProblem(const std::string& text) { Problem("table " + name_ + ": " + text); }

    void CollectNames();
    void CheckTable(const uint8_t table[4]);
    bool ReadDescription(ScratchTable& scratch);
    void ReadStatistics(const Drv_FCB& block);
    void CheckKeyEntry(const Drv_FCB& block, const TreeEntry* entry);
    void CheckDataRecord(Drv_FCB& block, const TreeEntry* entry);
    std::vector<uint32_t> KeysMissing(Drv_FCB& block, const TreeEntry* entry, uint32_t record);
    void CheckChunk(const Drv_FCB& block, const TreeEntry* entry);
    void CloseChunkRun(const Drv_FCB& block);
    void CompareCounts(const Drv_FCB& block);
    bool RecordExists(const uint8_t table[4], uint32_t record);
    std::string KeyName(const Drv_FCB& block, uint32_t k) const;
    std::string MemoName(const Drv_FCB& block, uint32_t m) const;

    PwkFile& file_;
    CheckReport& report_;
    const uint64_t stepLimit_;
    std::map<uint32_t, std::string> names_;  // table number (native) -> its first name
    std::set<uint32_t> tablesSeen_;

    // The table being checked.
    std::string name_;
    bool keysComparable_ = false;
    // Without a collation record the table's OEM flag is not known.
    bool oemUnknown_ = false;
    bool tableStatisticsFound_ = false;
    uint32_t tableCount_ = 0;
    uint64_t dataRecords_ = 0;
    std::vector<KeyState> keys_;
    std::set<uint32_t> unknownKeysReported_;
    std::set<uint32_t> orphanRecordsReported_;
    ChunkRun chunks_;
};

void TableChecker::Run() {
    CollectNames();
    // Each table's entries lie together, below the name records: the walk
    // visits the first entry of each table number and jumps past the rest.
    Walk walk(*this, OwnedEntry(NewEntry(0, 0)));
    for (const TreeEntry* entry = walk.Next(); entry != nullptr && entry->Key()[0] < kTableNameByte;
         entry = walk.Next()) {
        if (entry->keyLength < kRawNumberLength) {
            // As for a table without a name record: damage only in a file of tables.
            if (!names_.empty())
                Problem(Format("an entry of %u key bytes belongs to no table", entry->keyLength));
            continue;
        }
        uint8_t table[kRawNumberLength];
        std::memcpy(table, entry->Key(), kRawNumberLength);
        tablesSeen_.insert(RawToNative(table));
        try {
            CheckTable(table);
        } catch (const InternalError& error) {
            Problem(Format("table number %s: the engine stopped its check: internal error %d",
                           TableNumberText(table).c_str(), error.code));
        }
        walk.Restart(TableEndProbe(table));
    }
    for (const auto& [number, name] : names_) {
        if (tablesSeen_.count(number) == 0) Problem("table " + name + ": its definition is missing");
    }
}

void TableChecker::CollectNames() {
    Walk walk(*this, FirstTableNameProbe());
    for (const TreeEntry* entry = walk.Next(); entry != nullptr; entry = walk.Next()) {
        if (ClassifyEntry(entry) != EntryKind::kTableName) {
            if (entry->Key()[0] == kTableNameByte)
                Problem("a table name record does not hold a table number");
            continue;
        }
        const std::string name(reinterpret_cast<const char*>(TableNameBytes(entry)), TableNameLength(entry));
        names_.emplace(RawToNative(TableNameNumber(entry)), name);
    }
}

bool TableChecker::RecordExists(const uint8_t table[4], uint32_t record) {
    uint8_t raw[kRawNumberLength];
    NativeToRaw(record, raw);
    return FindDataRecord(file_, table, raw) != nullptr;
}

std::string TableChecker::KeyName(const Drv_FCB& block, uint32_t k) const {
    const char* name = block.keys[k].name;
    return name != nullptr && name[0] != '\0' ? std::string(name) : Format("number %u", k + 1);
}

std::string TableChecker::MemoName(const Drv_FCB& block, uint32_t m) const {
    const char* name = block.memos[m].name;
    return name != nullptr && name[0] != '\0' ? std::string(name) : Format("number %u", m + 1);
}

void TableChecker::CheckTable(const uint8_t table[4]) {
    const auto known = names_.find(RawToNative(table));
    if (known == names_.end()) {
        // The engine keeps any entries, and a file that holds no table at all
        // is not the tables layer's: its entries are taken for a lost table
        // only beside the name records of other tables, or when they have a
        // table's own records.
        uint64_t entries = 0;
        bool tableShaped = !names_.empty();
        Walk walk(*this, TableProbe(table));
        for (const TreeEntry* entry = walk.Next(); entry != nullptr && BelongsToTable(entry, table);
             entry = walk.Next()) {
            ++entries;
            const EntryKind kind = ClassifyEntry(entry);
            if (kind == EntryKind::kDefinitionBlock || kind == EntryKind::kStatistics) tableShaped = true;
        }
        if (tableShaped) {
            Problem(Format("table number %s: %llu entries, and no name record names the table",
                           TableNumberText(table).c_str(), static_cast<unsigned long long>(entries)));
        }
        return;
    }
    name_ = known->second;
    ScratchTable scratch;
    Drv_FCB& block = scratch.block;
    block.file = &file_;
    std::memcpy(block.tableNumber, table, kRawNumberLength);
    if (!ReadDescription(scratch)) return;
    ReadStatistics(block);

    dataRecords_ = 0;
    unknownKeysReported_.clear();
    orphanRecordsReported_.clear();
    chunks_ = ChunkRun{};
    Walk walk(*this, TableProbe(table));
    for (const TreeEntry* entry = walk.Next(); entry != nullptr && BelongsToTable(entry, table);
         entry = walk.Next()) {
        switch (ClassifyEntry(entry)) {
            case EntryKind::kKeyEntry:
                CheckKeyEntry(block, entry);
                break;
            case EntryKind::kDataRecord:
                CheckDataRecord(block, entry);
                break;
            case EntryKind::kMemoChunk:
                CheckChunk(block, entry);
                break;
            case EntryKind::kStatistics:
            case EntryKind::kDefinitionBlock:
            case EntryKind::kCollation:
                break;
            default:
                TableProblem(
                    Format("an entry of kind %02X has no known layout (key %u bytes, value %u bytes)",
                           entry->keyLength > kKindOffset ? entry->Key()[kKindOffset] : 0, entry->keyLength,
                           entry->ValueLength()));
                break;
        }
    }
    CloseChunkRun(block);
    CompareCounts(block);
}

// The stored definition into the scratch block, and its collation record;
// false when the definition cannot be read, which ends the table's check.
bool TableChecker::ReadDescription(ScratchTable& scratch) {
    Drv_FCB& block = scratch.block;
    uint8_t firstBlock[kDefinitionKeyLength];
    std::memcpy(firstBlock, block.tableNumber, kRawNumberLength);
    firstBlock[kKindOffset] = kDefinitionKind;
    firstBlock[5] = firstBlock[6] = 0;
    if (FindExact(file_, firstBlock, kDefinitionKeyLength) == nullptr) {
        TableProblem("its definition is missing");
        return false;
    }
    try {
        TransferDefinition(&block, kReadDefinition);
    } catch (const InternalError& error) {
        TableProblem(Format("its definition cannot be read: internal error %d", error.code));
        return false;
    }
    for (uint32_t i = 0; i < block.keyCount; ++i) block.keys[i].kind = i;

    uint8_t collationKey[kCollationKeyLength];
    std::memcpy(collationKey, block.tableNumber, kRawNumberLength);
    collationKey[kKindOffset] = kCollationKind;
    collationKey[5] = kCollationSubKey;
    keysComparable_ = false;
    oemUnknown_ = false;
    if (const TreeEntry* collation = FindExact(file_, collationKey, kCollationKeyLength)) {
        try {
            LoadCollation(&block, collation);
            keysComparable_ = true;
        } catch (const InternalError& error) {
            TableProblem(Format("its collation record cannot be read: internal error %d", error.code));
        }
    } else {
        // Tables renamed or emptied by earlier versions of the driver lost the
        // record; that is no damage. Their keys were built with the default
        // collation, as a table without the record is opened, and with the OEM
        // flag of the program's declaration, which the file does not keep:
        // either flag is accepted.
        keysComparable_ = true;
        oemUnknown_ = true;
    }
    // Without a readable collation table the records' key entries cannot be
    // recomputed; the other checks go on.
    return true;
}

void TableChecker::ReadStatistics(const Drv_FCB& block) {
    uint8_t key[kStatisticsKeyLength];
    std::memcpy(key, block.tableNumber, kRawNumberLength);
    key[kKindOffset] = kStatisticsKind;
    key[5] = kTableStatistics;
    const TreeEntry* table = FindExact(file_, key, kStatisticsKeyLength);
    tableStatisticsFound_ = table != nullptr && ClassifyEntry(table) == EntryKind::kStatistics;
    tableCount_ = tableStatisticsFound_ ? StatisticsCount(table) : 0;
    if (!tableStatisticsFound_) TableProblem("its statistics record is missing");

    keys_.assign(block.keyCount, KeyState{});
    for (uint32_t k = 0; k < block.keyCount; ++k) {
        key[5] = static_cast<uint8_t>(k);
        const TreeEntry* record = FindExact(file_, key, kStatisticsKeyLength);
        // A key without a statistics record is given a fresh one by the next
        // write (count 0, nothing to rebuild): not damage by itself.
        if (record == nullptr || ClassifyEntry(record) != EntryKind::kStatistics) continue;
        keys_[k].statisticsFound = true;
        keys_[k].count = StatisticsCount(record);
        keys_[k].rebuildFrom = StatisticsRebuildFrom(record);
    }
}

void TableChecker::CheckKeyEntry(const Drv_FCB& block, const TreeEntry* entry) {
    const uint32_t k = entry->Key()[kKindOffset];
    const uint32_t record = RawToNative(KeyEntryRecordNumber(entry));
    if (k >= block.keyCount) {
        if (unknownKeysReported_.insert(k).second)
            TableProblem(
                Format("it has entries of key number %u, which its definition does not have", k + 1));
        return;
    }
    KeyState& key = keys_[k];
    ++key.entries;
    // An on-demand rebuild replaces the entries from the rebuild-from number
    // on, and writes leave the stale ones there until then.
    if (key.rebuildFrom != 0 && !BelowRebuildFrom(record, key.rebuildFrom)) return;
    if (!RecordExists(block.tableNumber, record)) {
        TableProblem(Format("key %s: an entry points at record %u, which does not exist",
                            KeyName(block, k).c_str(), record));
    }
}

void TableChecker::CheckDataRecord(Drv_FCB& block, const TreeEntry* entry) {
    ++dataRecords_;
    const uint32_t record = RawToNative(EntryRecordNumber(entry));
    if (entry->ValueLength() != block.recordLength) {
        TableProblem(Format("record %u: its image is %u bytes, not the record length %u", record,
                            entry->ValueLength(), block.recordLength));
        return;
    }
    if (!keysComparable_) return;
    std::vector<uint32_t> missing = KeysMissing(block, entry, record);
    if (!missing.empty() && oemUnknown_) {
        block.attributes = static_cast<uint8_t>(block.attributes | ATTR_OEM);
        std::vector<uint32_t> asOem = KeysMissing(block, entry, record);
        block.attributes = static_cast<uint8_t>(block.attributes & ~ATTR_OEM);
        if (asOem.size() < missing.size()) missing = std::move(asOem);
    }
    for (uint32_t k : missing)
        TableProblem(
            Format("record %u: its entry is missing from key %s", record, KeyName(block, k).c_str()));
}

// The maintained, up-to-date keys that lack the record's entry, as the block's
// collation and OEM flag build the entries.
std::vector<uint32_t> TableChecker::KeysMissing(Drv_FCB& block, const TreeEntry* entry, uint32_t record) {
    std::vector<uint8_t> image(entry->Value(), entry->Value() + entry->ValueLength());
    uint8_t raw[kRawNumberLength];
    NativeToRaw(record, raw);
    // Key entries are built from the image in the program's character set.
    ConvertRecordStrings(&block, image.data(), 0);
    std::vector<uint32_t> missing;
    for (uint32_t k = 0; k < block.keyCount; ++k) {
        const Drv_KCB& key = block.keys[k];
        if ((key.flags & (KEY_INDEX | KEY_DYNAMIC_INDEX)) != 0 || keys_[k].rebuildFrom != 0) continue;
        if (IsNullKey(&key, image.data())) continue;
        OwnedEntry expected(BuildKeyEntry(&block, &key, image.data()));
        std::memcpy(KeyEntryRecordNumber(expected.get()), raw, kRawNumberLength);
        const TreeEntry* found = FindExact(file_, expected.get());
        if (found == nullptr || found->totalLength < kKeyEntryPrefixLength + kRawNumberLength ||
            std::memcmp(KeyEntryRecordNumber(found), raw, kRawNumberLength) != 0) {
            missing.push_back(k);
        }
    }
    return missing;
}

void TableChecker::CheckChunk(const Drv_FCB& block, const TreeEntry* entry) {
    const uint32_t record = RawToNative(EntryRecordNumber(entry));
    const uint8_t memo = ChunkMemoNumber(entry);
    const uint32_t chunk = ChunkNumber(entry);
    const uint32_t valueLength = entry->ValueLength();
    const uint32_t prefix = valueLength >= kBlobLengthPrefix ? LoadLE32(entry->Value()) : 0;
    if (!chunks_.open || chunks_.record != record || chunks_.memo != memo) {
        CloseChunkRun(block);
        chunks_ = ChunkRun{true, record, memo};
        if (orphanRecordsReported_.count(record) == 0 && !RecordExists(block.tableNumber, record)) {
            orphanRecordsReported_.insert(record);
            TableProblem(Format("record %u: it has memo chunks but no data record", record));
        }
        if (memo >= block.memoCount) {
            TableProblem(
                Format("record %u: it has chunks of memo number %u, which its definition does not have",
                       record, memo + 1u));
        }
    }
    if (memo >= block.memoCount) return;
    const bool blob = (block.memos[memo].flags & MEMO_BLOB) != 0;
    if (chunk != chunks_.nextChunk && !chunks_.numberingBroken) {
        chunks_.numberingBroken = true;
        TableProblem(Format("record %u, %s %s: chunk %u is missing (the next is chunk %u)", record,
                            blob ? "BLOB" : "memo", MemoName(block, memo).c_str(), chunks_.nextChunk, chunk));
    }
    chunks_.nextChunk = chunk + 1;
    uint32_t content = valueLength;
    if (blob && chunk == 0) {
        if (valueLength < kBlobLengthPrefix) {
            TableProblem(Format("record %u, BLOB %s: its first chunk has no length prefix", record,
                                MemoName(block, memo).c_str()));
            chunks_.numberingBroken = true;
            return;
        }
        chunks_.prefixSeen = true;
        chunks_.prefix = prefix;
        content -= kBlobLengthPrefix;
    }
    if (content > kChunkContentLength) {
        TableProblem(Format("record %u, %s %s: chunk %u holds %u bytes, more than %u", record,
                            blob ? "BLOB" : "memo", MemoName(block, memo).c_str(), chunk, content,
                            kChunkContentLength));
    }
    chunks_.bytes += content;
}

// The checks of a memo's chunks as a whole, once its last chunk is seen. A run
// whose numbering is broken has been reported already: its lengths say no more.
void TableChecker::CloseChunkRun(const Drv_FCB& block) {
    const ChunkRun run = chunks_;
    chunks_.open = false;
    if (!run.open || run.memo >= block.memoCount || run.numberingBroken) return;
    const MemoDesc& memo = block.memos[run.memo];
    if ((memo.flags & MEMO_BLOB) != 0) {
        if (run.prefixSeen && run.prefix != run.bytes) {
            TableProblem(Format("record %u, BLOB %s: its length prefix says %u bytes, its chunks hold %llu",
                                run.record, MemoName(block, run.memo).c_str(), run.prefix,
                                static_cast<unsigned long long>(run.bytes)));
        }
    } else if (run.bytes > memo.size) {
        TableProblem(Format("record %u, memo %s: its chunks hold %llu bytes, more than its size %u",
                            run.record, MemoName(block, run.memo).c_str(),
                            static_cast<unsigned long long>(run.bytes), memo.size));
    }
}

void TableChecker::CompareCounts(const Drv_FCB& block) {
    if (tableStatisticsFound_ && tableCount_ != dataRecords_) {
        TableProblem(Format("its statistics count is %u, but it has %llu data records", tableCount_,
                            static_cast<unsigned long long>(dataRecords_)));
    }
    for (uint32_t k = 0; k < block.keyCount; ++k) {
        // Only maintained keys keep their counts on every write.
        if ((block.keys[k].flags & (KEY_INDEX | KEY_DYNAMIC_INDEX)) != 0) continue;
        const KeyState& key = keys_[k];
        if (key.statisticsFound && key.count != key.entries) {
            TableProblem(Format("key %s: its statistics count is %u, but it has %llu entries",
                                KeyName(block, k).c_str(), key.count,
                                static_cast<unsigned long long>(key.entries)));
        }
    }
}

}  // namespace

void CheckTables(PwkFile& file, CheckReport& report) { TableChecker(file, report).Run(); }

}  // namespace pwk::tool
