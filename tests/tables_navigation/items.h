// The test table of the navigation tests, declared as a program declares it,
// with small helpers for the reads a program makes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "hvrunx/program.h"

namespace navigation_test {

constexpr intptr_t kShared = 0x42;  // read-write, others may read and write

// What Items::Read gives for a read that fails with the error: no test
// table holds an ID this low.
constexpr int32_t Failed(int32_t error) { return -1000000 - error; }

// The keys of the test table, by their index in the declaration.
enum Key : int { kById = 0, kByGroup = 1, kByIdDown = 2, kByName = 3 };

// ID int32, NAME string 8, GROUP int16; keys: unique on ID, duplicates on
// GROUP, unique descending on ID, and case-insensitive duplicates on NAME
// that leave blank names out.
struct ItemType {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 8);
    int group = type.Field("GROUP", hv::FieldType::Int16);
};

// One declared file on the test table, as a program declares it.
class Items {
public:
    Items(const hv::Driver& driver, const ItemType& item, const std::string& name)
        : item_(item), decl_(item.type) {
        decl_.SetName(name);
        decl_.SetFlags(HOSTFILE_CREATE);
        decl_.AddKey({"BY_ID", "", {item.id}, 0});
        decl_.AddKey({"BY_GROUP", "", {item.group}, HOSTKEY_DUPLICATES});
        decl_.AddKey({"BY_ID_DOWN", "", {-item.id}, 0});
        decl_.AddKey(
            {"BY_NAME", "", {item.name}, HOSTKEY_NOCASE | HOSTKEY_DUPLICATES | HOSTKEY_EXCLUDE_NULL});
        file_ = std::make_unique<hv::File>(driver, decl_);
    }

    hv::Result Call(int32_t operation, std::vector<intptr_t> args = {},
                    const std::vector<std::string>& strings = {}) {
        return file_->Call(operation, std::move(args), strings);
    }
    hv::Result CallKey(int32_t operation, int key, std::vector<intptr_t> args = {},
                       const std::vector<std::string>& strings = {}) {
        return file_->CallKey(operation, key, std::move(args), strings);
    }
    int32_t Error(int32_t operation, std::vector<intptr_t> args = {},
                  const std::vector<std::string>& strings = {}) {
        return Call(operation, std::move(args), strings).error;
    }
    int32_t KeyError(int32_t operation, int key, std::vector<intptr_t> args = {},
                     const std::vector<std::string>& strings = {}) {
        return CallKey(operation, key, std::move(args), strings).error;
    }

    // The record buffer's fields; the name "N<id>" unless one is given.
    void Set(int32_t id, int16_t group, const char* name = nullptr) {
        uint8_t* record = file_->Record();
        std::memcpy(record + item_.type.Offset(item_.id), &id, sizeof id);
        std::string padded = name == nullptr ? "N" + std::to_string(id) : name;
        padded.resize(item_.type.Size(item_.name), ' ');
        std::memcpy(record + item_.type.Offset(item_.name), padded.data(), padded.size());
        std::memcpy(record + item_.type.Offset(item_.group), &group, sizeof group);
    }
    int32_t Id() {
        int32_t id = 0;
        std::memcpy(&id, file_->Record() + item_.type.Offset(item_.id), sizeof id);
        return id;
    }
    // Adds a record; its record number.
    uint32_t Add(int32_t id, int16_t group, const char* name = nullptr) {
        Set(id, group, name);
        EXPECT_EQ(Error(OP_ADD_RECORD), 0) << id;
        return static_cast<uint32_t>(Call(OP_CURRENT_NUMBER).value);
    }
    // One read: the ID it read, or Failed(the error).
    int32_t Read(int32_t operation, std::vector<intptr_t> args = {},
                 const std::vector<std::string>& strings = {}) {
        const int32_t error = Error(operation, std::move(args), strings);
        return error != 0 ? Failed(error) : Id();
    }
    int32_t ReadKey(int32_t operation, int key, std::vector<intptr_t> args = {},
                    const std::vector<std::string>& strings = {}) {
        const int32_t error = KeyError(operation, key, std::move(args), strings);
        return error != 0 ? Failed(error) : Id();
    }
    // Reads with the operation until it fails with 33; the IDs read (at most
    // limit).
    std::vector<int32_t> Walk(int32_t operation, size_t limit = 100) {
        std::vector<int32_t> ids;
        while (ids.size() < limit) {
            const int32_t error = Error(operation);
            if (error != 0) {
                EXPECT_EQ(error, 33);
                break;
            }
            ids.push_back(Id());
        }
        return ids;
    }
    intptr_t Value(int32_t operation) { return Call(operation).value; }
    uint32_t Current() { return static_cast<uint32_t>(Value(OP_CURRENT_NUMBER)); }
    Drv_FCB* Block() { return file_->Block(); }

private:
    const ItemType& item_;
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

// Creates the test table, replacing one of that name; the error.
inline int32_t CreateItems(const hv::Driver& driver, const ItemType& item, const std::string& name) {
    Items creator(driver, item, name);
    return creator.Error(OP_CREATE);
}

}  // namespace navigation_test
