// pwk stat FILE [--json]: what a file holds and what it costs, table by table.
//
// The file is opened read-only and shared, as the check opens it, and never
// written: the open holds a reader slot until the walk ends, so no commit
// changes the file while it is read and every figure comes from one state.
// One walk over the record tree, from the root down and through the leaves in
// key order, gives the tree's shape and every entry; each entry is counted
// for the table whose number begins its key, by its kind. The walk is bounded
// as the check's is: a page is visited at most once, levels fall by one from
// parent to child, keys ascend across leaves, and every page lies at the start
// of a block of its region; anything else ends the walk as damage, which
// `pwk check` describes in full. The definitions are read only after a walk
// that found the tree sound, since their reads go through the tree's searches.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "arguments.h"
#include "blocks/control_blocks.h"
#include "commands.h"
#include "file_check.h"
#include "platform/os.h"
#include "storage/allocation.h"
#include "storage/internal_error.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "tables/entry_layout.h"
#include "tables/table_definition.h"
#include "terminal.h"

namespace pwk::tool {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kStatHelp =
    "Shows what a Pinewick file holds: for every table its records (and their length), the bytes its\n"
    "entries take, each key with its entries and its state, and each memo and BLOB with the records\n"
    "that have one and the bytes they hold; for the file its size, the free space in it and the depth\n"
    "of its record tree. With --json the same as one JSON object.\n"
    "\n"
    "A key is complete, or pending from a record number: the entries of records from that number on\n"
    "may be missing or out of date (an index not built since those records changed, or a build that\n"
    "stopped). Bytes are those of the entries' keys and values before the pages compress them. Free\n"
    "space is the part of the file that holds no page: the gaps between the regions of blocks, which\n"
    "later commits fill, and anything past the data end, which closing the file cuts off.\n"
    "\n"
    "The file is opened read-only and shared and never written, so it may be one the user can only\n"
    "read, and a process working on it is not disturbed (its commits wait until the file is read). A\n"
    "commit that a crash left pending is read through its shadow copies, as any reader reads it.\n"
    "An enciphered file needs its owner: from PWK_OWNER, or else asked for on the terminal.\n"
    "\n"
    "The file is read by the storage engine itself, not through the driver: there are no driver\n"
    "calls to trace, and --trace is refused.\n"
    "\n"
    "Exit codes: 0 the figures were printed; 1 the file is damaged (or not a Pinewick file, or the\n"
    "owner is wrong): nothing is printed but the reason, and 'pwk check FILE' lists every problem;\n"
    "2 bad usage, or a file that cannot be opened (missing, unreadable, held exclusively elsewhere,\n"
    "or empty).\n";

constexpr uint32_t kReadOnlySharedMode = 0x100;
constexpr uint32_t kUnit = 256;

struct KeyFigures {
    uint64_t entries = 0;
    uint64_t bytes = 0;
    uint32_t rebuildFrom = 0;  // from its statistics record; 0 = complete
};

struct MemoFigures {
    uint64_t records = 0;     // records with chunks of the memo
    uint64_t chunkBytes = 0;  // the chunks' values, a BLOB's length prefixes included
};

// One table number's entries as the walk met them.
struct TableFigures {
    uint64_t entries = 0;
    uint64_t bytes = 0;
    uint64_t records = 0;
    std::map<uint32_t, KeyFigures> keys;  // by key number
    std::map<uint32_t, MemoFigures> memos;
};

// A table as printed: its figures with the names its definition gives.
struct KeyStat {
    std::string name;
    uint8_t flags = 0;
    KeyFigures figures;
};

struct MemoStat {
    std::string name;
    bool blob = false;
    uint64_t records = 0;
    uint64_t bytes = 0;  // content
};

struct TableStat {
    std::string name;
    uint32_t recordLength = 0;
    uint64_t records = 0;
    uint64_t entries = 0;
    uint64_t bytes = 0;
    std::vector<KeyStat> keys;
    std::vector<MemoStat> memos;
};

struct FileStat {
    uint64_t size = 0;
    uint32_t dataEnd = 0;
    bool enciphered = false;
    PendingCommit pending = PendingCommit::None;
    uint32_t depth = 0;
    uint64_t pages = 0;
    uint64_t treeEntries = 0;  // the tree's own empty-key entry aside
    uint64_t blockBytes = 0;
    uint64_t freeBetweenRegions = 0;
    uint64_t freePastDataEnd = 0;
    std::vector<TableStat> tables;  // in name order
    uint64_t otherEntries = 0;      // of no named table
    uint64_t otherBytes = 0;
};

// What made the walk stop; the file is damaged.
struct Damage {
    std::string what;
};

std::string EntryKey(const TreeEntry* entry) {
    return std::string(reinterpret_cast<const char*>(entry->Key()), entry->keyLength);
}

int CompareWithKey(const std::string& key, const TreeEntry* entry) {
    return CompareKeys(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()),
                       entry->Key(), entry->keyLength);
}

class FileReader {
public:
    explicit FileReader(PwkFile& file, FileStat& stat) : file_(file), stat_(stat) {}

    // Throws Damage, or InternalError for damage an engine check met.
    void Run();

private:
    struct Visit {
        int32_t page;
        int expectedLevel;  // -1 for the root
    };

    void WalkTree();
    void VisitPage(const Visit& visit, std::vector<Visit>& stack);
    void CountLeafEntry(const TreeEntry* entry);
    void CountTableEntry(const TreeEntry* entry);
    TableStat Describe(const std::string& name, uint32_t number);
    void MeasureFreeSpace();

    PwkFile& file_;
    FileStat& stat_;
    std::unordered_set<int32_t> reached_;
    bool leafSeen_ = false;
    std::string lastLeafKey_;
    std::map<uint32_t, TableFigures> figures_;             // by table number
    std::vector<std::pair<std::string, uint32_t>> names_;  // name records in key order
    // The memo whose chunks the walk is in: record and memo number.
    bool inChunks_ = false;
    uint32_t chunkRecord_ = 0;
    uint32_t chunkMemo_ = 0;
};

void FileReader::Run() {
    WalkTree();
    MeasureFreeSpace();
    for (const auto& [name, number] : names_) stat_.tables.push_back(Describe(name, number));
    // Entries of numbers that no name record names (a control file's own,
    // or a table's that lost its name), and the transaction mark.
    std::set<uint32_t> named;
    for (const auto& entry : names_) named.insert(entry.second);
    for (const auto& [number, figures] : figures_) {
        if (named.count(number) != 0) continue;
        stat_.otherEntries += figures.entries;
        stat_.otherBytes += figures.bytes;
    }
}

void FileReader::WalkTree() {
    const FileHeader& header = file_.header;
    // Regions without a block hold no tree (a counter of 0 comes with them,
    // and so does the state a new file's first commit leaves when it is
    // rolled back; pwk_file.h).
    if (HeaderDataEnd(header) == kHeaderLength) return;
    std::vector<Visit> stack{{header.rootPage, -1}};
    while (!stack.empty()) {
        const Visit visit = stack.back();
        stack.pop_back();
        VisitPage(visit, stack);
    }
}

void FileReader::VisitPage(const Visit& visit, std::vector<Visit>& stack) {
    const int32_t n = visit.page;
    const int sizeClass = ClassOf(file_, n);  // 1735 for a page in no region
    if (sizeClass == 0 || (n - file_.header.regionStart[sizeClass]) % sizeClass != 0)
        throw Damage{Format("page %d does not start a block", n)};
    if (!reached_.insert(n).second) throw Damage{Format("page %d is reached twice", n)};
    CachedPage* page = FetchPage(file_, n);
    const int level = page->level;
    if (visit.expectedLevel < 0 ? level >= kMaxLevels : level != visit.expectedLevel)
        throw Damage{Format("page %d has level %d, which does not fit its place in the tree", n, level)};
    if (stat_.depth == 0) stat_.depth = static_cast<uint32_t>(level) + 1;
    ++stat_.pages;
    stat_.blockBytes += static_cast<uint64_t>(sizeClass) * kUnit;

    const TreeEntry* first = First(page->entries, file_.emptyNode);
    if (first == nullptr) throw Damage{Format("page %d holds no entry", n)};
    // The pages on the tree's left edge, the root first, begin with the
    // empty-key entry; without it the header names another page as the root.
    if (!leafSeen_ && first->keyLength != 0)
        throw Damage{
            Format("page %d, on the left edge of the tree, does not begin with the empty-key entry", n)};
    if (level > 0) {
        std::vector<Visit> children;
        for (TreeEntry* e = First(page->entries, file_.emptyNode); e != nullptr;
             e = Successor(e, file_.emptyNode))
            children.push_back(Visit{e->childPage, level - 1});
        // Last child first on the stack, so that leaves come in key order.
        stack.insert(stack.end(), children.rbegin(), children.rend());
        return;
    }
    // Keys ascend within a page (the decoding refuses any other order) and so
    // must they from one leaf to the next.
    if (leafSeen_ && CompareWithKey(lastLeafKey_, first) >= 0)
        throw Damage{
            Format("page %d begins with a key that is not above the last key of the leaf before", n)};
    const TreeEntry* last = nullptr;
    for (TreeEntry* e = First(page->entries, file_.emptyNode); e != nullptr;
         e = Successor(e, file_.emptyNode)) {
        CountLeafEntry(e);
        last = e;
    }
    leafSeen_ = true;
    lastLeafKey_ = EntryKey(last);
}

void FileReader::CountLeafEntry(const TreeEntry* entry) {
    switch (ClassifyEntry(entry)) {
        case EntryKind::kEmptyKey:
            return;
        case EntryKind::kTableName:
            names_.emplace_back(
                std::string(reinterpret_cast<const char*>(TableNameBytes(entry)), TableNameLength(entry)),
                RawToNative(TableNameNumber(entry)));
            break;
        default:
            if (entry->keyLength >= kRawNumberLength && entry->Key()[0] < kTableNameByte) {
                CountTableEntry(entry);
                return;
            }
            ++stat_.otherEntries;
            stat_.otherBytes += entry->totalLength;
            break;
    }
    ++stat_.treeEntries;
}

void FileReader::CountTableEntry(const TreeEntry* entry) {
    ++stat_.treeEntries;
    const uint32_t number = RawToNative(entry->Key());
    TableFigures& table = figures_[number];
    ++table.entries;
    table.bytes += entry->totalLength;
    switch (ClassifyEntry(entry)) {
        case EntryKind::kKeyEntry: {
            KeyFigures& key = table.keys[entry->Key()[kKindOffset]];
            ++key.entries;
            key.bytes += entry->totalLength;
            break;
        }
        case EntryKind::kDataRecord:
            ++table.records;
            break;
        case EntryKind::kStatistics:
            if (StatisticsSubject(entry) != kTableStatistics)
                table.keys[StatisticsSubject(entry)].rebuildFrom = StatisticsRebuildFrom(entry);
            break;
        case EntryKind::kMemoChunk: {
            // Chunks lie by record, memo and chunk number: a record's chunks
            // of one memo follow each other. Record numbers are the file's,
            // never shared between tables.
            const uint32_t record = RawToNative(EntryRecordNumber(entry));
            const uint32_t memo = ChunkMemoNumber(entry);
            MemoFigures& figures = table.memos[memo];
            if (!inChunks_ || chunkRecord_ != record || chunkMemo_ != memo) {
                ++figures.records;
                inChunks_ = true;
                chunkRecord_ = record;
                chunkMemo_ = memo;
            }
            figures.chunkBytes += entry->ValueLength();
            break;
        }
        default:
            break;
    }
}

// A table block that holds a stored description while it lives.
struct DescriptionHolder {
    Drv_FCB block{};
    ~DescriptionHolder() { ReleaseDescription(&block); }
};

TableStat FileReader::Describe(const std::string& name, uint32_t number) {
    TableStat table;
    table.name = name;
    DescriptionHolder holder;
    Drv_FCB& block = holder.block;
    block.file = &file_;
    NativeToRaw(number, block.tableNumber);
    // A definition whose blocks are missing reads as empty: its first block
    // must be there.
    uint8_t firstBlock[kDefinitionKeyLength];
    std::memcpy(firstBlock, block.tableNumber, kRawNumberLength);
    firstBlock[kKindOffset] = kDefinitionKind;
    firstBlock[5] = firstBlock[6] = 0;
    if (FindExact(file_, firstBlock, kDefinitionKeyLength) == nullptr)
        throw Damage{"table " + name + ": its definition is missing"};
    TransferDefinition(&block, kReadDefinition);

    const TableFigures figures = figures_[number];
    table.recordLength = block.recordLength;
    table.records = figures.records;
    table.entries = figures.entries;
    table.bytes = figures.bytes;
    for (uint32_t k = 0; k < block.keyCount; ++k) {
        const Drv_KCB& key = block.keys[k];
        KeyStat stat;
        stat.name = key.name != nullptr && key.name[0] != '\0' ? key.name : Format("number %u", k + 1);
        stat.flags = key.flags;
        const auto found = figures.keys.find(k);
        if (found != figures.keys.end()) stat.figures = found->second;
        table.keys.push_back(stat);
    }
    for (uint32_t m = 0; m < block.memoCount; ++m) {
        const MemoDesc& memo = block.memos[m];
        MemoStat stat;
        stat.name = memo.name != nullptr && memo.name[0] != '\0' ? memo.name : Format("number %u", m + 1);
        stat.blob = (memo.flags & MEMO_BLOB) != 0;
        const auto found = figures.memos.find(m);
        if (found != figures.memos.end()) {
            stat.records = found->second.records;
            // Each BLOB's first chunk carries its length in 4 bytes in front.
            const uint64_t prefixes = stat.blob ? stat.records * kBlobLengthPrefix : 0;
            stat.bytes = found->second.chunkBytes - std::min(prefixes, found->second.chunkBytes);
        }
        table.memos.push_back(stat);
    }
    return table;
}

void FileReader::MeasureFreeSpace() {
    const FileHeader& header = file_.header;
    stat_.dataEnd = HeaderDataEnd(header);
    // An empty region takes no room wherever it starts: the gaps are those
    // below each region that holds blocks.
    int64_t previousEnd = 0;
    for (int s = 1; s <= kLargestClass; ++s) {
        if (header.regionStart[s] == header.regionEnd[s]) continue;
        if (header.regionStart[s] > previousEnd)
            stat_.freeBetweenRegions += static_cast<uint64_t>(header.regionStart[s] - previousEnd) * kUnit;
        previousEnd = header.regionEnd[s];
    }
    if (stat_.size > stat_.dataEnd) stat_.freePastDataEnd = stat_.size - stat_.dataEnd;
}

// ------------------------------------------------------------------ printing

std::string Count(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char* KeyKind(uint8_t flags) {
    if ((flags & KEY_DYNAMIC_INDEX) != 0) return "dynamic index";
    if ((flags & KEY_INDEX) != 0) return "index";
    return "key";
}

std::string KeyState(const KeyStat& key) {
    if ((key.flags & KEY_DYNAMIC_INDEX) != 0) return "kept in memory by the program that builds it";
    if (key.figures.rebuildFrom == 0) return "complete";
    return "pending from record " + std::to_string(key.figures.rebuildFrom);
}

const char* PendingText(PendingCommit pending) {
    switch (pending) {
        case PendingCommit::ReadThroughShadow:
            return "complete";
        case PendingCommit::RolledBack:
            return "incomplete";
        case PendingCommit::None:
            break;
    }
    return "none";
}

void PrintText(const std::string& name, const FileStat& stat) {
    printf("file: %s\n", name.c_str());
    printf("size: %llu bytes%s\n", static_cast<unsigned long long>(stat.size),
           stat.enciphered ? ", enciphered" : "");
    printf("tree: depth %u, %s in %llu bytes of blocks, %s\n", stat.depth,
           Count(stat.pages, "page", "pages").c_str(), static_cast<unsigned long long>(stat.blockBytes),
           Count(stat.treeEntries, "entry", "entries").c_str());
    printf("free: %llu bytes (%llu between regions, %llu past the data end)\n",
           static_cast<unsigned long long>(stat.freeBetweenRegions + stat.freePastDataEnd),
           static_cast<unsigned long long>(stat.freeBetweenRegions),
           static_cast<unsigned long long>(stat.freePastDataEnd));
    if (stat.pending == PendingCommit::ReadThroughShadow)
        printf("pending commit: read through its shadow copies (the next writer copies it home)\n");
    if (stat.pending == PendingCommit::RolledBack)
        printf("pending commit: incomplete; the committed state was read\n");
    printf("tables: %zu\n", stat.tables.size());
    for (const TableStat& table : stat.tables) {
        printf("table %s: %s of %u bytes, %s in %llu bytes\n", table.name.c_str(),
               Count(table.records, "record", "records").c_str(), table.recordLength,
               Count(table.entries, "entry", "entries").c_str(),
               static_cast<unsigned long long>(table.bytes));
        for (const KeyStat& key : table.keys) {
            printf("  %s %s: %s in %llu bytes, %s\n", KeyKind(key.flags), key.name.c_str(),
                   Count(key.figures.entries, "entry", "entries").c_str(),
                   static_cast<unsigned long long>(key.figures.bytes), KeyState(key).c_str());
        }
        for (const MemoStat& memo : table.memos) {
            printf("  %s %s: %s, %llu bytes\n", memo.blob ? "BLOB" : "memo", memo.name.c_str(),
                   Count(memo.records, "record", "records").c_str(),
                   static_cast<unsigned long long>(memo.bytes));
        }
    }
    if (stat.otherEntries != 0) {
        printf("other entries: %s in %llu bytes, of no table\n",
               Count(stat.otherEntries, "entry", "entries").c_str(),
               static_cast<unsigned long long>(stat.otherBytes));
    }
}

json StatJson(const std::string& name, const FileStat& stat) {
    json tables = json::array();
    for (const TableStat& table : stat.tables) {
        json keys = json::array();
        for (const KeyStat& key : table.keys) {
            const bool dynamic = (key.flags & KEY_DYNAMIC_INDEX) != 0;
            const bool pending = !dynamic && key.figures.rebuildFrom != 0;
            keys.push_back({{"name", key.name},
                            {"kind", KeyKind(key.flags)},
                            {"entries", key.figures.entries},
                            {"bytes", key.figures.bytes},
                            {"state", dynamic   ? "dynamic"
                                      : pending ? "pending"
                                                : "complete"},
                            {"pending_from", pending ? json(key.figures.rebuildFrom) : json(nullptr)}});
        }
        json memos = json::array();
        for (const MemoStat& memo : table.memos) {
            memos.push_back(
                {{"name", memo.name}, {"blob", memo.blob}, {"records", memo.records}, {"bytes", memo.bytes}});
        }
        tables.push_back({{"name", table.name},
                          {"record_length", table.recordLength},
                          {"records", table.records},
                          {"entries", table.entries},
                          {"bytes", table.bytes},
                          {"keys", keys},
                          {"memos", memos}});
    }
    return {{"file", name},
            {"size", stat.size},
            {"enciphered", stat.enciphered},
            {"data_end", stat.dataEnd},
            {"pending_commit", PendingText(stat.pending)},
            {"tree",
             {{"depth", stat.depth},
              {"pages", stat.pages},
              {"entries", stat.treeEntries},
              {"block_bytes", stat.blockBytes}}},
            {"free",
             {{"bytes", stat.freeBetweenRegions + stat.freePastDataEnd},
              {"between_regions", stat.freeBetweenRegions},
              {"past_data_end", stat.freePastDataEnd}}},
            {"tables", tables},
            {"other_entries", {{"entries", stat.otherEntries}, {"bytes", stat.otherBytes}}}};
}

// ------------------------------------------------------------------ the command

int Damaged(const std::string& name, const std::string& why) {
    fprintf(stderr, "pwk stat: %s: damaged: %s; 'pwk check %s' lists every problem\n", name.c_str(),
            why.c_str(), name.c_str());
    return kExitProblem;
}

std::string OpenFailure(uint32_t error) {
    return Format("cannot open the file (error %u)", error) +
           (error == os::kErrorSharingViolation ? ": another process holds it exclusively" : "");
}

int RunStat(const std::vector<std::string>& args) {
    const Arguments parsed = ParseArguments(args, {}, {"json"});
    if (!parsed.problem.empty()) return UsageError(kStatCommand, parsed.problem.c_str());
    if (parsed.positional.size() != 1)
        return UsageError(kStatCommand, parsed.positional.empty() ? "no file named" : "one file only");
    const std::string& name = parsed.positional[0];
    try {
        const FileProbe probe = ProbeFile(name);
        if (!probe.opened) {
            const bool tableName = name.find("\\!") != std::string::npos;
            // The probe words a failed open as OpenFailure does, without the cause.
            const bool held =
                probe.failure == Format("cannot open the file (error %u)", os::kErrorSharingViolation);
            fprintf(stderr, "pwk stat: %s: %s%s\n", name.c_str(),
                    held ? OpenFailure(os::kErrorSharingViolation).c_str() : probe.failure.c_str(),
                    tableName ? " (stat takes the file's name, without \\! and a table)" : "");
            return kExitUsage;
        }
        if (probe.length < kHeaderLength) {
            return Damaged(name, Format("the file is %llu bytes long, shorter than its 512-byte header",
                                        static_cast<unsigned long long>(probe.length)));
        }
        std::string owner;
        if (const char* fromEnvironment = std::getenv("PWK_OWNER")) {
            owner = fromEnvironment;
        } else if (!probe.plainSignature && InputIsTerminal()) {
            ReadSecret("Owner of the file: ", &owner);
        }
        FileStat stat;
        PwkFile file;
        const uint32_t error = file.Open(name.c_str(), kReadOnlySharedMode,
                                         probe.plainSignature || owner.empty() ? nullptr : owner.c_str());
        WipeSecret(&owner);
        if (error == 36) {
            return Damaged(name, probe.plainSignature
                                     ? "its header is not valid"
                                     : "no signature \"pInE\": not a Pinewick file, or an enciphered one "
                                       "whose owner was not given (PWK_OWNER) or is wrong");
        }
        if (error != 0) {
            fprintf(stderr, "pwk stat: %s: %s\n", name.c_str(), OpenFailure(error).c_str());
            return kExitUsage;
        }
        stat.enciphered = !probe.plainSignature;
        stat.size = file.Size();
        uint8_t onDisk[kHeaderLength];
        file.osFile->ReadExactAt(0, onDisk, kHeaderLength);
        const FileHeader header = DecodeHeader(onDisk);
        if (header.shadowStart != header.shadowEnd) {
            // The engine's recovery keeps the shadow map only when it accepted the area.
            stat.pending =
                file.cache.shadowMap.empty() ? PendingCommit::RolledBack : PendingCommit::ReadThroughShadow;
        }
        try {
            FileReader(file, stat).Run();
        } catch (const Damage& damage) {
            return Damaged(name, damage.what);
        } catch (const InternalError& error) {
            return Damaged(name, Format("the engine met internal error %d while reading it", error.code));
        }
        file.Close();
        if (parsed.Has("json")) {
            printf("%s\n", StatJson(name, stat).dump(2, ' ', false, json::error_handler_t::replace).c_str());
        } else {
            PrintText(name, stat);
        }
        if (fflush(stdout) != 0 || ferror(stdout)) {
            fprintf(stderr, "pwk stat: standard output: write failed\n");
            return kExitProblem;
        }
        return kExitSuccess;
    } catch (const InternalError& error) {
        return Damaged(name, Format("the engine met internal error %d while opening it", error.code));
    } catch (const std::exception& error) {
        fprintf(stderr, "pwk stat: %s: cannot be read: %s\n", name.c_str(), error.what());
        return kExitUsage;
    }
}

}  // namespace

const Command kStatCommand = {"stat",
                              "stat FILE [--json]",
                              "show the tables, keys, memos, size and free space of a file",
                              kStatHelp,
                              RunStat,
                              false};

}  // namespace pwk::tool
