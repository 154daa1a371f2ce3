// A table description built by hand, as activation would build it: fields laid
// out one after another in a record image of exactly the record length (so
// that the sanitizers see any byte read past it), and one key over some of them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blocks/control_blocks.h"

namespace pwk::test {

class KeyTable {
public:
    KeyTable() = default;
    ~KeyTable() { std::free(fcb.collationBuffer); }
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    // Adds a field of the type and size after the previous ones (or at offset
    // when given, overlaying what lies there); returns its index.
    size_t AddField(uint8_t type, uint32_t size, int64_t offset = -1, bool overlaid = false) {
        FieldDesc field{};
        field.type = type;
        field.offset = offset >= 0 ? static_cast<uint32_t>(offset) : recordLength_;
        field.size = size;
        field.elementCount = 1;
        field.overlaid = overlaid ? 1 : 0;
        field.number = static_cast<uint32_t>(fields_.size());
        if (offset < 0) recordLength_ += size;
        fields_.push_back(field);
        return fields_.size() - 1;
    }

    struct Part {
        size_t field;
        bool descending;
    };
    // Describes the table and its one key (number 3, so its kind byte is 3);
    // call after the last AddField. The image is zero-filled.
    void Finish(uint8_t keyFlags, const std::vector<Part>& parts, uint8_t attributes = 0) {
        components_.clear();
        for (const Part& part : parts) {
            KeyComponent component{};
            component.field = &fields_[part.field];
            component.descending = part.descending ? 1 : 0;
            components_.push_back(component);
        }
        fcb.attributes = attributes;
        fcb.recordLength = recordLength_;
        fcb.fields = fields_.data();
        fcb.fieldCount = static_cast<uint32_t>(fields_.size());
        fcb.keys = &key;
        fcb.keyCount = 1;
        const uint8_t tableNumber[4] = {0x00, 0x00, 0x01, 0x2C};
        std::memcpy(fcb.tableNumber, tableNumber, 4);
        key.table = &fcb;
        key.components = components_.data();
        key.componentCount = static_cast<uint32_t>(components_.size());
        key.flags = keyFlags;
        key.number = 3;
        key.kind = 3;
        image.assign(recordLength_, 0);
    }

    void Set(size_t field, const std::vector<uint8_t>& bytes) {
        std::memcpy(image.data() + fields_[field].offset, bytes.data(), bytes.size());
    }
    std::vector<uint8_t> Get(size_t field) const {
        const uint8_t* at = image.data() + fields_[field].offset;
        return std::vector<uint8_t>(at, at + fields_[field].size);
    }
    FieldDesc& Field(size_t field) { return fields_[field]; }

    Drv_FCB fcb{};
    Drv_KCB key{};
    std::vector<uint8_t> image;

private:
    std::vector<FieldDesc> fields_;
    std::vector<KeyComponent> components_;
    uint32_t recordLength_ = 0;
};

}  // namespace pwk::test
