// Helpers of the transaction tests: tables declared through the driver,
// files read as bytes, and the transaction mark and control-file entries of a
// closed file, read with a PwkFile of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "hvrunx/program.h"
#include "storage/coding.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"

namespace transactions_test {

using Bytes = std::vector<uint8_t>;

constexpr intptr_t kShared = 0x42;  // read-write, others may read and write

#if defined(_WIN32)
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// ID int32, NAME string 20; a unique key on ID.
struct Item {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 20);
};

// One declared table bound to the driver.
class Table {
public:
    Table(const hv::Driver& driver, const std::string& name, const Item& item)
        : item_(item), decl_(item.type) {
        decl_.SetName(name);
        decl_.SetFlags(HOSTFILE_CREATE);
        decl_.AddKey({"BY_ID", "", {item.id}, 0});
        file_ = std::make_unique<hv::File>(driver, decl_);
    }
    hv::Result Call(int32_t operation, std::vector<intptr_t> args = {},
                    const std::vector<std::string>& strings = {}) {
        return file_->Call(operation, std::move(args), strings);
    }
    int32_t Error(int32_t operation, std::vector<intptr_t> args = {},
                  const std::vector<std::string>& strings = {}) {
        return Call(operation, std::move(args), strings).error;
    }
    int32_t Create() { return Error(OP_CREATE); }
    int32_t Open() { return Error(OP_OPEN, {kShared}); }
    int32_t Close() { return Error(OP_CLOSE); }
    int32_t Add(int32_t id, const std::string& name) {
        Put(id, name);
        return Error(OP_ADD_RECORD);
    }
    // Reads the record with the id by key: 0, or the error (35 when missing).
    int32_t Read(int32_t id) {
        Put(id, "");
        return file_->CallKey(OP_READ_BY_KEY, 0).error;
    }
    std::string Name() const {
        std::string name(reinterpret_cast<const char*>(file_->Record() + item_.type.Offset(item_.name)),
                         item_.type.Size(item_.name));
        return name.erase(name.find_last_not_of(' ') + 1);
    }
    intptr_t Count() { return Call(OP_COUNT_RECORDS).value; }
    hv::File& File() { return *file_; }

private:
    void Put(int32_t id, const std::string& name) {
        uint8_t* record = file_->Record();
        std::memcpy(record + item_.type.Offset(item_.id), &id, 4);
        std::memset(record + item_.type.Offset(item_.name), ' ', item_.type.Size(item_.name));
        std::memcpy(record + item_.type.Offset(item_.name), name.data(), name.size());
    }

    const Item& item_;
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// The value of the entry with the key in a closed file, read in read mode
// (nothing is written); none when it has no such entry.
inline std::optional<Bytes> EntryValue(const std::string& path, const Bytes& key) {
    pwk::PwkFile file;
    if (file.Open(path.c_str(), 0x40, nullptr) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return std::nullopt;
    }
    std::optional<Bytes> value;
    if (const pwk::TreeEntry* entry = pwk::FindExact(file, key.data(), static_cast<uint32_t>(key.size()))) {
        value = Bytes(entry->Value(), entry->Value() + entry->ValueLength());
    }
    file.Close();
    return value;
}

// The transaction mark of a closed file.
inline std::optional<Bytes> MarkOf(const std::string& path) { return EntryValue(path, Bytes{0xFF}); }

// The texts of a mark after its number: its name, then the listed control files.
inline std::vector<std::string> MarkNames(const Bytes& mark) {
    std::vector<std::string> names;
    std::string text(mark.begin() + 4, mark.end());
    size_t at = 0;
    while (at < text.size()) {
        const size_t nul = text.find('\0', at);
        names.push_back(text.substr(at, nul - at));
        at = nul == std::string::npos ? text.size() : nul + 1;
    }
    return names;
}

// Every key of a control file's tree but the empty key.
inline std::vector<Bytes> ListedNumbers(const std::string& path) {
    std::vector<Bytes> keys;
    pwk::PwkFile file;
    if (file.Open(path.c_str(), 0x40, nullptr) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return keys;
    }
    const pwk::TreeEntry* entry = pwk::FindExact(file, nullptr, 0);
    while (entry != nullptr && (entry = pwk::NextEntry(file, entry)) != nullptr) {
        keys.emplace_back(entry->Key(), entry->Key() + entry->keyLength);
    }
    file.Close();
    return keys;
}

}  // namespace transactions_test
