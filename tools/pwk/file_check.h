// The structure check of one Pinewick file, as `pwk check` runs it.
//
// The check opens the file read-only with sharing for readers and writers, so
// that a process working on the file is not disturbed, and never writes to it:
// a pending commit is read through its shadow copies, as a reader in read mode
// does, and named in the report. It looks at
//   - the header: signature, home position, block length, shadow fields;
//   - the region table: region 0 empty, region 1 at unit 0, regions in class
//     order without overlaps, each a whole number of its blocks, below the lock
//     area;
//   - the record tree, walked from the root: every page lies on a block of its
//     region and carries that block's home position, decodes (stored length
//     fitting its region, decompression, entries ending at the unencoded
//     length), has a size estimate that covers its entries, holds entries,
//     has the level one below its parent's, keeps its
//     keys in order and above the keys of the pages before it, begins with the
//     key of its separator, and the leftmost pages begin with the empty key;
//   - the blocks: every block of every region is reached by exactly one page.
//
// Every walk is bounded: a page is read at most once (a page reached again is
// damage, which also ends cycles), the depth at most 64 levels, and every
// length read from the file is checked before use; an internal error raised by
// the engine while reading is reported as damage with its number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/pwk_file.h"

namespace pwk::tool {

// printf-style formatting into a string (problem lines are at most 511 bytes).
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...);

// What happened to the pending commit found in the header, if any.
enum class PendingCommit {
    None,
    ReadThroughShadow,  // complete: the check read the new state through its shadow copies
    RolledBack,         // incomplete: the check read the old state; that is damage
};

struct LevelSummary {
    uint32_t pages = 0;
    uint64_t entries = 0;
};

struct CheckReport {
    // False when the file could not be opened or read at all (missing, empty,
    // unreadable, held exclusively elsewhere); `failure` then says why and
    // nothing else is meaningful.
    bool checked = false;
    std::string failure;

    uint64_t fileLength = 0;
    bool enciphered = false;
    bool headerRead = false;  // a header with a valid signature was found
    FileHeader header;        // the header in effect (a pending commit's copy when read through)
    uint32_t dataEnd = 0;
    bool treeWalked = false;

    PendingCommit pending = PendingCommit::None;
    uint32_t shadowStart = 0;
    uint32_t shadowEnd = 0;
    uint32_t shadowBlocks = 0;  // blocks found in the shadow area, the header copy included

    std::vector<LevelSummary> levels;  // index = level
    uint32_t blocksPerClass[kSizeClasses] = {};

    // One line per problem, each naming its page where it has one. Only the
    // first kMaxListed are kept; problemCount counts them all.
    std::vector<std::string> problems;
    uint64_t problemCount = 0;

    bool Sound() const { return checked && problemCount == 0; }
};

constexpr size_t kMaxListed = 200;
constexpr int kMaxLevels = 64;

// What a look at the file's first bytes tells before the check proper.
struct FileProbe {
    bool opened = false;
    std::string failure;  // when not opened: why
    uint64_t length = 0;
    bool plainSignature = false;  // the first block carries the signature as it stands
};
FileProbe ProbeFile(const std::string& name);

// Checks the file. `owner` is the password of an enciphered file or null; it
// is used only when the file's first block does not carry the signature as it
// stands.
CheckReport CheckFile(const std::string& name, const char* owner);

}  // namespace pwk::tool
