/*
 * Turns values given for a key's leading components into two encoded byte strings and tests key
 * entries against them. Build encodes each bound through the table's record buffer, so it
 * overwrites that buffer. Position then sets the driver at one end of the range, and Holds checks
 * the record read last. Both rely on a Build that returned true. Bounds are kept with the record
 * number last, while the driver's positions have it first, so each crossing between the two swaps
 * the parts.
 */
#include "key_range.h"

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "tables/key_encoding.h"
#include "text_encoding.h"

namespace pwk::tool {
namespace {

constexpr size_t kRecordNumberBytes = 4;

// A key position (the record number, then the encoded components) in the
// order of the key's entries.
std::string InKeyOrder(const std::string& position) {
    // A position too short to hold a record number, the empty one included, comes back unchanged.
    if (position.size() < kRecordNumberBytes) return position;
    // Bytes 00 00 00 07 41 42 become 41 42 00 00 00 07, so comparison looks at the components
    // first and the record number only breaks ties.
    return position.substr(kRecordNumberBytes) + position.substr(0, kRecordNumberBytes);
}

// Stores one component's value text into the record buffer.
bool SetComponent(Table& table, const KeyComponentLayout& component, const std::string& text,
                  std::string* problem) {
    const TableLayout& layout = table.Layout();
    const FieldLayout& field = layout.fields[component.field];
    const Column column = {field.name, component.field, 0, -1};
    std::string value = text;
    // Only text columns go through the conversion from outside text; other values reach
    // SetFieldText as they were typed.
    if (IsTextColumn(layout, column) && !TextFromOutside(layout, column, text, &value, problem)) return false;
    return SetFieldText(field, 0, value, table.Record(), problem);
}

}  // namespace

bool KeyRange::Build(Table& table, int key, const std::vector<std::string>& prefix,
                     const std::optional<std::string>& from, const std::optional<std::string>& to,
                     std::string* problem) {
    const KeyLayout& layout = table.Layout().keys[key];
    // The ranged component counts once, whether one end or both are given: two prefix values and
    // only a `to` make 3.
    const size_t ranged = prefix.size() + (from || to ? 1 : 0);
    if (ranged > layout.components.size()) {
        *problem = "key " + layout.name + " has " + std::to_string(layout.components.size()) +
                   " components; " + std::to_string(prefix.size()) + " values given" +
                   (ranged > prefix.size() ? " and a range of the next" : "");
        return false;
    }
    // From here on a failure can leave key_ new and a bound old, so the range is usable only after
    // true.
    key_ = key;
    const Drv_FCB* block = table.File().Block();
    const Drv_KCB* keyBlock = &block->keys[key];
    const uint32_t componentBytes = KeyComponentBytes(keyBlock);
    // The bytes of the given components and of the ranged one.
    size_t fixedBytes = 0;
    for (size_t c = 0; c < prefix.size(); ++c)
        fixedBytes += table.Layout().fields[layout.components[c].field].size;
    const size_t rangedBytes =
        ranged > prefix.size() ? table.Layout().fields[layout.components[prefix.size()].field].size : 0;

    // Encodes the buffer with the prefix and, when given, a value of the
    // ranged component: its first `bytes` encoded bytes, the rest `fill`.
    auto bound = [&](const std::optional<std::string>& value, char fill, std::string* encoded) {
        table.File().Call(OP_CLEAR_BUFFER, {0});
        for (size_t c = 0; c < prefix.size(); ++c) {
            if (!SetComponent(table, layout.components[c], prefix[c], problem)) return false;
        }
        if (value && !SetComponent(table, layout.components[prefix.size()], *value, problem)) return false;
        std::string bytes(componentBytes, '\0');
        EncodeKey(block, keyBlock, reinterpret_cast<uint8_t*>(bytes.data()), table.Record());
        // With 10 component bytes, a 4-byte prefix and a 2-byte ranged field, a given value keeps
        // 6 bytes and fills 4; an absent one keeps 4 and fills 6. The record number is filled as
        // well, so entries equal to a bound's value fall inside.
        const size_t kept = fixedBytes + (value ? rangedBytes : 0);
        *encoded = bytes.substr(0, kept) + std::string(componentBytes - kept, fill) +
                   std::string(kRecordNumberBytes, fill);
        return true;
    };
    return bound(from, '\0', &low_) && bound(to, '\xFF', &high_);
}

hv::Result KeyRange::Position(Table& table, bool backward) const {
    const std::string& bound = backward ? high_ : low_;
    const size_t components = bound.size() - kRecordNumberBytes;
    // Back to the driver's order, record number first.
    const std::string position = bound.substr(components) + bound.substr(0, components);
    return table.File().CallKey(OP_ORDER_KEY_FROM_POSITION, key_, {}, {position});
}

bool KeyRange::Holds(Table& table) const {
    const hv::Result position = table.File().CallKey(OP_GET_KEY_POSITION, key_);
    const std::string current = InKeyOrder(position.text.value_or(std::string()));
    // A missing position became an empty string, which sorts below low_ and so is outside.
    // std::string compares bytes as unsigned, so the 0xFF fill sorts highest.
    return low_ <= current && current <= high_;
}

}  // namespace pwk::tool
