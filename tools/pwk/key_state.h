// Whether the keys of an open table are complete or pending, read from the
// file itself.
//
// The driver answers no question about a key's rebuild-from number, so the
// tool reads the key's statistics record with the engine, as `pwk check`
// does: a read-only open that lets others go on reading and writing, a few
// exact searches, nothing written. A number N means the entries of records N
// and above may be missing (records added without keys, an index not built,
// a build that stopped); 0 means the key is complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "table_access.h"

namespace pwk::tool {

// The rebuild-from number of every key of the table, in declaration order (0
// for a key without a statistics record: the next write gives it a fresh,
// complete one). False, with the reason in *problem, when the file cannot be
// read.
bool ReadPendingFrom(Table& table, const std::string& owner, std::vector<uint32_t>* pendingFrom,
                     std::string* problem);

}  // namespace pwk::tool
