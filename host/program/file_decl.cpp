// FileDecl: builds the host's records of a declared file.
//
// The HostFile, HostKey and HostMemo records and every text and array they
// point at live in the declaration, so their addresses stay fixed for as long
// as a driver block may point at them: the records are rebuilt after a change
// only while the driver holds no block for the file. The record buffer is at
// least as long as both the declared record length and the record type, so
// that clearing the record by its type never writes past the buffer.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hvrunx/host_state.h"
#include "hvrunx/program.h"

namespace hv {

namespace {

// The name and label texts of a HostKey or HostMemo, counted.
template <class HostRecord, class Def>
void SetNames(HostRecord& record, const Def& def) {
    record.nameText = def.name.data();
    record.nameLength = static_cast<int32_t>(def.name.size());
    record.labelText = def.label.data();
    record.labelLength = static_cast<int32_t>(def.label.size());
}

}  // namespace

struct FileDecl::Impl {
    const RecordType* type = nullptr;
    std::string name;
    NameForm nameForm = NameForm::Counted;
    bool noName = false;
    std::string owner;
    std::string options;
    uint8_t flags = 0;
    bool recordLengthSet = false;
    uint32_t recordLength = 0;
    std::vector<KeyDef> keyDefs;
    std::vector<MemoDef> memoDefs;

    // What the records point at: copies of the declaration taken by Build, so
    // that a change made while a block exists leaves them as the driver saw them.
    bool dirty = true;
    std::string ownerStorage;
    std::string optionsStorage;
    std::vector<KeyDef> builtKeys;
    std::vector<MemoDef> builtMemos;
    HostFile host{};
    HostFileSettings settings{HOST_SETTINGS_MAGIC, 0};
    std::string nameStorage;
    std::vector<HostKey> keys;
    std::vector<HostKey*> keyPointers;
    std::vector<HostMemo> memos;
    std::vector<HostMemo*> memoPointers;
    std::vector<uint8_t> record;

    uint32_t Length() const {
        if (recordLengthSet) return recordLength;
        return type != nullptr ? type->Length() : 0;
    }

    void BuildName() {
        if (noName) {
            host.nameText = nullptr;
            host.nameLength = 0;
            return;
        }
        switch (nameForm) {
            case NameForm::Terminated:
                nameStorage = name;
                host.nameText = nameStorage.c_str();
                host.nameLength = -1;
                break;
            case NameForm::LengthByte: {
                // One byte holds the length, so a longer name is cut to 255 bytes.
                std::string text = name.substr(0, 255);
                nameStorage = std::string(1, static_cast<char>(text.size())) + text;
                host.nameText = nameStorage.data();
                host.nameLength = -2;
                break;
            }
            case NameForm::Counted:
                nameStorage = name;
                host.nameText = nameStorage.data();
                host.nameLength = static_cast<int32_t>(nameStorage.size());
                break;
        }
    }

    void BuildKeys() {
        builtKeys = keyDefs;
        keys.assign(builtKeys.size(), HostKey{});
        keyPointers.clear();
        for (size_t k = 0; k < builtKeys.size(); ++k) {
            const KeyDef& def = builtKeys[k];
            HostKey& key = keys[k];
            SetNames(key, def);
            key.keyBlock = nullptr;
            key.flags = def.flags;
            // The count is one byte: more components than 255 are not declared.
            key.componentCount = static_cast<uint8_t>(std::min<size_t>(def.components.size(), 255));
            key.components = def.components.empty() ? nullptr : def.components.data();
            keyPointers.push_back(&key);
        }
    }

    void BuildMemos() {
        builtMemos = memoDefs;
        memos.assign(builtMemos.size(), HostMemo{});
        memoPointers.clear();
        for (size_t m = 0; m < builtMemos.size(); ++m) {
            const MemoDef& def = builtMemos[m];
            HostMemo& memo = memos[m];
            SetNames(memo, def);
            memo.buffer = nullptr;
            memo.descriptor = nullptr;
            memo.hostReserved = 0;
            memo.flags = def.flags;
            memo.size = def.size;
            memoPointers.push_back(&memo);
        }
    }

    void Build() {
        uint8_t redirection = host.redirection;
        host = HostFile{};
        host.hostLink = &settings;
        BuildName();
        optionsStorage = options;
        ownerStorage = owner;
        host.optionsText = optionsStorage.data();
        host.optionsLength = static_cast<int32_t>(optionsStorage.size());
        host.ownerText = ownerStorage.data();
        host.ownerLength = static_cast<int32_t>(ownerStorage.size());
        host.flags = flags;
        BuildKeys();
        BuildMemos();
        // The counts are bytes; the driver refuses more keys than it supports
        // long before 255.
        host.keyCount = static_cast<uint8_t>(std::min<size_t>(keys.size(), 255));
        host.memoCount = static_cast<uint8_t>(std::min<size_t>(memos.size(), 255));
        host.recordLength = Length();
        host.recordType = type != nullptr ? type->Descriptor() : nullptr;
        host.keys = keys.empty() ? nullptr : keyPointers.data();
        host.memos = memos.empty() ? nullptr : memoPointers.data();
        size_t bytes = std::max<size_t>({Length(), type != nullptr ? type->Length() : 0, 1});
        record.assign(bytes, 0);
        host.recordBuffer = record.data();
        host.block = nullptr;
        host.redirection = redirection;
        dirty = false;
    }

    void Ensure() {
        if (dirty && host.block == nullptr) Build();
    }
};

FileDecl::FileDecl(const RecordType* type) : impl_(std::make_unique<Impl>()) { impl_->type = type; }

FileDecl::~FileDecl() { HvHost_ForgetFile(&impl_->host); }

void FileDecl::SetName(const std::string& name, NameForm form) {
    impl_->name = name;
    impl_->nameForm = form;
    impl_->noName = false;
    impl_->dirty = true;
}

void FileDecl::SetNoName() {
    impl_->noName = true;
    impl_->dirty = true;
}

void FileDecl::SetOwner(const std::string& owner) {
    impl_->owner = owner;
    impl_->dirty = true;
}

void FileDecl::SetOptions(const std::string& options) {
    impl_->options = options;
    impl_->dirty = true;
}

void FileDecl::SetFlags(uint8_t flags) {
    impl_->flags = flags;
    impl_->dirty = true;
}

void FileDecl::SetRecordLength(uint32_t length) {
    impl_->recordLengthSet = true;
    impl_->recordLength = length;
    impl_->dirty = true;
}

int FileDecl::AddKey(const KeyDef& key) {
    impl_->keyDefs.push_back(key);
    impl_->dirty = true;
    return static_cast<int>(impl_->keyDefs.size() - 1);
}

int FileDecl::AddMemo(const MemoDef& memo) {
    impl_->memoDefs.push_back(memo);
    impl_->dirty = true;
    return static_cast<int>(impl_->memoDefs.size() - 1);
}

HostFile* FileDecl::Host() {
    impl_->Ensure();
    return &impl_->host;
}

HostKey* FileDecl::Key(int index) {
    impl_->Ensure();
    if (index < 0 || static_cast<size_t>(index) >= impl_->keys.size()) return nullptr;
    return &impl_->keys[index];
}

HostMemo* FileDecl::Memo(int index) {
    impl_->Ensure();
    if (index < 0 || static_cast<size_t>(index) >= impl_->memos.size()) return nullptr;
    return &impl_->memos[index];
}

uint8_t* FileDecl::Record() {
    impl_->Ensure();
    return impl_->record.data();
}

uint32_t FileDecl::RecordLength() const { return impl_->Length(); }

const RecordType* FileDecl::Type() const { return impl_->type; }

HostFileSettings* FileDecl::Settings() { return &impl_->settings; }

}  // namespace hv
