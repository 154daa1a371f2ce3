// A stretch of a key's order that get and export read: the entries whose
// first components equal given values, and whose next component lies from
// one value to another (both included, in the key's order: for a descending
// component the first value is the larger).
//
// The bounds are encoded key values, compared as the key orders its entries:
// the encoded components, then the record number (most significant byte
// first). Each component encodes to exactly its field's size, so the
// components after the given ones are open: their lowest encoding (all zero
// bytes) in the lower bound, their highest (all 0xFF) in the upper.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "table_access.h"

namespace pwk::tool {

class KeyRange {
public:
    // The range of the table's key whose first components equal `prefix`
    // (one text per component, as import takes them) and whose next
    // component lies from `from` to `to`, each open when absent. False with
    // the reason when a value is not one of its field, or there are more
    // values than components. The record buffer is overwritten.
    bool Build(Table& table, int key, const std::vector<std::string>& prefix,
               const std::optional<std::string>& from, const std::optional<std::string>& to,
               std::string* problem);

    // Sets the key order at the range's first entry, or for a backward read
    // after its last; the next read (forward or backward) gives the first
    // entry of the range in that direction, if any.
    hv::Result Position(Table& table, bool backward) const;
    // True when the current record (the last one read) lies in the range.
    bool Holds(Table& table) const;

private:
    int key_ = -1;
    std::string low_;  // components, then the record number
    std::string high_;
};

}  // namespace pwk::tool
