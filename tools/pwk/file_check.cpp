#include "file_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/os.h"
#include "storage/coding.h"
#include "storage/internal_error.h"
#include "storage/os_file.h"
#include "storage/page_cache.h"
#include "storage/page_format.h"
#include "storage/tree_entry.h"
#include "table_check.h"

namespace pwk::tool {
namespace {

// Direct open, read only, other processes may go on reading and writing: the
// check must not stand in the way of a process working on the file.
constexpr uint32_t kReadOnlySharedMode = 0x100;
constexpr uint32_t kUnit = 256;
// The last unit a region may end at and keep the data below the lock area.
constexpr int64_t kMaxUnits = (static_cast<int64_t>(kDataLimit) - kHeaderLength) / kUnit;
// Blocks reached by no page are listed up to this many; the rest are counted.
constexpr uint64_t kUnreachedListed = 20;

// What the numbered checks of the engine that a damaged file can trip mean,
// so that a report says more than a number.
const char* InternalErrorMeaning(int32_t code) {
    switch (code) {
        case 522:
            return "a literal count of the compressed area is too large";
        case 530:
            return "a repeat count of the compressed area is too large";
        case 824:
            return "an entry is too long";
        case 1477:
            return "the stored length does not fit the block length of its region";
        case 1602:
            return "the entries do not end at the unencoded length";
        case 1735:
            return "a page number lies in no region";
        case 2172:
            return "a block could not be read in full";
        case 2277:
            return "a read failed";
        case 2400:
            return "the first entry lacks a length or claims shared bytes";
        case 2401:
            return "the compressed area ends early or runs past its input";
        case 2402:
            return "an entry runs past the entry area or shares more bytes than there are";
        case 2403:
            return "a key is longer than its entry";
        case 2405:
            return "the page header does not fit its lengths";
        case 2424:
            return "the root page does not begin with the empty-key entry";
        default:
            return "a consistency check failed";
    }
}

std::string DescribeInternalError(int32_t code) {
    return Format("internal error %d (%s)", code, InternalErrorMeaning(code));
}

bool HasPlainSignature(const uint8_t block[kHeaderLength]) {
    FileHeader header = DecodeHeader(block);
    return HasSignature(header);
}

bool Marked(const FileHeader& header) { return header.shadowStart != header.shadowEnd; }

// The class of the region holding page number n (0 when none), and whether n
// is the first unit of one of that region's blocks.
int RegionOf(const FileHeader& header, int32_t n, bool* blockStart) {
    *blockStart = false;
    if (n < 0) return 0;
    for (int s = 1; s <= kLargestClass; ++s) {
        if (header.regionStart[s] <= n && n < header.regionEnd[s]) {
            *blockStart = (n - header.regionStart[s]) % s == 0;
            return s;
        }
    }
    return 0;
}

std::string_view KeyOf(const TreeEntry* entry) {
    return std::string_view(reinterpret_cast<const char*>(entry->Key()), entry->keyLength);
}

int CompareKeys(std::string_view a, const TreeEntry* b) {
    return pwk::CompareKeys(reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint32_t>(a.size()),
                            b->Key(), b->keyLength);
}

// Frees a decoded page's entry tree when the visit of the page ends.
class EntryTreeOwner {
public:
    EntryTreeOwner(TreeEntry* root, TreeEntry* empty) : root_(root), empty_(empty) {}
    ~EntryTreeOwner() { FreeEntryTree(root_, empty_); }
    EntryTreeOwner(const EntryTreeOwner&) = delete;
    EntryTreeOwner& operator=(const EntryTreeOwner&) = delete;

private:
    TreeEntry* root_;
    TreeEntry* empty_;
};

struct RawFile {
    FileProbe probe;
    uint8_t firstBlock[kHeaderLength] = {};
};

RawFile ReadRaw(const std::string& name) {
    RawFile raw;
    std::unique_ptr<os::File> file;
    // OpenExisting: a check never creates the file it was asked about.
    uint32_t error = os::File::Open(name.c_str(), os::Access::Read, os::Sharing::ReadWrite,
                                    os::Disposition::OpenExisting, &file);
    if (error == os::kErrorFileNotFound || error == os::kErrorPathNotFound) {
        raw.probe.failure = "no such file";
        return raw;
    }
    if (error != 0) {
        raw.probe.failure = Format("cannot open the file (error %u)", error);
        return raw;
    }
    if (file->Length(&raw.probe.length) != 0) {
        raw.probe.failure = "cannot tell the length of the file";
        return raw;
    }
    if (raw.probe.length == 0) {
        raw.probe.failure = "the file is empty: its header is written by its first commit";
        return raw;
    }
    uint32_t count = 0;
    if (file->ReadAt(0, raw.firstBlock, kHeaderLength, &count) != 0) {
        raw.probe.failure = "cannot read the file";
        return raw;
    }
    raw.probe.opened = true;
    raw.probe.plainSignature = count == kHeaderLength && HasPlainSignature(raw.firstBlock);
    return raw;
}

class Checker {
public:
    explicit Checker(CheckReport& report) : report_(report) {}

    void Run(const std::string& name, const char* owner);

private:
    struct Visit {
        int32_t page;
        int32_t parent;     // -1 for the root
        int expectedLevel;  // -1 for the root
        bool leftEdge;
        std::string separator;  // the parent's separator of this page
    };

    void Problem(std::string text) {
        if (report_.problems.size() < kMaxListed) report_.problems.push_back(std::move(text));
        ++report_.problemCount;
    }
    void PageProblem(int32_t page, const std::string& text) { Problem(Format("page %d: ", page) + text); }

    bool CheckFirstBlock(const RawFile& raw, const char* owner, const char** password);
    void CheckRegions(const FileHeader& header, const char* which);
    void CheckHeaderFields(const FileHeader& header, const char* which);
    bool WalkShadowArea(PwkFile& file, const FileHeader& marked, std::string* why);
    void CheckTree(PwkFile& file);
    void VisitPage(PwkFile& file, const Visit& visit, std::vector<Visit>& stack);
    void CheckBlocksReached();

    CheckReport& report_;
    std::unordered_set<int32_t> reached_;
    bool leafSeen_ = false;
    std::string lastLeafKey_;
    int32_t lastLeaf_ = -1;
};

// The first block, before the engine opens the file: too short or without a
// signature is damage, and nothing else can be checked.
bool Checker::CheckFirstBlock(const RawFile& raw, const char* owner, const char** password) {
    *password = nullptr;
    if (raw.probe.length < kHeaderLength) {
        Problem(Format("header: the file is %llu bytes long, shorter than its 512-byte header",
                       static_cast<unsigned long long>(raw.probe.length)));
        return false;
    }
    uint8_t block[kHeaderLength];
    std::memcpy(block, raw.firstBlock, sizeof block);
    if (!raw.probe.plainSignature) {
        if (owner == nullptr || owner[0] == '\0') {
            Problem(
                "header: no signature \"pInE\": not a Pinewick file, or an enciphered one whose owner was "
                "not "
                "given (PWK_OWNER)");
            return false;
        }
        uint32_t key[16];
        DeriveCipherKey(owner, key);
        for (uint32_t at = 0; at < kHeaderLength; at += 64) DecipherUnit(block + at, key);
        std::memset(key, 0, sizeof key);
        if (!HasPlainSignature(block)) {
            Problem(
                "header: no signature \"pInE\" with the owner given: a wrong owner, or not a Pinewick file");
            return false;
        }
        report_.enciphered = true;
        *password = owner;
    }
    report_.headerRead = true;
    report_.header = DecodeHeader(block);
    return true;
}

void Checker::CheckRegions(const FileHeader& header, const char* which) {
    if (header.regionStart[0] != 0 || header.regionEnd[0] != 0) {
        Problem(Format("%s: region 0 is not empty (units %d to %d)", which, header.regionStart[0],
                       header.regionEnd[0]));
    }
    if (header.regionStart[1] != 0) {
        Problem(Format("%s: region 1 starts at unit %d, not 0", which, header.regionStart[1]));
    }
    int64_t previousEnd = 0;
    for (int s = 1; s <= kLargestClass; ++s) {
        const int64_t start = header.regionStart[s];
        const int64_t end = header.regionEnd[s];
        if (start < previousEnd) {
            Problem(Format(
                "%s: region %d (units %lld to %lld) overlaps the region below it, which ends at unit %lld",
                which, s, static_cast<long long>(start), static_cast<long long>(end),
                static_cast<long long>(previousEnd)));
        }
        if (end < start) {
            Problem(Format("%s: region %d ends at unit %lld, before its start at unit %lld", which, s,
                           static_cast<long long>(end), static_cast<long long>(start)));
        } else if ((end - start) % s != 0) {
            Problem(Format("%s: region %d (units %lld to %lld) is not a whole number of %d-unit blocks",
                           which, s, static_cast<long long>(start), static_cast<long long>(end), s));
        }
        if (end > kMaxUnits) {
            Problem(Format("%s: region %d ends at unit %lld, in the lock area", which, s,
                           static_cast<long long>(end)));
        }
        if (end > previousEnd) previousEnd = end;
    }
}

void Checker::CheckHeaderFields(const FileHeader& header, const char* which) {
    if (header.homePosition != 0) {
        Problem(Format("%s: home position %u, not 0", which, header.homePosition));
    }
    if (header.blockLength != kHeaderLength) {
        Problem(Format("%s: block length %u, not 512", which, header.blockLength));
    }
    CheckRegions(header, which);
    if (!RegionsValid(header)) return;  // the shadow fields are measured against the data end
    const uint32_t dataEnd = HeaderDataEnd(header);
    // Counter 0 says there is no tree; regions that hold blocks hold a tree,
    // whose root starts one of their blocks.
    if (dataEnd != kHeaderLength) {
        bool blockStart = false;
        if (header.changeCounter == 0) {
            Problem(Format("%s: change counter 0 (no record tree) over regions that hold blocks", which));
        } else if (RegionOf(header, header.rootPage, &blockStart) == 0) {
            Problem(Format("%s: the root page %d lies in no region", which, header.rootPage));
        } else if (!blockStart) {
            Problem(
                Format("%s: the root page %d does not start a block of its region", which, header.rootPage));
        }
    }
    if (header.shadowEnd < header.shadowStart) {
        Problem(Format("%s: shadow end %u lies before shadow start %u", which, header.shadowEnd,
                       header.shadowStart));
    } else if (header.shadowEnd > kDataLimit) {
        Problem(Format("%s: shadow end %u lies in the lock area", which, header.shadowEnd));
    }
    if (Marked(header)) {
        if (header.shadowStart < dataEnd) {
            Problem(Format("%s: the shadow area starts at %u, inside the data, which ends at %u", which,
                           header.shadowStart, dataEnd));
        }
    } else if (header.shadowStart != dataEnd) {
        Problem(
            Format("%s: shadow start %u differs from the data end %u", which, header.shadowStart, dataEnd));
    }
}

// Walks the shadow area of a marked header as the recovery does: whole blocks
// one after the other, the last one the header copy (home position 0), ending
// exactly at the shadow end. Each other block goes home when the commit is
// rolled forward, over whatever lies there: its home must be the start of a
// block of the region of its length's class in the header copy's region table,
// and no two blocks may go to one home. True when it is complete and sound;
// otherwise *why says where it is not.
bool Checker::WalkShadowArea(PwkFile& file, const FileHeader& marked, std::string* why) {
    struct ShadowBlock {
        uint64_t at;
        uint32_t home;
        uint32_t length;
    };
    std::vector<ShadowBlock> blocks;
    uint64_t p = marked.shadowStart;
    uint32_t lastHome = 1;
    report_.shadowBlocks = 0;
    while (p < marked.shadowEnd) {
        uint8_t head[kHeaderLength];
        if (file.osFile->ReadAt(static_cast<uint32_t>(p), head, kHeaderLength) != kHeaderLength) {
            *why = Format("the shadow area breaks off at %llu, where the file ends",
                          static_cast<unsigned long long>(p));
            return false;
        }
        const uint32_t home = LoadLE32(head);
        const uint32_t length = (LoadLE16(head + 4) + kUnit - 1) / kUnit * kUnit;
        if (length == 0 || length > kMaxBlockLength) {
            *why = Format("the shadow block at %llu claims a length of %u bytes",
                          static_cast<unsigned long long>(p), LoadLE16(head + 4));
            return false;
        }
        ++report_.shadowBlocks;
        lastHome = home;
        blocks.push_back({p, home, length});
        p += length;
    }
    if (p != marked.shadowEnd) {
        *why = Format("the last shadow block runs past the shadow end %u", marked.shadowEnd);
        return false;
    }
    if (lastHome != 0) {
        *why = "the shadow area does not end with a copy of the header";
        return false;
    }
    uint8_t copyBlock[kHeaderLength];
    file.osFile->ReadExactAt(static_cast<uint32_t>(blocks.back().at), copyBlock, kHeaderLength);
    // A copy whose region table is not valid is refused by the recovery on
    // its own (and named as such); its regions are only looked up here.
    const FileHeader copy = DecodeHeader(copyBlock);
    std::unordered_set<uint32_t> homes;
    blocks.pop_back();
    for (const ShadowBlock& block : blocks) {
        bool blockStart = false;
        const bool aPage = block.home >= kHeaderLength && (block.home - kHeaderLength) % kUnit == 0;
        const int32_t page = static_cast<int32_t>((block.home - kHeaderLength) / kUnit);
        const int region = aPage ? RegionOf(copy, page, &blockStart) : 0;
        if (region == 0 || !blockStart || static_cast<uint32_t>(region) * kUnit != block.length) {
            *why = Format(
                "the shadow block at %llu (%u bytes) names the home position %u, where no block of its "
                "length begins",
                static_cast<unsigned long long>(block.at), block.length, block.home);
            return false;
        }
        if (!homes.insert(block.home).second) {
            *why = Format("the shadow block at %llu names the home position %u of an earlier one",
                          static_cast<unsigned long long>(block.at), block.home);
            return false;
        }
    }
    return true;
}

void Checker::Run(const std::string& name, const char* owner) {
    const RawFile raw = ReadRaw(name);
    report_.fileLength = raw.probe.length;
    if (!raw.probe.opened) {
        report_.failure = raw.probe.failure;
        return;
    }
    report_.checked = true;
    const char* password = nullptr;
    if (!CheckFirstBlock(raw, owner, &password)) return;
    const FileHeader probed = report_.header;

    PwkFile file;
    try {
        const uint32_t error = file.Open(name.c_str(), kReadOnlySharedMode, password);
        if (error == 36) {
            const uint64_t before = report_.problemCount;
            CheckHeaderFields(probed, "header");
            if (report_.problemCount == before) {
                Problem(Marked(probed)
                            ? "pending commit: the header copy in its shadow area is not a valid header"
                            : "header: not a valid header");
            }
            return;
        }
        if (error != 0) {
            report_.checked = false;
            report_.failure = Format("cannot open the file (error %u)", error);
            return;
        }
        // The open holds a reader slot until the check ends, which keeps every
        // commit out: the header read now is the one the engine loaded, and
        // the file stays as the walk sees it.
        uint8_t block[kHeaderLength];
        file.osFile->ReadExactAt(0, block, kHeaderLength);
        const FileHeader onDisk = DecodeHeader(block);
        CheckHeaderFields(onDisk, "header");
        report_.fileLength = file.Size();
        report_.header = file.header;
        report_.dataEnd = HeaderDataEnd(file.header);
        if (Marked(onDisk)) {
            report_.shadowStart = onDisk.shadowStart;
            report_.shadowEnd = onDisk.shadowEnd;
            std::string why;
            const bool complete = WalkShadowArea(file, onDisk, &why);
            // The engine's recovery decides what a reader sees; it keeps the
            // shadow map only when it accepted the shadow area.
            const bool readThrough = !file.cache.shadowMap.empty();
            report_.pending = readThrough ? PendingCommit::ReadThroughShadow : PendingCommit::RolledBack;
            if (!readThrough) {
                Problem("pending commit: its shadow area is incomplete and will be rolled back: " +
                        (complete ? std::string("the engine's recovery refused it") : why));
            } else {
                if (!complete)
                    Problem("pending commit: the engine reads a shadow area that is incomplete: " + why);
                CheckHeaderFields(file.header, "header copy");
            }
        }
        if (report_.fileLength < report_.dataEnd) {
            Problem(Format("the file is %llu bytes long, shorter than its data end %u",
                           static_cast<unsigned long long>(report_.fileLength), report_.dataEnd));
        }
        CheckTree(file);
        // The table checks read through the engine's searches, which trust the
        // tree's shape: only a tree the walk found sound is read that way.
        if (report_.treeWalked && report_.problemCount == 0) CheckTables(file, report_);
        file.Close();
    } catch (const InternalError& error) {
        Problem("the engine stopped the check: " + DescribeInternalError(error.code));
    }
}

void Checker::CheckTree(PwkFile& file) {
    const FileHeader& header = file.header;
    for (int s = 1; s <= kLargestClass; ++s) {
        report_.blocksPerClass[s] = static_cast<uint32_t>((header.regionEnd[s] - header.regionStart[s]) / s);
    }
    // A counter of 0, or regions without a block (the header a new file's
    // first commit marks, and leaves when that commit is rolled back), name
    // no tree: the engine reads such a file as empty and starts a tree in it.
    if (header.changeCounter != 0 && HeaderDataEnd(header) != kHeaderLength) {
        report_.treeWalked = true;
        std::vector<Visit> stack;
        stack.push_back(Visit{header.rootPage, -1, -1, true, std::string()});
        while (!stack.empty()) {
            Visit visit = std::move(stack.back());
            stack.pop_back();
            try {
                VisitPage(file, visit, stack);
            } catch (const InternalError& error) {
                PageProblem(visit.page, DescribeInternalError(error.code));
            }
        }
    }
    CheckBlocksReached();
}

void Checker::VisitPage(PwkFile& file, const Visit& visit, std::vector<Visit>& stack) {
    const int32_t page = visit.page;
    const std::string from = visit.parent < 0 ? std::string("the header") : Format("page %d", visit.parent);
    bool blockStart = false;
    const int sizeClass = RegionOf(file.header, page, &blockStart);
    if (sizeClass == 0) {
        PageProblem(page, "named by " + from + ", lies in no region");
        return;
    }
    if (!blockStart) {
        PageProblem(page, Format("named by %s, lies inside a block of region %d, not at its start",
                                 from.c_str(), sizeClass));
        return;
    }
    if (!reached_.insert(page).second) {
        PageProblem(page, "reached a second time, from " + from);
        return;
    }

    const uint32_t length = static_cast<uint32_t>(sizeClass) * kUnit;
    const uint32_t home = kHeaderLength + kUnit * static_cast<uint32_t>(page);
    std::vector<uint8_t> block(length);
    if (file.osFile->ReadAt(MapPosition(file, home), block.data(), length) != length) {
        PageProblem(page, Format("its block (%u bytes at %u) lies past the end of the file", length, home));
        return;
    }
    if (LoadLE32(block.data()) != home) {
        PageProblem(page, Format("its block carries home position %u, not %u", LoadLE32(block.data()), home));
    }
    DecodedPage decoded{};
    try {
        decoded = DecodePage(block.data(), length, file.emptyNode);
    } catch (const InternalError& error) {
        PageProblem(page, "does not decode: " + DescribeInternalError(error.code));
        return;
    }
    EntryTreeOwner owner(decoded.entries, file.emptyNode);
    // The size estimate bounds a page's encoding: a sound writer never stores
    // one below the page's own entries (the engine reads such a field as what
    // the entries cost, but it was damaged or written wrongly).
    const uint32_t unencoded = LoadLE16(block.data() + 6);
    const uint32_t storedEstimate = LoadLE16(block.data() + 8);
    if (storedEstimate < unencoded) {
        PageProblem(
            page, Format("its size estimate %u is below its unencoded length %u", storedEstimate, unencoded));
    }
    const int level = decoded.level;
    if (visit.expectedLevel < 0 && level >= kMaxLevels) {
        PageProblem(page,
                    Format("the root has level %d, above the deepest tree of %d levels", level, kMaxLevels));
        return;
    }
    if (visit.expectedLevel >= 0 && level != visit.expectedLevel) {
        PageProblem(page, Format("has level %d, but its parent, page %d, has level %d", level, visit.parent,
                                 visit.expectedLevel + 1));
        return;
    }
    if (report_.levels.size() <= static_cast<size_t>(level)) report_.levels.resize(level + 1);
    LevelSummary& summary = report_.levels[level];
    ++summary.pages;

    const TreeEntry* first = First(decoded.entries, file.emptyNode);
    if (first == nullptr) {
        PageProblem(page, "holds no entry");
        return;
    }
    if (visit.parent >= 0 && CompareKeys(visit.separator, first) != 0) {
        PageProblem(page, Format("its first key differs from its separator on page %d", visit.parent));
    }
    if (visit.leftEdge && first->keyLength != 0) {
        PageProblem(page, level == 0 ? "the leftmost leaf does not begin with the empty-key entry"
                                     : "the leftmost page of its level does not begin with the empty key");
    }
    if (level == 0 && leafSeen_ && CompareKeys(lastLeafKey_, first) >= 0) {
        PageProblem(page, Format("its first key is not above the last key of page %d", lastLeaf_));
    }

    std::vector<Visit> children;
    const TreeEntry* previous = nullptr;
    uint32_t index = 0;
    bool orderReported = false;
    bool valueReported = false;
    for (TreeEntry* e = First(decoded.entries, file.emptyNode); e != nullptr;
         e = Successor(e, file.emptyNode), ++index) {
        ++summary.entries;
        if (previous != nullptr && pwk::CompareKeys(previous, e) >= 0 && !orderReported) {
            PageProblem(page, Format("keys out of order at entry %u", index));
            orderReported = true;
        }
        if (level > 0) {
            if (e->ValueLength() != 0 && !valueReported) {
                PageProblem(page, Format("separator %u carries %u value bytes", index, e->ValueLength()));
                valueReported = true;
            }
            children.push_back(
                Visit{e->childPage, page, level - 1, visit.leftEdge && index == 0, std::string(KeyOf(e))});
        }
        previous = e;
    }
    if (level == 0) {
        leafSeen_ = true;
        lastLeafKey_ = std::string(KeyOf(previous));
        lastLeaf_ = page;
    }
    // Pushed last child first, so that pages are visited in key order.
    for (auto child = children.rbegin(); child != children.rend(); ++child)
        stack.push_back(std::move(*child));
}

// Every block of every region holds a page of the tree. The pages reached all
// start blocks of their regions (VisitPage refused any other), so the blocks
// that no page reached number the regions' blocks less the pages reached; the
// listing stops early, after at most as many steps as pages were reached.
void Checker::CheckBlocksReached() {
    const FileHeader& header = report_.header;
    uint64_t total = 0;
    for (int s = 1; s <= kLargestClass; ++s) total += report_.blocksPerClass[s];
    const uint64_t unreached = total - reached_.size();
    if (unreached == 0) return;
    uint64_t listed = 0;
    for (int s = 1; s <= kLargestClass && listed < kUnreachedListed && listed < unreached; ++s) {
        for (int32_t n = header.regionStart[s]; n < header.regionEnd[s]; n += s) {
            if (reached_.count(n) != 0) continue;
            PageProblem(n, Format("the block of region %d is reached by no page", s));
            if (++listed == kUnreachedListed) break;
        }
    }
    if (unreached > listed) {
        report_.problemCount += unreached - listed - 1;
        Problem(Format("%llu more blocks are reached by no page",
                       static_cast<unsigned long long>(unreached - listed)));
    }
}

}  // namespace

FileProbe ProbeFile(const std::string& name) { return ReadRaw(name).probe; }

CheckReport CheckFile(const std::string& name, const char* owner) {
    CheckReport report;
    Checker(report).Run(name, owner);
    return report;
}

std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace pwk::tool
