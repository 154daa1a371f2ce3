// Tables described once for the independent writer and checker, and declared
// from the same description the way a program declares them, with helpers to
// build record images and to read a table back through the driver.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "hvrunx/collation.h"
#include "hvrunx/program.h"
#include "reference/table_checker.h"
#include "reference/table_writer.h"

namespace independent_test {

using pwk::reference::Bytes;
using pwk::reference::TableComponent;
using pwk::reference::TableField;
using pwk::reference::TableKey;
using pwk::reference::TableLayout;
using pwk::reference::TableMemo;

constexpr intptr_t kShared = 0x42;  // read-write, others may read and write

// The program's current collation table, as the host hands it out.
inline Bytes CurrentCollation() {
    Bytes table(pwk::reference::kCollationSize);
    Hol$AccessColSeqInfo(table.data(), HOST_COLSEQ_CURRENT);
    return table;
}

template <typename T>
void PutValue(Bytes& image, uint32_t offset, T value) {
    std::memcpy(image.data() + offset, &value, sizeof value);
}
template <typename T>
T GetValue(const uint8_t* image, uint32_t offset) {
    T value;
    std::memcpy(&value, image + offset, sizeof value);
    return value;
}
// A space-padded string field.
inline void PutPadded(Bytes& image, const TableField& field, const std::string& text) {
    std::memset(image.data() + field.offset, ' ', field.size);
    std::memcpy(image.data() + field.offset, text.data(), std::min<size_t>(text.size(), field.size));
}

// A layout's fields, keys and memos declared as a program declares them.
class Declared {
public:
    Declared(const hv::Driver& driver, const TableLayout& layout, const std::string& name,
             uint8_t fileFlags = 0)
        : decl_(type_) {
        for (const TableField& field : layout.fields) {
            hv::FieldOptions options;
            options.digits = field.digits;
            const bool sized = field.type >= pwk::reference::kTypeString;
            type_.Field(field.name, static_cast<hv::FieldType>(field.type), sized ? field.size : 0, options);
        }
        for (size_t i = 0; i < layout.fields.size(); ++i) {
            EXPECT_EQ(type_.Offset(static_cast<int>(i + 1)), layout.fields[i].offset)
                << layout.fields[i].name;
            EXPECT_EQ(type_.Size(static_cast<int>(i + 1)), layout.fields[i].size) << layout.fields[i].name;
        }
        EXPECT_EQ(type_.Length(), layout.recordLength);
        decl_.SetName(name);
        decl_.SetFlags(fileFlags);
        for (const TableKey& key : layout.keys) {
            hv::KeyDef hostKey{key.name, "", {}, key.flags};  // bits 0x1, 0x2 and 0x4 are the host's too
            for (const TableComponent& c : key.components) {
                const int32_t number = static_cast<int32_t>(c.field + 1);
                hostKey.components.push_back(c.descending ? -number : number);
            }
            decl_.AddKey(hostKey);
        }
        for (const TableMemo& memo : layout.memos) {
            decl_.AddMemo({memo.name, "", memo.size, static_cast<uint8_t>(memo.flags)});
        }
        file_ = std::make_unique<hv::File>(driver, decl_);
    }

    hv::Result Call(int32_t operation, std::vector<intptr_t> args = {}) {
        return file_->Call(operation, std::move(args));
    }
    int32_t Error(int32_t operation, std::vector<intptr_t> args = {}) {
        return Call(operation, std::move(args)).error;
    }
    int32_t KeyError(int32_t operation, int key) { return file_->CallKey(operation, key).error; }

    uint8_t* Record() { return file_->Record(); }
    void Put(const Bytes& image) { std::memcpy(file_->Record(), image.data(), image.size()); }
    Bytes Image() const { return Bytes(file_->Record(), file_->Record() + type_.Length()); }
    uint32_t Current() { return static_cast<uint32_t>(Call(OP_CURRENT_NUMBER).value); }

    // A memo's buffer as the program sees it, or a BLOB's bytes.
    Bytes Memo(int m) {
        const HostMemo* memo = decl_.Memo(m);
        if ((V(memo->flags) & MEMO_BLOB) != 0) {
            const intptr_t length = file_->Call(OP_BLOB_SIZE, {m + 1}).value;
            if (length == 0) return {};
            const std::string bytes = file_->Call(OP_BLOB_READ, {m + 1, 0, length - 1}).text.value_or("");
            return Bytes(bytes.begin(), bytes.end());
        }
        const uint8_t* buffer = V(memo->buffer);
        return Bytes(buffer, buffer + V(memo->size));
    }
    // Sets a memo's buffer (space-padded) or a BLOB's bytes.
    void SetMemo(int m, const Bytes& content) {
        const HostMemo* memo = decl_.Memo(m);
        if ((V(memo->flags) & MEMO_BLOB) != 0) {
            EXPECT_EQ(file_->Call(OP_SET_BLOB_PROPERTY, {m + 1}, {"31929", "0"}).error, 0);
            if (!content.empty()) {
                const intptr_t to = static_cast<intptr_t>(content.size()) - 1;
                EXPECT_EQ(
                    file_->Call(OP_BLOB_WRITE, {m + 1, 0, to}, {std::string(content.begin(), content.end())})
                        .error,
                    0);
            }
            return;
        }
        uint8_t* buffer = V(memo->buffer);
        std::memset(buffer, ' ', V(memo->size));
        if (!content.empty())
            std::memcpy(buffer, content.data(), std::min<size_t>(content.size(), V(memo->size)));
    }
    hv::File& File() { return *file_; }

private:
    hv::RecordType type_;
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

// ORDERS: ID int32, QTY int16, CODE uint16, STAMP uint32, PRICE real64, RATE
// real32, NAME string 12 (36 bytes); memos NOTE (600) and the BLOB DATA; keys
//   0 BY_ID unique ID            3 BY_NAME unique NAME (case-sensitive)
//   1 BY_QTY duplicates QTY desc 4 BY_CODE_STAMP unique CODE, STAMP desc
//   2 BY_PRICE duplicates PRICE  5 BY_RATE duplicates RATE desc
enum OrdersField : uint32_t { kId, kQty, kCode, kStamp, kPrice, kRate, kName };
TableLayout OrdersLayout();
// PARTS: ID int32, LABEL string 8; keys BY_LABEL unique LABEL, BY_PART_ID
// unique ID descending; no memos.
TableLayout PartsLayout();
// PEOPLE: ID int32, NICK cstring 10, TAG pstring 6, AMOUNT decimal of 7 digits,
// DAY date (28 bytes); keys
//   0 BY_NICK unique NICK desc, case-insensitive, null keys excluded
//   1 BY_TAG duplicates TAG      3 BY_AMOUNT_DOWN unique AMOUNT desc, ID
//   2 BY_AMOUNT duplicates AMOUNT 4 BY_DAY duplicates DAY, null keys excluded
// and the memo REMARK (300, raw data).
enum PeopleField : uint32_t { kPersonId, kNick, kTag, kAmount, kDay };
TableLayout PeopleLayout();

// What a program expects of one record: its image and memo contents as the
// program's buffers hold them (memos padded to their size).
struct ExpectedRecord {
    Bytes image;
    std::vector<Bytes> memos;
};

// Reads with the operation until it fails with 33; the record numbers read,
// each record checked against the expectation for its number.
std::vector<uint32_t> WalkAndCompare(Declared& table, int32_t operation,
                                     const std::map<uint32_t, ExpectedRecord>& expected,
                                     size_t limit = 10000);

}  // namespace independent_test
