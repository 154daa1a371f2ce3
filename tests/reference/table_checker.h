// An independent checker of the tables in a Pinewick file image, for tests.
//
// It reads an unenciphered image with its own decoder: the header, every page
// of the record tree from the root down (regions, stored lengths, the
// run-length compression, shared leading bytes), the entries in key order.
// Then, for every table named by a name record, it reads the definition
// blocks and the collation record and recomputes what the tables' entries
// must be:
//   - the table's count equals its data records, each of the record length;
//   - each maintained key's count equals its entries, and its entries are
//     exactly those that the records' field values give (numbers and strings
//     encoded anew through the table writer's encoding and the file's own
//     collation table); every entry names an existing record;
//   - memo chunks belong to an existing record and a declared memo, are
//     numbered 0, 1, 2, ... without a gap, every chunk but the last full; a
//     BLOB's length prefix equals the bytes of its chunks, a memo stays
//     within its size.
// Keys kept on demand, dynamic indexes and keys with a rebuild-from number
// are not compared entry by entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reference/table_writer.h"

namespace pwk::reference {

struct CheckedTable {
    std::string name;
    uint32_t number = 0;
    TableLayout layout;
    uint32_t records = 0;
    std::vector<uint32_t> keyEntries;  // per key
    uint32_t memoChunks = 0;
};

struct CheckReport {
    std::vector<std::string> problems;  // empty: the file passed
    std::vector<CheckedTable> tables;
    size_t entries = 0;  // entries of the tree, the empty-key entry included
    bool ok() const { return problems.empty(); }
    std::string Text() const;  // the problems, one a line
};

CheckReport CheckTables(const std::vector<uint8_t>& image);

// The tree's entries in key order, the empty-key entry left out (for tests
// that damage a file by writing it again with the reference writer); false,
// with the problems, when the tree cannot be read.
bool ReadTreeEntries(const std::vector<uint8_t>& image, std::vector<Entry>& entries,
                     std::vector<std::string>& problems);

// Reads the file and checks it; a file that cannot be read is a problem.
CheckReport CheckTableFile(const std::string& path);

}  // namespace pwk::reference
