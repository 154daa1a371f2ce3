#include "file_salvage.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "blocks/control_blocks.h"
#include "file_check.h"
#include "storage/coding.h"
#include "storage/internal_error.h"
#include "storage/page_cache.h"
#include "storage/page_format.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "storage/tree_entry.h"
#include "tables/entry_layout.h"
#include "tables/key_encoding.h"
#include "tables/table_definition.h"

namespace pwk::tool {
namespace {

// Direct open, read only, others may go on reading and writing: the source.
constexpr uint32_t kReadOnlySharedMode = 0x100;
// Direct open, read and write, no sharing: the target, which only this
// process knows of yet.
constexpr uint32_t kTargetMode = 0x112;
constexpr uint32_t kUnit = 256;
// The target commits after this many changes, so that the pages held in
// memory stay few however large the source.
constexpr uint32_t kChangesPerCommit = 4000;
// The longest entry a page of the target holds alone: a leaf's size estimate
// is its header and total + 5 bytes per entry, and a page above kSplitAlways
// is split. No entry that the engine writes comes near (records stop at 15000
// bytes, keys at 7526); a longer one was made by a damaged length, and could
// not be stored. The kinds kept have keys of a fixed length, or (name records)
// a value of 4 bytes, so that a separator over a kept entry (its key + 9)
// fits an upper page too.
constexpr uint32_t kLongestEntry = kSplitAlways - kPageHeaderLength - 5;

struct WriteFailure {
    uint32_t code;
};

std::string TableNumberText(const uint8_t table[4]) {
    return Format("%02X%02X%02X%02X", table[0], table[1], table[2], table[3]);
}

std::string KeyText(const TreeEntry* entry) {
    return std::string(reinterpret_cast<const char*>(entry->Key()), entry->keyLength);
}

void Note(std::vector<std::string>& list, std::string text) {
    if (list.size() < kMaxSalvageListed) list.push_back(std::move(text));
}

// Frees a decoded page's entries when its visit ends.
class DecodedEntries {
public:
    DecodedEntries(TreeEntry* root, TreeEntry* empty) : root_(root), empty_(empty) {}
    ~DecodedEntries() { FreeEntryTree(root_, empty_); }
    DecodedEntries(const DecodedEntries&) = delete;
    DecodedEntries& operator=(const DecodedEntries&) = delete;

private:
    TreeEntry* root_;
    TreeEntry* empty_;
};

// A scratch table block holding a stored description; whatever the reading
// attached is released with it.
struct ScratchTable {
    Drv_FCB block{};
    ~ScratchTable() {
        ReleaseDescription(&block);
        std::free(block.collationBuffer);
    }
};

// A block's first unit is its home position (LE), then its stored length.
bool BlockHead(const uint8_t* head, uint32_t position, uint32_t* length) {
    if (LoadLE32(head) != position) return false;
    *length = (LoadLE16(head + 4) + kUnit - 1) / kUnit * kUnit;
    return *length != 0 && *length <= kMaxBlockLength;
}

class Salvager {
public:
    Salvager(SalvageReport& report, PwkFile& target) : report_(report), target_(target) {}

    void Scan(const std::string& from, const char* owner);
    void Rebuild();
    void Finish();

private:
    using BlockReader = std::function<uint32_t(uint32_t position, uint8_t* buffer, uint32_t length)>;

    void PageLost(uint32_t position, const std::string& why) {
        ++report_.pagesLost;
        Note(report_.pageProblems,
             Format("page %u (at %u): ", (position - kHeaderLength) / kUnit, position) + why);
    }
    void ScanRegions(PwkFile& source);
    void ScanUnits(OsFile& source);
    // True when the block decodes; a leaf's entries are taken.
    bool TakePage(uint32_t position, const uint8_t* block, uint32_t length);
    void TakeEntry(uint32_t position, const TreeEntry* entry);
    void CountNumber(const uint8_t number[4]);
    void Changed();

    void RebuildTable(const uint8_t table[4], const std::vector<std::string>& names);
    bool ReadDefinition(ScratchTable& scratch, SalvagedTable& result);
    void DropBadRecords(Drv_FCB& block, SalvagedTable& result);
    void DropBadMemos(Drv_FCB& block, SalvagedTable& result);
    void BuildKeys(Drv_FCB& block, SalvagedTable& result, std::vector<uint32_t>* entries);
    void DropRecord(const uint8_t table[4], const uint8_t record[4]);
    void DeleteKey(const std::string& key);
    uint64_t CountKind(const uint8_t table[4], uint8_t kind);

    SalvageReport& report_;
    PwkFile& target_;
    TreeEntry* empty_ = nullptr;
    uint32_t changes_ = 0;
    uint32_t greatestNumber_ = 0;
    std::map<uint32_t, uint32_t> sourceCounts_;  // table number -> its statistics count
    // The last key of every leaf read: what follows it lay on another page.
    std::set<std::string> leafEnds_;
};

void Salvager::CountNumber(const uint8_t number[4]) {
    const uint32_t n = RawToNative(number);
    if (n > greatestNumber_ && n <= kLargestNumber) greatestNumber_ = n;
}

// Commits the target now and then; a failed commit ends the salvage.
void Salvager::Changed() {
    if (++changes_ < kChangesPerCommit) return;
    changes_ = 0;
    uint32_t error = target_.EndOperation();
    if (error == 0) error = target_.SyncHeader();
    if (error != 0) throw WriteFailure{error};
    target_.EnterWriteMode();
}

void Salvager::Scan(const std::string& from, const char* owner) {
    PwkFile source;
    uint32_t error = 0;
    try {
        error = source.Open(from.c_str(), kReadOnlySharedMode, owner);
    } catch (const InternalError&) {
        error = 36;  // a header the engine refuses while loading it is no header to go by
    }
    if (error == 0) {
        report_.opened = true;
        report_.regionsUsed = true;
        // The counter issued every number the file holds, those of the pages
        // lost too: the target goes on from it.
        CountNumber(source.header.numberCounter);
        ScanRegions(source);
        source.Close();
        return;
    }
    if (error != 36) {
        report_.failure = Format("cannot open the file (error %u)", error);
        return;
    }
    // No header to go by: every unit that starts a block of its own.
    OsFile raw;
    error = raw.Open(from.c_str(), kReadOnlySharedMode, owner);
    if (error != 0) {
        report_.failure = Format("cannot open the file (error %u)", error);
        return;
    }
    report_.opened = true;
    ScanUnits(raw);
}

void Salvager::ScanRegions(PwkFile& source) {
    empty_ = source.emptyNode;
    const FileHeader& header = source.header;
    // Regions that hold no tree (a counter of 0) hold nothing to salvage.
    if (header.changeCounter == 0) return;
    std::vector<uint8_t> block;
    for (int s = 1; s <= kLargestClass; ++s) {
        const uint32_t length = static_cast<uint32_t>(s) * kUnit;
        block.resize(length);
        for (int32_t n = header.regionStart[s]; n < header.regionEnd[s]; n += s) {
            const uint32_t home = kHeaderLength + kUnit * static_cast<uint32_t>(n);
            try {
                if (source.osFile->ReadAt(MapPosition(source, home), block.data(), length) != length) {
                    PageLost(home, "it lies past the end of the file");
                    continue;
                }
            } catch (const InternalError& error) {
                PageLost(home, Format("it cannot be read (internal error %d)", error.code));
                continue;
            }
            if (LoadLE32(block.data()) != home) {
                PageLost(home, Format("its block carries home position %u", LoadLE32(block.data())));
                continue;
            }
            TakePage(home, block.data(), length);
        }
    }
}

void Salvager::ScanUnits(OsFile& source) {
    TreeEntry* empty = NewEmptyNode();
    empty_ = empty;
    struct EmptyRelease {
        TreeEntry* empty;
        ~EmptyRelease() { FreeEmptyNode(empty); }
    } release{empty};
    const uint64_t fileLength = source.Length();
    const uint64_t end = fileLength < kDataLimit ? fileLength : kDataLimit;
    std::vector<uint8_t> block(kMaxBlockLength);
    uint64_t position = kHeaderLength;
    while (position + kUnit <= end) {
        const uint32_t at = static_cast<uint32_t>(position);
        uint32_t length = 0;
        bool taken = false;
        try {
            if (source.ReadAt(at, block.data(), kUnit) == kUnit && BlockHead(block.data(), at, &length) &&
                position + length <= end && source.ReadAt(at, block.data(), length) == length) {
                // Here a block that does not decode is only a page lost when
                // it carries its home position.
                taken = TakePage(at, block.data(), length);
            }
        } catch (const InternalError&) {
        }
        // A block that decodes covers its units; anything else may hide the
        // start of the next block in any of its units.
        position += taken ? length : kUnit;
    }
}

bool Salvager::TakePage(uint32_t position, const uint8_t* block, uint32_t length) {
    DecodedPage decoded{};
    try {
        decoded = DecodePage(block, length, empty_);
    } catch (const InternalError& error) {
        PageLost(position, Format("it does not decode (internal error %d)", error.code));
        return false;
    }
    DecodedEntries owner(decoded.entries, empty_);
    ++report_.pagesRead;
    // Upper pages hold copies of their children's first keys and nothing else.
    if (decoded.level != 0) return true;
    for (TreeEntry* e = First(decoded.entries, empty_); e != nullptr; e = Successor(e, empty_))
        TakeEntry(position, e);
    if (const TreeEntry* last = Last(decoded.entries, empty_)) leafEnds_.insert(KeyText(last));
    return true;
}

void Salvager::TakeEntry(uint32_t position, const TreeEntry* entry) {
    switch (ClassifyEntry(entry)) {
        case EntryKind::kEmptyKey:
            return;  // the target's tree has its own
        case EntryKind::kDataRecord:
        case EntryKind::kMemoChunk:
            CountNumber(EntryRecordNumber(entry));
            break;
        case EntryKind::kDefinitionBlock:
        case EntryKind::kCollation:
            break;
        case EntryKind::kTableName:
            CountNumber(TableNameNumber(entry));
            break;
        case EntryKind::kStatistics:
            if (StatisticsSubject(entry) == kTableStatistics)
                sourceCounts_.emplace(RawToNative(entry->Key()), StatisticsCount(entry));
            return;
        case EntryKind::kKeyEntry:
        case EntryKind::kTransactionMark:
            return;  // made anew, or of a transaction long decided
        default:
            ++report_.entriesSkipped;
            return;
    }
    if (entry->Key()[0] < kTableNameByte) CountNumber(entry->Key());
    if (entry->totalLength > kLongestEntry) {
        ++report_.entriesTooLong;
        Note(report_.entryProblems,
             Format("page %u (at %u): an entry of %u bytes (its key %u), longer than a page holds",
                    (position - kHeaderLength) / kUnit, position, entry->totalLength, entry->keyLength));
        return;
    }
    if (FindExact(target_, entry) != nullptr) {
        ++report_.entriesSkipped;
        return;
    }
    InsertEntry(target_, Clone(entry));
    Changed();
}

void Salvager::Rebuild() {
    // The names first: table number -> its names.
    std::map<uint32_t, std::vector<std::string>> names;
    for (TreeEntry* e = FirstTableName(target_); e != nullptr;) {
        const std::string name(reinterpret_cast<const char*>(TableNameBytes(e)), TableNameLength(e));
        names[RawToNative(TableNameNumber(e))].push_back(name);
        e = TableNameAfter(target_, name.c_str(), static_cast<uint32_t>(name.size()));
    }
    std::set<uint32_t> seen;
    OwnedEntry probe(NewEntry(0, 0));
    for (TreeEntry* e = NextEntry(target_, probe.get()); e != nullptr && e->Key()[0] < kTableNameByte;) {
        uint8_t table[kRawNumberLength];
        std::memcpy(table, e->Key(), kRawNumberLength);
        seen.insert(RawToNative(table));
        const auto named = names.find(RawToNative(table));
        RebuildTable(table, named != names.end() ? named->second : std::vector<std::string>());
        probe = TableEndProbe(table);
        e = NextEntry(target_, probe.get());
    }
    for (const auto& [number, list] : names) {
        if (seen.count(number) != 0) continue;
        for (const std::string& name : list) {
            report_.tablesWithoutEntries.push_back(name);
            DeleteKey(KeyText(TableNameProbe(name.c_str(), static_cast<uint32_t>(name.size())).get()));
        }
    }
}

uint64_t Salvager::CountKind(const uint8_t table[4], uint8_t kind) {
    uint64_t count = 0;
    for (TreeEntry* e = FirstOfKind(target_, table, kind); e != nullptr;) {
        ++count;
        OwnedEntry position(CopyKey(e));
        e = NextEntry(target_, position.get());
        if (e != nullptr && !IsTableEntryOfKind(e, table, kind)) e = nullptr;
    }
    return count;
}

void Salvager::DeleteKey(const std::string& key) {
    if (TreeEntry* e = FindExact(target_, reinterpret_cast<const uint8_t*>(key.data()),
                                 static_cast<uint32_t>(key.size()))) {
        DeleteEntry(target_, e);
        Changed();
    }
}

void Salvager::RebuildTable(const uint8_t table[4], const std::vector<std::string>& names) {
    SalvagedTable result;
    const auto count = sourceCounts_.find(RawToNative(table));
    result.countKnown = count != sourceCounts_.end();
    result.count = result.countKnown ? count->second : 0;
    if (names.empty()) {
        result.renamed = true;
        result.name = "RECOVERED_" + TableNumberText(table);
    } else {
        result.name = names.front();
    }

    ScratchTable scratch;
    Drv_FCB& block = scratch.block;
    block.file = &target_;
    std::memcpy(block.tableNumber, table, kRawNumberLength);
    if (!ReadDefinition(scratch, result)) {
        result.lost = true;
        result.recordsDropped = CountKind(table, kDataKind);
        DropTableEntries(target_, table);
        for (const std::string& name : names)
            DeleteKey(KeyText(TableNameProbe(name.c_str(), static_cast<uint32_t>(name.size())).get()));
        Changed();
        report_.tables.push_back(std::move(result));
        return;
    }
    DropBadRecords(block, result);
    std::vector<uint32_t> entries;
    BuildKeys(block, result, &entries);
    DropBadMemos(block, result);
    result.records = CountKind(table, kDataKind);

    InsertEntry(
        target_,
        NewStatisticsEntry(table, kTableStatistics, static_cast<uint32_t>(result.records), 0).release());
    for (uint32_t k = 0; k < block.keyCount; ++k)
        InsertEntry(target_, NewStatisticsEntry(table, static_cast<uint8_t>(k), entries[k], 0).release());
    if (result.renamed) {
        InsertEntry(target_,
                    NewTableNameEntry(result.name.c_str(), static_cast<uint32_t>(result.name.size()), table)
                        .release());
    }
    Changed();
    report_.tables.push_back(std::move(result));
}

bool Salvager::ReadDefinition(ScratchTable& scratch, SalvagedTable& result) {
    Drv_FCB& block = scratch.block;
    uint8_t firstBlock[kDefinitionKeyLength];
    std::memcpy(firstBlock, block.tableNumber, kRawNumberLength);
    firstBlock[kKindOffset] = kDefinitionKind;
    firstBlock[5] = firstBlock[6] = 0;
    if (FindExact(target_, firstBlock, kDefinitionKeyLength) == nullptr) {
        Note(result.problems, "its definition was not found");
        return false;
    }
    try {
        TransferDefinition(&block, kReadDefinition);
    } catch (const InternalError& error) {
        Note(result.problems, Format("its definition cannot be read (internal error %d)", error.code));
        return false;
    }
    if (block.recordLength == 0) {
        Note(result.problems, "its definition gives no record length");
        return false;
    }
    for (uint32_t i = 0; i < block.keyCount; ++i) block.keys[i].kind = i;
    // Without a readable collation record the keys are built as the engine
    // builds those of a table that has none: with the default collation.
    uint8_t collationKey[kCollationKeyLength];
    std::memcpy(collationKey, block.tableNumber, kRawNumberLength);
    collationKey[kKindOffset] = kCollationKind;
    collationKey[5] = kCollationSubKey;
    if (TreeEntry* collation = FindExact(target_, collationKey, kCollationKeyLength)) {
        try {
            LoadCollation(&block, collation);
        } catch (const InternalError&) {
            Note(result.problems, "its collation record cannot be read: the keys use the default collation");
            DeleteEntry(target_, collation);
        }
    }
    return true;
}

void Salvager::DropRecord(const uint8_t table[4], const uint8_t record[4]) {
    OwnedEntry key = NewDataEntry(table, record, nullptr, 0);
    DeleteKey(KeyText(key.get()));
}

void Salvager::DropBadRecords(Drv_FCB& block, SalvagedTable& result) {
    std::vector<std::string> drop;
    for (TreeEntry* e = FirstOfKind(target_, block.tableNumber, kDataKind); e != nullptr;) {
        if (e->ValueLength() != block.recordLength) {
            Note(result.problems,
                 Format("record %u: its image is %u bytes, not %u", RawToNative(EntryRecordNumber(e)),
                        e->ValueLength(), block.recordLength));
            drop.push_back(KeyText(e));
        }
        OwnedEntry position(CopyKey(e));
        e = NextEntry(target_, position.get());
        if (e != nullptr && !IsTableEntryOfKind(e, block.tableNumber, kDataKind)) e = nullptr;
    }
    for (const std::string& key : drop) DeleteKey(key);
    result.recordsDropped += drop.size();
}

// The entries of every stored key, built from each record kept, as a write
// builds them (from the image in the program's character set). A record that
// a unique key cannot take beside an earlier one is dropped whole.
void Salvager::BuildKeys(Drv_FCB& block, SalvagedTable& result, std::vector<uint32_t>* entries) {
    entries->assign(block.keyCount, 0);
    std::vector<std::string> drop;
    OwnedEntry position;
    for (TreeEntry* e = FirstOfKind(target_, block.tableNumber, kDataKind); e != nullptr;) {
        position.reset(CopyKey(e));
        uint8_t record[kRawNumberLength];
        std::memcpy(record, EntryRecordNumber(e), kRawNumberLength);
        std::vector<uint8_t> image(e->Value(), e->Value() + e->ValueLength());
        ConvertRecordStrings(&block, image.data(), 0);
        std::vector<OwnedEntry> built;
        std::vector<uint32_t> builtFor;
        std::string clash;
        for (uint32_t k = 0; k < block.keyCount && clash.empty(); ++k) {
            const Drv_KCB& key = block.keys[k];
            // A dynamic index lives in memory only, never in the file.
            if ((key.flags & KEY_DYNAMIC_INDEX) != 0 || IsNullKey(&key, image.data())) continue;
            OwnedEntry entry(BuildKeyEntry(&block, &key, image.data()));
            std::memcpy(KeyEntryRecordNumber(entry.get()), record, kRawNumberLength);
            if (const TreeEntry* other = FindExact(target_, entry.get())) {
                clash = Format("record %u: its value of the unique key %s repeats record %u's; dropped",
                               RawToNative(record), key.name != nullptr ? key.name : "",
                               RawToNative(KeyEntryRecordNumber(other)));
            }
            built.push_back(std::move(entry));
            builtFor.push_back(k);
        }
        if (clash.empty()) {
            for (size_t i = 0; i < built.size(); ++i) {
                InsertEntry(target_, built[i].release());
                ++(*entries)[builtFor[i]];
                Changed();
            }
        } else {
            Note(result.problems, clash);
            drop.push_back(std::string(reinterpret_cast<const char*>(record), kRawNumberLength));
        }
        e = NextEntry(target_, position.get());
        if (e != nullptr && !IsTableEntryOfKind(e, block.tableNumber, kDataKind)) e = nullptr;
    }
    for (const std::string& record : drop)
        DropRecord(block.tableNumber, reinterpret_cast<const uint8_t*>(record.data()));
    result.recordsDropped += drop.size();
}

// Keeps the memos and BLOBs that are whole (see the header) and of a record
// kept; the chunks of any other are removed.
void Salvager::DropBadMemos(Drv_FCB& block, SalvagedTable& result) {
    struct Run {
        uint32_t record = 0;
        uint8_t memo = 0;
        std::vector<std::string> keys;
        uint32_t nextChunk = 0;
        bool broken = false;
        uint32_t prefix = 0;
        uint64_t bytes = 0;
        uint32_t lastContent = 0;
    };
    std::vector<std::string> drop;
    Run run;
    auto close = [&]() {
        if (run.keys.empty()) return;
        std::string why;
        uint8_t raw[kRawNumberLength];
        NativeToRaw(run.record, raw);
        if (FindDataRecord(target_, block.tableNumber, raw) == nullptr) {
            // Its record was lost, dropped, or has another number now (a
            // damaged key): the memo is lost with it, and said so, since
            // the record's own loss is not always seen (a renumbered record
            // is counted as recovered).
            why = "its record was not recovered";
        } else if (run.memo >= block.memoCount) {
            why = "the definition has no such memo";
        } else if (run.broken) {
            why = Format("chunk %u was not found", run.nextChunk);
        } else if ((block.memos[run.memo].flags & MEMO_BLOB) != 0) {
            if (run.prefix != run.bytes)
                why = Format("its chunks hold %llu of its %u bytes",
                             static_cast<unsigned long long>(run.bytes), run.prefix);
        } else if (run.lastContent == kChunkContentLength && report_.pagesLost != 0 &&
                   leafEnds_.count(run.keys.back()) != 0) {
            // Every chunk but a memo's last is full: a full chunk that ends its
            // page may have been followed by more on a page that was lost.
            why = "its last chunk found ends a page, and the rest may have been on a page lost";
        } else if (run.bytes > block.memos[run.memo].size) {
            why = Format("it holds %llu bytes, more than its size %u",
                         static_cast<unsigned long long>(run.bytes), block.memos[run.memo].size);
        }
        if (!why.empty()) {
            const char* name = run.memo < block.memoCount ? block.memos[run.memo].name : nullptr;
            Note(
                result.problems,
                Format("record %u, memo %s: dropped, %s", run.record,
                       name != nullptr && name[0] != '\0' ? name : Format("number %u", run.memo + 1u).c_str(),
                       why.c_str()));
            ++result.memosDropped;
            drop.insert(drop.end(), run.keys.begin(), run.keys.end());
        }
        run = Run{};
    };
    for (TreeEntry* e = FirstOfKind(target_, block.tableNumber, kMemoChunkKind); e != nullptr;) {
        const uint32_t record = RawToNative(EntryRecordNumber(e));
        const uint8_t memo = ChunkMemoNumber(e);
        if (!run.keys.empty() && (run.record != record || run.memo != memo)) close();
        run.record = record;
        run.memo = memo;
        run.keys.push_back(KeyText(e));
        const uint32_t chunk = ChunkNumber(e);
        if (chunk != run.nextChunk) run.broken = true;
        run.nextChunk = run.broken ? run.nextChunk : chunk + 1;
        uint32_t content = e->ValueLength();
        const bool blob = memo < block.memoCount && (block.memos[memo].flags & MEMO_BLOB) != 0;
        if (blob && chunk == 0) {
            if (content < kBlobLengthPrefix) {
                run.broken = true;
            } else {
                run.prefix = LoadLE32(e->Value());
                content -= kBlobLengthPrefix;
            }
        }
        if (content > kChunkContentLength) run.broken = true;
        run.bytes += content;
        run.lastContent = content;
        OwnedEntry position(CopyKey(e));
        e = NextEntry(target_, position.get());
        if (e != nullptr && !IsTableEntryOfKind(e, block.tableNumber, kMemoChunkKind)) e = nullptr;
    }
    close();
    for (const std::string& key : drop) DeleteKey(key);
}

void Salvager::Finish() {
    // The counter goes on above every number found, so that the target never
    // issues a number that one of its tables or records has.
    uint8_t counter[kRawNumberLength];
    NativeToRaw(greatestNumber_, counter);
    if (RawToNative(target_.header.numberCounter) < greatestNumber_)
        std::memcpy(target_.header.numberCounter, counter, kRawNumberLength);
}

}  // namespace

bool SalvageReport::Whole() const {
    if (!opened || !regionsUsed || !writeFailure.empty() || pagesLost != 0 || entriesTooLong != 0 ||
        !tablesWithoutEntries.empty())
        return false;
    for (const SalvagedTable& table : tables) {
        if (!table.Whole()) return false;
    }
    return true;
}

SalvageReport Salvage(const std::string& from, const char* owner, const std::string& to) {
    SalvageReport report;
    PwkFile target;
    try {
        uint32_t error = target.Open(to.c_str(), kTargetMode, owner);
        if (error != 0) throw WriteFailure{error};
        target.EnterWriteMode();
        Salvager salvager(report, target);
        salvager.Scan(from, owner);
        if (!report.opened) {
            target.Close();
            return report;
        }
        // The scan's entries are committed before the tables are rebuilt: the
        // rebuild reads them through the target's own searches.
        error = target.EndOperation();
        if (error == 0) error = target.SyncHeader();
        if (error != 0) throw WriteFailure{error};
        target.EnterWriteMode();
        salvager.Rebuild();
        salvager.Finish();
        error = target.EndOperation();
        if (error != 0) throw WriteFailure{error};
        target.Close();
    } catch (const WriteFailure& failure) {
        report.writeFailure = Format("error %u", failure.code);
        target.Close();
    } catch (const InternalError& error) {
        report.writeFailure = Format("internal error %d", error.code);
        target.Close();
    }
    return report;
}

}  // namespace pwk::tool
