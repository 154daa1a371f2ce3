// The table writer: every entry of a table built from the format alone, with
// its own byte helpers and key encoding.
#include "reference/table_writer.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace pwk::reference {
namespace {

// Turns table descriptions into one list of key and value entries, sorted by key, that BuildFile
// makes into a file image. TableEntries checks the numbers, lets AddTable append each table's
// entries in whatever order suits it, and only then sorts them and refuses equal keys. AddTable
// gets its key bytes from EncodeKeyValue, after IsNullKeyValue has ruled out the records a key
// omits, and cuts the result of SerializeDefinition into blocks. Errors are thrown as
// std::invalid_argument, so no partial list is returned.
constexpr uint32_t kBlockBytes = 512;
constexpr uint32_t kChunkBytes = 256;
// These three are offsets into the collation. The last map has only 128 bytes, 1024 to 1151, so it
// is indexed by the byte less 0x80.
constexpr size_t kLowerMap = 256;
constexpr size_t kOemWeights = 768;
constexpr size_t kAnsiToOem = 1024;

// With the most significant byte first, comparing keys byte by byte orders them by number:
// 0x01020304 becomes 01 02 03 04.
void PutBig32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void PutLittle32(Bytes& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The definition stream's primitives: numbers are 16 bits, low byte first;
// a string is its bytes and a 0, an empty one 00 00.
void PutNumber(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutString(Bytes& out, const std::string& text) {
    if (text.empty()) {
        out.push_back(0);
        out.push_back(0);
        return;
    }
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// The program-charset byte of each OEM byte, where the table's map names one
// (bytes below 0x80 are the same in both sets).
Bytes OemToAnsi(const Bytes& collation) {
    Bytes map(256);
    for (int b = 0; b < 256; ++b) map[b] = static_cast<uint8_t>(b);
    // Runs downwards so that, where several program bytes share one OEM byte, the lowest is
    // written last and wins. If 0x90 and 0xA0 both map to one byte, that byte maps back to 0x90.
    // OEM bytes the map does not name keep their own value.
    for (int a = 0xFF; a >= 0x80; --a) map[collation[kAnsiToOem + (a - 0x80)]] = static_cast<uint8_t>(a);
    return map;
}

uint8_t AnsiToOem(const Bytes& collation, uint8_t b) {
    return b < 0x80 ? b : collation[kAnsiToOem + (b - 0x80)];
}

// Case folding, then the weights: for an OEM table the text is OEM bytes,
// folded in the program's set and weighed by the OEM weights.
void StringStep(uint8_t* bytes, size_t size, bool noCase, const Bytes& collation, bool oem) {
    const Bytes back = oem ? OemToAnsi(collation) : Bytes{};
    for (size_t i = 0; i < size; ++i) {
        uint8_t b = bytes[i];
        if (noCase) {
            if (oem) {
                // The lower-case map knows only program bytes, so an OEM byte goes to the program
                // set, is folded there and comes back before it is weighed.
                b = AnsiToOem(collation, collation[kLowerMap + back[b]]);
            } else {
                b = collation[kLowerMap + b];
            }
        }
        bytes[i] = oem ? collation[kOemWeights + b] : collation[b];
    }
}

const TableField& FieldOf(const TableLayout& layout, const TableComponent& component, const Bytes& image) {
    if (component.field >= layout.fields.size()) throw std::invalid_argument("a component names no field");
    const TableField& field = layout.fields[component.field];
    // Subtracting after the offset test avoids a 32-bit sum that could wrap. With a 100-byte image
    // and offset 90, size 10 passes and size 11 throws.
    if (field.offset > image.size() || field.size > image.size() - field.offset)
        throw std::invalid_argument("a key field lies outside the record");
    return field;
}

// The result has exactly field.size bytes, and comparing them as unsigned bytes gives the order of
// the values. The caller must have checked the field with FieldOf, since that many bytes are read
// from in.
Bytes EncodeComponent(const TableField& field, bool descending, bool noCase, const uint8_t* in,
                      const Bytes& collation, bool oem) {
    Bytes out(in, in + field.size);
    bool negative = false;
    switch (field.type) {
        case kTypeInt16:
        case kTypeInt32:
            // Integers are stored low byte first, so reversing puts the high byte in front;
            // flipping the sign bit then moves negatives below positives. For 16 bits, -1 (FF FF)
            // becomes 7F FF and 1 (01 00) becomes 80 01.
            std::reverse(out.begin(), out.end());
            if (!out.empty()) out[0] ^= 0x80;
            break;
        case kTypeUInt16:
        case kTypeUInt32:
        case kTypeDate:
        case kTypeTime:
            std::reverse(out.begin(), out.end());
            break;
        case kTypeReal32:
        case kTypeReal64:
            // The sign is remembered before its bit is set, and the complement at the end clears
            // it again for negatives. As a 32-bit real, 1.0 gives BF 80 00 00, -1.0 gives 40 7F FF
            // FF and -2.0 gives 3F FF FF FF, which sorts lowest.
            std::reverse(out.begin(), out.end());
            if (!out.empty()) {
                negative = (out[0] & 0x80) != 0;
                out[0] |= 0x80;
            }
            break;
        case kTypeDecimal:
            if (!out.empty()) {
                // A nonzero high nibble in the first byte marks a negative value. It is replaced
                // by 8 and the low nibble, a digit, stays: 01 23 becomes 81 23, while F1 23
                // becomes 81 23 and is then complemented to 7E DC.
                negative = (out[0] & 0xF0) != 0;
                out[0] = static_cast<uint8_t>((out[0] & 0x0F) ^ 0x80);
            }
            break;
        case kTypeCString: {
            const auto end = std::find(out.begin(), out.end(), 0);
            // Whatever follows the terminator is cleared, so equal strings with different
            // leftovers get equal keys. Without a terminator nothing is filled and the whole field
            // counts.
            std::fill(end, out.end(), 0);
            StringStep(out.data(), out.size(), noCase, collation, oem);
            break;
        }
        case kTypePString: {
            // A length beyond the field is cut to the field: it has no
            // encoding of its own and must not lead outside the field.
            const size_t length = field.size == 0 ? 0 : std::min<size_t>(in[0], field.size - 1);
            // The length byte is dropped and the text moves to the front, so that order depends on
            // the text and not on its length. The copy reads from in because out has just been
            // cleared.
            std::fill(out.begin(), out.end(), 0);
            std::copy(in + 1, in + 1 + length, out.begin());
            StringStep(out.data(), out.size(), noCase, collation, oem);
            break;
        }
        case kTypeString:
        case kTypeGroup:
            StringStep(out.data(), out.size(), noCase, collation, oem);
            break;
        default:
            break;
    }
    // A negative real or decimal sorts by complemented magnitude; descending
    // components are complemented once more.
    if (descending != negative) {
        // For a negative value in a descending component the two complements cancel: decimal F1 23
        // stays 81 23 and sorts after 01 23, which becomes 7E DC.
        for (uint8_t& b : out) b = static_cast<uint8_t>(0xFF - b);
    }
    return out;
}

bool IsBlank(const TableField& field, const uint8_t* in) {
    const uint8_t* end = in + field.size;
    switch (field.type) {
        case kTypeString:
        case kTypeGroup:
            return std::all_of(in, end, [](uint8_t b) { return b == ' '; });
        case kTypeCString:
        case kTypePString:
            // The first byte is the terminator or the length, so 0 means empty text whatever
            // follows. The size test comes first because a field of no bytes has no first byte to
            // read.
            return field.size == 0 || in[0] == 0;
        default:
            return std::all_of(in, end, [](uint8_t b) { return b == 0; });
    }
}

Bytes TablePrefix(uint32_t table, uint8_t kind) {
    Bytes key;
    PutBig32(key, table);
    key.push_back(kind);
    return key;
}

Bytes StoredContent(const TableMemo& memo, const Bytes& content) {
    Bytes stored = content;
    // Trailing spaces go before the size check, so a memo of 8 letters and 5 spaces fits a size of
    // 10. A BLOB keeps every byte and has no limit here.
    if ((memo.flags & kMemoBlob) == 0) {
        while (!stored.empty() && stored.back() == ' ') stored.pop_back();
        if (stored.size() > memo.size) throw std::invalid_argument("a memo longer than its size");
    }
    return stored;
}

void AddTable(const TableContent& table, std::vector<Entry>& entries) {
    const TableLayout& layout = table.layout;
    const uint32_t t = table.number;
    // Checked here as well as in EncodeKeyValue, because a table without keys or records never
    // gets there and still writes its collation.
    if (table.collation.size() != kCollationSize) throw std::invalid_argument("the collation is 1152 bytes");
    // A key's position is its kind byte, so 240 keys take 00 to EF and stay clear of the kinds
    // from F3 up.
    if (layout.keys.size() > 240) throw std::invalid_argument("more than 240 keys");

    std::vector<uint32_t> keyCounts(layout.keys.size(), 0);
    for (size_t k = 0; k < layout.keys.size(); ++k) {
        const TableKey& key = layout.keys[k];
        if ((key.flags & (kKeyIndex | kKeyDynamicIndex)) != 0)
            throw std::invalid_argument("index keys are kept on demand: not written");
        for (const TableRecord& record : table.records) {
            if (IsNullKeyValue(layout, key, record.image)) continue;
            Entry entry{TablePrefix(t, static_cast<uint8_t>(k)), {}};
            const Bytes value = EncodeKeyValue(layout, key, record.image, table.collation, table.oem);
            entry.key.insert(entry.key.end(), value.begin(), value.end());
            // With duplicates allowed, the record number ends the key and keeps equal values
            // apart. In a unique key it goes into the value, so two records with one value produce
            // equal keys, which TableEntries refuses.
            PutBig32((key.flags & kKeyDuplicates) != 0 ? entry.key : entry.value, record.number);
            entries.push_back(std::move(entry));
            // Counted per key, as a key that excludes nulls may hold fewer entries than the table
            // has records.
            ++keyCounts[k];
        }
    }
    for (const TableRecord& record : table.records) {
        if (record.image.size() != layout.recordLength)
            throw std::invalid_argument("a record image of the wrong length");
        Entry data{TablePrefix(t, 0xF3), record.image};
        PutBig32(data.key, record.number);
        entries.push_back(std::move(data));
        if (record.memos.size() > layout.memos.size())
            throw std::invalid_argument("more memo contents than memos");
        for (size_t m = 0; m < record.memos.size(); ++m) {
            const TableMemo& memo = layout.memos[m];
            const Bytes content = StoredContent(memo, record.memos[m]);
            // Content of 600 bytes gives chunks of 256, 256 and 88. Empty content gives no chunk
            // at all, so an empty BLOB leaves no length either.
            for (size_t from = 0, c = 0; from < content.size(); from += kChunkBytes, ++c) {
                if (c > 0xFFFF) throw std::invalid_argument("more than 65536 chunks");
                Entry chunk{TablePrefix(t, 0xFC), {}};
                PutBig32(chunk.key, record.number);
                chunk.key.push_back(static_cast<uint8_t>(m));
                // High byte first keeps the chunks in order when the keys are sorted: 255 is 00 FF
                // and 256 is 01 00.
                chunk.key.push_back(static_cast<uint8_t>(c >> 8));
                chunk.key.push_back(static_cast<uint8_t>(c));
                // The length comes on top of the content, so the first chunk of a BLOB can hold
                // 260 bytes.
                if (c == 0 && (memo.flags & kMemoBlob) != 0)
                    PutLittle32(chunk.value, static_cast<uint32_t>(content.size()));
                const size_t to = std::min(content.size(), from + kChunkBytes);
                chunk.value.insert(chunk.value.end(), content.begin() + static_cast<ptrdiff_t>(from),
                                   content.begin() + static_cast<ptrdiff_t>(to));
                entries.push_back(std::move(chunk));
            }
        }
    }
    auto statistics = [&](uint8_t s, uint32_t count) {
        Entry entry{TablePrefix(t, 0xF6), {}};
        entry.key.push_back(s);
        PutLittle32(entry.value, count);
        PutLittle32(entry.value, 0);
        entries.push_back(std::move(entry));
    };
    statistics(0xF3, static_cast<uint32_t>(table.records.size()));
    for (size_t k = 0; k < layout.keys.size(); ++k) statistics(static_cast<uint8_t>(k), keyCounts[k]);

    const Bytes definition = SerializeDefinition(layout);
    for (size_t from = 0, b = 0; from < definition.size() || b == 0; from += kBlockBytes, ++b) {
        Entry block{TablePrefix(t, 0xFA), {}};
        block.key.push_back(static_cast<uint8_t>(b));
        // Low byte first, unlike the chunk number, so key order is block order only up to 256
        // blocks: block 256 is 00 01 and sorts before block 1, which is 01 00.
        block.key.push_back(static_cast<uint8_t>(b >> 8));
        const size_t to = std::min<size_t>(definition.size(), from + kBlockBytes);
        block.value.assign(definition.begin() + static_cast<ptrdiff_t>(from),
                           definition.begin() + static_cast<ptrdiff_t>(to));
        entries.push_back(std::move(block));
    }

    Entry collation{TablePrefix(t, 0xFB), {static_cast<uint8_t>(table.oem ? 1 : 0)}};
    collation.key.push_back(0x01);
    collation.value.insert(collation.value.end(), table.collation.begin(), table.collation.end());
    entries.push_back(std::move(collation));

    Entry name{{0xFE}, {}};
    // Upper-casing makes names that differ only in case collide, which TableEntries then reports.
    // The cast is needed because std::toupper is undefined for negative char values other than
    // EOF.
    for (char c : layout.name)
        name.key.push_back(static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(c))));
    PutBig32(name.value, t);
    entries.push_back(std::move(name));
}

}  // namespace

Bytes EncodeKeyValue(const TableLayout& layout, const TableKey& key, const Bytes& image,
                     const Bytes& collation, bool oem) {
    if (collation.size() != kCollationSize) throw std::invalid_argument("the collation is 1152 bytes");
    Bytes out;
    // The parts need no separator, since each has the fixed width of its field. Case folding is
    // set for the whole key, direction for each component.
    for (const TableComponent& component : key.components) {
        const TableField& field = FieldOf(layout, component, image);
        const Bytes part = EncodeComponent(field, component.descending, (key.flags & kKeyNoCase) != 0,
                                           image.data() + field.offset, collation, oem);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

bool IsNullKeyValue(const TableLayout& layout, const TableKey& key, const Bytes& image) {
    if ((key.flags & kKeyExcludeNull) == 0) return false;
    // One component that is not blank keeps the record in the key. A key that excludes nulls but
    // has no components leaves every record out.
    for (const TableComponent& component : key.components) {
        const TableField& field = FieldOf(layout, component, image);
        if (!IsBlank(field, image.data() + field.offset)) return false;
    }
    return true;
}

Bytes SerializeDefinition(const TableLayout& layout) {
    Bytes out;
    const bool blob = std::any_of(layout.memos.begin(), layout.memos.end(),
                                  [](const TableMemo& m) { return m.flags & kMemoBlob; });
    PutNumber(out, blob ? 2 : 1);
    PutNumber(out, layout.recordLength);
    PutNumber(out, static_cast<uint32_t>(layout.fields.size()));
    PutNumber(out, static_cast<uint32_t>(layout.memos.size()));
    PutNumber(out, static_cast<uint32_t>(layout.keys.size()));
    for (size_t i = 0; i < layout.fields.size(); ++i) {
        const TableField& field = layout.fields[i];
        out.push_back(field.type);
        PutNumber(out, field.offset);
        PutString(out, field.name);
        PutNumber(out, 1);  // element count: a scalar
        PutNumber(out, field.size);
        PutNumber(out, 0);  // not an overlay
        PutNumber(out, static_cast<uint32_t>(i));
        // What follows the common part depends on the type, so a reader must know the type to find
        // the next field. A group, for instance, adds nothing.
        if (field.type == kTypeDecimal || field.type == 0x0B) {
            out.push_back(field.digits);
            out.push_back(static_cast<uint8_t>(field.size));
        } else if (field.type >= kTypeString && field.type <= kTypePString) {
            PutNumber(out, field.size);
            PutString(out, "");  // the text attribute
        }
    }
    for (const TableMemo& memo : layout.memos) {
        PutString(out, memo.name);
        PutString(out, "");
        PutNumber(out, memo.size);
        PutNumber(out, memo.flags);
    }
    for (const TableKey& key : layout.keys) {
        PutString(out, key.name);
        PutString(out, "");
        out.push_back(key.flags);
        PutNumber(out, static_cast<uint32_t>(key.components.size()));
        for (const TableComponent& component : key.components) {
            PutNumber(out, component.field);
            PutNumber(out, component.descending ? 1 : 0);
        }
    }
    return out;
}

std::vector<Entry> TableEntries(const std::vector<TableContent>& tables) {
    std::vector<Entry> entries;
    std::set<uint32_t> numbers;
    for (const TableContent& table : tables) {
        // Tables and records share one set across all tables, so a record may not reuse a table's
        // number either. The limit keeps the first key byte below FE, where the name entries
        // begin; 0xFDFFFFFF is the largest number accepted.
        if (table.number == 0 || (table.number >> 24) >= 0xFE || !numbers.insert(table.number).second)
            throw std::invalid_argument("a table number that is 0, reserved or used twice");
        for (const TableRecord& record : table.records) {
            if (record.number == 0 || (record.number >> 24) >= 0xFE || !numbers.insert(record.number).second)
                throw std::invalid_argument("a record number that is 0, reserved or used twice");
        }
        AddTable(table, entries);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // After the sort equal keys are neighbours, so comparing each entry with the one before finds
    // every duplicate.
    for (size_t i = 1; i < entries.size(); ++i) {
        if (entries[i - 1].key == entries[i].key)
            throw std::invalid_argument(
                "two entries with one key (a duplicate in a unique key, or one name twice)");
    }
    return entries;
}

FileImage BuildTableFile(const std::vector<TableContent>& tables, Options options) {
    uint32_t counter = 0;
    for (const TableContent& table : tables) {
        counter = std::max(counter, table.number);
        for (const TableRecord& record : table.records) counter = std::max(counter, record.number);
    }
    // A larger counter set by the caller is kept; a smaller one is raised to the highest number in
    // use.
    options.numberCounter = std::max(options.numberCounter, counter);
    return BuildFile(TableEntries(tables), options);
}

}  // namespace pwk::reference
