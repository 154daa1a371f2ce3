// The salvage of a damaged Pinewick file into a new one, as `pwk recover`
// runs it.
//
// The source is opened read-only with sharing for readers and writers and is
// never written. Its pages are read one by one, not through the tree: every
// block of the header's region table (through the shadow copies of a
// complete pending commit, as a reader sees the file), or, when the header
// cannot be used, every 256-byte unit of the file at which a block carrying
// that home position begins. A leaf page that decodes gives all of its
// entries, so a damaged upper page loses nothing below it, and a damaged leaf
// loses only its own entries.
//
// Of the entries found, the target keeps what a table is made of: name
// records, definition blocks, collation records, data records and memo
// chunks, with their table and record numbers (the first copy of a key found
// wins), but no entry longer than a page holds (only a damaged length makes
// one). Key entries and statistics are not copied but made anew, so that the
// target's keys hold exactly its records. Then, table by table:
//   - a table whose definition cannot be read loses its entries (its records
//     cannot be interpreted); one whose name record was lost is named
//     RECOVERED_ and its table number;
//   - a record whose image is not the record length is dropped;
//   - a memo or BLOB is kept only whole: chunks numbered from 0 without a
//     gap, of a record kept and a memo the definition has, a BLOB's length
//     prefix equal to its bytes, a memo's bytes within its size; and, when
//     pages were lost, not a memo whose last chunk found is full and ends its
//     page (every chunk but the last is full: the rest may have been lost);
//   - every stored key is rebuilt from the records kept; a record whose value
//     of a unique key repeats an earlier record's is dropped (the damage left
//     two records where a sound file had one);
//   - the statistics count the records and each key's entries.
// What was not kept is reported: the pages that could not be read, and per
// table the records and memos dropped and, where the source's statistics
// record was read, how many records the table had.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pwk::tool {

struct SalvagedTable {
    std::string name;
    bool renamed = false;  // its name record was lost: named RECOVERED_...
    // Its definition could not be read: nothing of it is in the target.
    bool lost = false;
    uint64_t records = 0;  // records in the target
    // Records found but dropped: an image of the wrong length, or a unique
    // key's value that an earlier record holds; and records of a lost table.
    uint64_t recordsDropped = 0;
    bool countKnown = false;  // the source's statistics record was read
    uint32_t count = 0;       // the records the source table had
    uint64_t memosDropped = 0;
    // One line per thing not kept, at most kMaxSalvageListed.
    std::vector<std::string> problems;

    bool Whole() const {
        return !lost && !renamed && recordsDropped == 0 && memosDropped == 0 && countKnown &&
               count == records;
    }
};

struct SalvageReport {
    // False when nothing could be read at all; `failure` says why.
    bool opened = false;
    std::string failure;
    bool regionsUsed = false;  // the header's region table led the reading
    uint64_t pagesRead = 0;
    uint64_t pagesLost = 0;
    std::vector<std::string> pageProblems;  // at most kMaxSalvageListed
    uint64_t entriesSkipped = 0;            // entries of no known table kind, or repeated keys
    // Entries of a page that decoded but longer than a page holds (a damaged
    // length made them): not kept.
    uint64_t entriesTooLong = 0;
    std::vector<std::string> entryProblems;  // at most kMaxSalvageListed
    std::vector<SalvagedTable> tables;
    // Name records of tables none of whose entries could be read.
    std::vector<std::string> tablesWithoutEntries;
    // Set when the target could not be written: the salvage failed.
    std::string writeFailure;

    bool Whole() const;
};

constexpr size_t kMaxSalvageListed = 20;

// Salvages `from` into `to`, an existing empty file that the caller removes
// when the salvage fails. `owner` is the password of an enciphered source (the
// target is enciphered with it too), or null.
SalvageReport Salvage(const std::string& from, const char* owner, const std::string& to);

}  // namespace pwk::tool
