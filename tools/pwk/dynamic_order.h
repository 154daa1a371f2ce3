// An order and a selection of a table's records chosen when a command runs:
// a dynamic index built from component text ("-DAY,CUSTOMER"), with a filter
// expression over the fields by name that keeps the records for which it is
// true.
//
// A dynamic index belongs to a table's declaration, and a table opens only
// with the key count it was created with; so the index is built on a scratch
// table: the records' fields (no memos, no keys) with the record's number in
// the table appended, in a file of a folder of the tool's own (made with a
// random name, readable by the user alone, removed with everything in it when
// the order goes, and the file removed on an interrupt). The index's entries
// live in memory; reading through it gives each record's number, and the
// record itself is read from the table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "table_access.h"

namespace pwk::tool {

class DynamicOrder {
public:
    DynamicOrder() = default;
    ~DynamicOrder();
    DynamicOrder(const DynamicOrder&) = delete;
    DynamicOrder& operator=(const DynamicOrder&) = delete;

    // Copies the fields of every record of the open table into the scratch
    // table and builds the index (an empty components text: record order).
    // Returns the exit code, having reported why not: 2 for a components
    // text or a filter that is wrong (with the position), 1 when the build
    // fails.
    int Build(Session& session, const std::string& name, Table& table, const std::string& components,
              const std::string& filter);
    // The number of records the filter kept.
    uint32_t Count();
    // Sets the order before its first record (or after its last).
    hv::Result Start();
    // Reads the next record of the order (backward: the one before) into the
    // table's record buffer, memos too: the driver's answer (33 at the end).
    hv::Result Next(Table& table, bool backward);

private:
    std::string folder_;
    std::string file_;
    TableLayout layout_;
    std::unique_ptr<hv::RecordType> type_;
    std::unique_ptr<hv::FileDecl> decl_;
    std::unique_ptr<hv::File> scratch_;
    bool open_ = false;
    int index_ = 0;
    uint32_t numberOffset_ = 0;
};

}  // namespace pwk::tool
