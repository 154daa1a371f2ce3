// An independent writer of Pinewick file images, for tests.
//
// It builds a complete, unenciphered file from a sorted list of entries,
// written from the file format alone: it shares no code with the engine, so a
// file it writes checks the engine's reading, and the engine's files can be
// compared with it. Options produce damaged variants for the checks that a
// reader must make.
//
// The file it writes:
//   - a 512-byte header: home position 0, block length 0x200, shadow start =
//     shadow end = data end (unless a pending commit is asked for), signature
//     "pInE", the number counter (big-endian), the change counter, the root
//     page number and the region table of the size classes 0..59;
//   - a record tree: the leaves hold the entries in key order, the empty-key
//     entry first (added when the list does not begin with it); each upper
//     page holds one key-only separator per child, equal to the child's first
//     key, with the child's page number in the child table; the single page
//     of the top level is the root;
//   - pages encoded with shared leading bytes, length fields only where they
//     change, and the run-length compression when it saves a 256-byte unit;
//     padding 0xB0;
//   - blocks dense in their size-class regions from unit 0 up, class by class
//     (region 1 first), the root first within its class, then the pages level
//     by level from the top, left to right. The file ends at the data end.
//
// Pages are filled in key order while their size estimate (13 + total length
// + 5 per entry, + 4 per entry on upper levels) stays within `pageTarget` and
// their entry count within `maxEntriesPerPage`; a page always takes at least
// one entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pwk::reference {

struct Entry {
    std::vector<uint8_t> key;
    std::vector<uint8_t> value;
};

enum class Damage {
    None,
    BadSignature,          // the signature reads "pInF"
    ShortHeader,           // the file is cut to 300 bytes
    StoredLengthMismatch,  // the damaged leaf's stored length rounds up to one unit more than its block
    UndecodablePage,       // the damaged leaf's entry count is one higher than the entries it holds
    KeysOutOfOrder,        // the damaged leaf's last two entries are swapped (it needs three or more)
    SeparatorMismatch,     // the separator of leaf max(damagedLeaf, 1) is its first key followed by a 0 byte
    BlockInNoRegion,       // the header's root page number is the unit at the data end, in no region
};

enum class PendingCommit {
    None,
    // The header at offset 0 still describes `entries` but marks a commit whose
    // shadow area, complete, holds the state of `pendingEntries`: its blocks that
    // lie below the old data end, then the copy of its header. Its blocks at or
    // above the old data end are already home.
    Complete,
    // The same, but the file ends 256 bytes before the shadow end, inside the
    // header copy: the area cannot be read to its end.
    Incomplete,
};

struct Options {
    uint32_t changeCounter = 3;
    uint32_t numberCounter = 0;  // stored big-endian
    uint32_t pageTarget = 4096;
    uint32_t maxEntriesPerPage = 0;  // 0: no limit but the target
    Damage damage = Damage::None;
    uint32_t damagedLeaf = 0;  // index of the leaf a damage applies to, in key order
    PendingCommit pending = PendingCommit::None;
    std::vector<Entry> pendingEntries;  // the new state of a pending commit
};

struct PageInfo {
    int32_t pageNumber;
    int level;
    uint32_t sizeClass;  // block length / 256
    uint32_t entryCount;
    std::vector<uint8_t> firstKey;
    bool compressed;
};

// One state of the record tree as laid out in the file.
struct TreeLayout {
    int32_t rootPage = 0;
    int levels = 0;  // 1 for a tree that is a single leaf
    uint32_t dataEnd = 0;
    uint32_t regionStart[60] = {};
    uint32_t regionEnd[60] = {};
    std::vector<PageInfo> pages;  // the top level first, each level left to right
    std::vector<int32_t> leaves;  // page numbers of the leaves in key order
};

struct FileImage {
    std::vector<uint8_t> bytes;
    TreeLayout committed;
    uint32_t shadowStart = 0;  // as in the header at offset 0
    uint32_t shadowEnd = 0;
    TreeLayout pending;  // the shadow area's state (levels 0 without a pending commit)
};

// Builds the image. Throws std::invalid_argument when the entries are not in
// strictly ascending key order, an entry's key and value reach 15094 bytes, a
// page needs a block longer than 15104 bytes, or a damage cannot be applied to
// the tree that results (too few leaves or entries).
FileImage BuildFile(const std::vector<Entry>& entries, const Options& options = {});

// Writes bytes to path, replacing the file; false when that fails.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The compressed form of an entry area, byte for byte as a page stores it;
// empty when the area holds no run of four equal bytes.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& area);

}  // namespace pwk::reference
