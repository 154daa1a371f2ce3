// The table checker: its own reader of the header, the pages and the entries,
// and its own parser of table definitions. Every length and count read from
// the image is checked before it is used; a fault becomes a problem line.
#include "reference/table_checker.h"

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace pwk::reference {
namespace {

// Turns a raw file image into a list of tree entries and checks those entries against table
// definitions. TreeReader walks the pages from the root and appends leaf entries in the order it
// meets them; CheckTables then sorts them by table number into TableEntrySet groups, and
// CheckTable runs the definition, count, key and memo checks on each named table. The groups hold
// pointers into the entry list, so that list must stay unchanged until the last table is checked.
// Faults go through one shared Problems sink; a fault that makes further reading meaningless also
// ends the step, while others are noted and the work goes on.
constexpr uint32_t kHeaderBytes = 512;
constexpr uint32_t kUnitBytes = 256;
constexpr uint32_t kPageHeaderBytes = 13;
// Equal to 59 units of 256 bytes, the block length of the highest size class that InRegion
// accepts.
constexpr uint32_t kLargestBlock = 15104;
constexpr int kSizeClasses = 60;
constexpr int kDeepestTree = 32;
constexpr uint32_t kChunkContent = 256;
constexpr size_t kProblemLimit = 50;

// Does no bounds check; callers make sure that both bytes exist before they call.
uint32_t Little16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }
// The top byte is widened to unsigned before its shift, since a byte of 0x80 or more moved up by
// 24 would reach the sign bit of an int.
uint32_t Little32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t Big32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Keeps a reference to the caller's vector, which must outlive it. Once the vector holds
// kProblemLimit lines, further lines are dropped without notice, so the number of lines is not the
// number of faults in a badly damaged file. Lines already in the vector count towards the limit.
class Problems {
public:
    explicit Problems(std::vector<std::string>& lines) : lines_(lines) {}
    void Add(const std::string& line) {
        if (lines_.size() < kProblemLimit) lines_.push_back(line);
    }

private:
    std::vector<std::string>& lines_;
};

// Reads base-128 counts from the compressed area, within its end.
bool ReadCount(const Bytes& in, size_t& at, size_t end, uint32_t& value) {
    value = 0;
    // Seven bits per byte, lowest group first, with the high bit set while more bytes follow: AC
    // 02 gives 0x2C + (2 << 7) = 300. A fifth byte that still has its high bit set ends the loop
    // and fails.
    for (int shift = 0; shift < 32; shift += 7) {
        if (at >= end) return false;
        const uint8_t b = in[at++];
        value |= static_cast<uint32_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

// The area alternates between a literal count with its bytes and a repeat count that extends the
// last byte written. With 6 bytes wanted, 02 41 42 04 yields 41 42 and then four more 42. Either
// kind of step may complete the output, and the output never grows past the wanted length, so the
// subtractions from it cannot wrap.
bool Decompress(const Bytes& in, size_t at, size_t end, size_t wanted, Bytes& out) {
    out.clear();
    while (true) {
        uint32_t literal = 0;
        // Both limits are tested before the copy: the literal must fit what is still wanted and
        // what is left of the input.
        if (!ReadCount(in, at, end, literal) || literal > wanted - out.size() || literal > end - at)
            return false;
        out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(at),
                   in.begin() + static_cast<ptrdiff_t>(at + literal));
        at += literal;
        if (out.size() == wanted) return true;
        uint32_t repeat = 0;
        // A repeat needs a byte to repeat, so an area that opens with an empty literal and still
        // wants output is refused here, before back() is called on an empty vector.
        if (!ReadCount(in, at, end, repeat) || repeat > wanted - out.size() || out.empty()) return false;
        out.insert(out.end(), repeat, out.back());
        if (out.size() == wanted) return true;
    }
}

struct TreeEntryBytes {
    Bytes key;
    Bytes value;
};

// Meant for a single Read: the set of visited pages is not cleared, so a second call on the same
// object would report the root as reached twice. It refers to the image and the problem sink
// without owning them.
class TreeReader {
public:
    TreeReader(const Bytes& image, Problems& problems) : image_(image), problems_(problems) {}

    // The entries of the tree in key order; false when it cannot be read.
    bool Read(std::vector<TreeEntryBytes>& entries) {
        // This test comes first because the fixed header offsets below are read without further
        // checks.
        if (image_.size() < kHeaderBytes) {
            problems_.Add("the file is shorter than its header");
            return false;
        }
        if (std::string(image_.begin() + 0x0e, image_.begin() + 0x12) != "pInE") {
            problems_.Add("the header's signature is not pInE");
            return false;
        }
        if (Little16(image_, 0x04) != kHeaderBytes) problems_.Add("the header's block length is not 512");
        // Unequal shadow positions are reported but do not stop the reading, which goes on with
        // the tree that the header at offset 0 describes.
        if (Little32(&image_[0x06]) != Little32(&image_[0x0a])) problems_.Add("a commit is pending");
        // Two arrays of 60 four-byte numbers: the starts fill 0x20 to 0x10F and the ends 0x110 to
        // 0x1FF, so the last one read finishes exactly at the 512-byte header's end.
        for (int c = 0; c < kSizeClasses; ++c) {
            start_[c] = Little32(&image_[0x20 + 4 * c]);
            end_[c] = Little32(&image_[0x110 + 4 * c]);
        }
        if (Little32(&image_[0x18]) == 0) return true;  // no tree yet
        // The expected level of -1 lets the root have any level; from there down each child must
        // be one level below its parent.
        return Walk(Little32(&image_[0x1c]), -1, 0, entries);
    }

private:
    bool InRegion(uint32_t page, uint32_t block) {
        // Starts at class 1 because a block is at least one unit long and the remainder by c needs
        // a nonzero divisor. The first region that contains the page decides: with region 2
        // starting at unit 10, a 512-byte block may begin at unit 10, 12 or 14 but not at 13.
        for (uint32_t c = 1; c < kSizeClasses; ++c) {
            if (page >= start_[c] && page < end_[c])
                return block == c * kUnitBytes && (page - start_[c]) % c == 0;
        }
        return false;
    }

    // Checks one page and then recurses into its children from left to right, which is what puts
    // the leaf entries in tree order. A false result passes straight up through all callers and
    // ends the whole read, because a page that cannot be decoded leaves a gap in the entries.
    bool Walk(uint32_t page, int expectedLevel, int depth, std::vector<TreeEntryBytes>& entries) {
        const std::string where = "page " + std::to_string(page) + ": ";
        // Recording the page before its children are read stops a child number that points back to
        // an ancestor, and also catches a page shared by two parents. The depth limit bounds the
        // recursion.
        if (depth > kDeepestTree || !visited_.insert(page).second) {
            problems_.Add(where + "reached twice or too deep");
            return false;
        }
        // Page numbers count 256-byte units after the header, so page 3 lies at 512 + 768 = 1280.
        // The product is taken in 64 bits because a damaged page number could overflow 32.
        const uint64_t at = kHeaderBytes + static_cast<uint64_t>(kUnitBytes) * page;
        if (at + kPageHeaderBytes > image_.size()) {
            problems_.Add(where + "beyond the end of the file");
            return false;
        }
        const size_t pos = static_cast<size_t>(at);
        const uint32_t stored = Little16(image_, pos + 4);
        const uint32_t unencoded = Little16(image_, pos + 6);
        const uint32_t count = Little16(image_, pos + 10);
        const int level = image_[pos + 12];
        // Rounds the stored length up to whole units: 300 gives 555 / 256 = 2 units, or 512 bytes.
        // A stored length of 0 gives a block of 0, which is refused below.
        const uint32_t block = (stored + kUnitBytes - 1) / kUnitBytes * kUnitBytes;
        if (Little32(&image_[pos]) != at) problems_.Add(where + "its home position is wrong");
        if (expectedLevel >= 0 && level != expectedLevel) {
            problems_.Add(where + "its level does not follow its parent's");
            return false;
        }
        // The whole block, padding included, must lie inside the image. Later reads up to the
        // stored length rely on this.
        if (block == 0 || block > kLargestBlock || pos + block > image_.size() || !InRegion(page, block)) {
            problems_.Add(where + "its block does not fit its size class or the file");
            return false;
        }
        // Upper pages carry a table of 4-byte child page numbers between the page header and the
        // entries, so an upper page with 3 children has its entries at 13 + 12 = 25. Leaves have
        // no such table.
        const size_t h = kPageHeaderBytes + (level != 0 ? 4 * static_cast<size_t>(count) : 0);
        // With h <= stored <= unencoded established, the area lengths computed below cannot wrap,
        // and the child table lies within the bytes already checked.
        if (h > stored || unencoded < stored || count == 0) {
            problems_.Add(where + "its lengths do not fit its entries");
            return false;
        }
        Bytes area;
        // A stored length below the unencoded one is the mark of compression; when the two are
        // equal the entry area is copied as it is.
        if (stored < unencoded) {
            if (!Decompress(image_, pos + h, pos + stored, unencoded - h, area)) {
                problems_.Add(where + "its compressed area does not decode");
                return false;
            }
        } else {
            area.assign(image_.begin() + static_cast<ptrdiff_t>(pos + h),
                        image_.begin() + static_cast<ptrdiff_t>(pos + stored));
        }
        std::vector<TreeEntryBytes> nodes;
        if (!DecodeEntries(area, count, nodes)) {
            problems_.Add(where + "its entries do not decode");
            return false;
        }
        if (level == 0) {
            for (TreeEntryBytes& node : nodes) entries.push_back(std::move(node));
            return true;
        }
        // DecodeEntries has produced exactly count nodes, so nodes[i] is the separator that
        // belongs to child number i.
        for (uint32_t i = 0; i < count; ++i) {
            const size_t first = entries.size();
            if (!Walk(Little32(&image_[pos + kPageHeaderBytes + 4 * i]), level - 1, depth + 1, entries))
                return false;
            // The index taken before the recursion finds the first entry that this child added. A
            // separator may be lower than that key but not higher; a higher one is noted without
            // ending the walk.
            if (entries.size() == first || entries[first].key < nodes[i].key)
                problems_.Add(where + "a separator lies above its child's first key");
        }
        return true;
    }

    // Rebuilds entries that leave out what they have in common with the one before. The low six
    // bits of the flag byte count the shared leading bytes, 0x80 announces a new total length and
    // 0x40 a new key length; a length not announced keeps its last value. After an entry of 4
    // bytes, flags 0x02 alone mean 2 bytes from that entry and 2 from the area.
    static bool DecodeEntries(const Bytes& area, uint32_t count, std::vector<TreeEntryBytes>& out) {
        size_t at = 0;
        Bytes previous;
        size_t total = 0;
        size_t keyLength = 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (at >= area.size()) return false;
            const uint8_t flags = area[at++];
            const size_t shared = flags & 0x3F;
            // The first entry has no predecessor to take lengths from, so it must announce both.
            if (i == 0 && (flags & 0xC0) != 0xC0) return false;
            if ((flags & 0x80) != 0) {
                if (at + 2 > area.size()) return false;
                total = Little16(area, at);
                at += 2;
            }
            if ((flags & 0x40) != 0) {
                if (at + 2 > area.size()) return false;
                keyLength = Little16(area, at);
                at += 2;
            }
            // Tested for every entry, since a length carried over may no longer suit a newly
            // announced one: a new total of 3 does not go with an older key length of 5.
            if (shared > previous.size() || shared > total || keyLength > total) return false;
            const size_t tail = total - shared;
            if (tail > area.size() - at) return false;
            // Sharing runs over key and value as one string of bytes, so the pair is joined first
            // and split at the key length afterwards.
            Bytes bytes(previous.begin(), previous.begin() + static_cast<ptrdiff_t>(shared));
            bytes.insert(bytes.end(), area.begin() + static_cast<ptrdiff_t>(at),
                         area.begin() + static_cast<ptrdiff_t>(at + tail));
            at += tail;
            out.push_back({Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(keyLength)),
                           Bytes(bytes.begin() + static_cast<ptrdiff_t>(keyLength), bytes.end())});
            previous = std::move(bytes);
        }
        // Bytes left over after the last entry mean that the count or a length is wrong, so the
        // page is refused.
        return at == area.size();
    }

    const Bytes& image_;
    Problems& problems_;
    uint32_t start_[kSizeClasses] = {};
    uint32_t end_[kSizeClasses] = {};
    std::set<uint32_t> visited_;
};

// The definition stream, read within its bytes.
class DefinitionReader {
public:
    explicit DefinitionReader(const Bytes& bytes) : bytes_(bytes) {}
    uint8_t Byte() {
        // Every other read goes through this test, so a truncated definition ends in an exception
        // that CheckTable turns into a problem line.
        if (at_ >= bytes_.size()) throw std::out_of_range("the definition ends early");
        return bytes_[at_++];
    }
    uint32_t Number() {
        // The low byte is read in its own statement because C++ does not fix the order in which
        // two Byte() calls inside one expression would run.
        const uint32_t low = Byte();
        return low | (static_cast<uint32_t>(Byte()) << 8);
    }
    std::string String() {
        const uint8_t first = Byte();
        if (first == 0) {
            Byte();  // 00 00 empty, 00 01 absent: both read as no text
            return {};
        }
        std::string text(1, static_cast<char>(first));
        for (uint8_t b = Byte(); b != 0; b = Byte()) text.push_back(static_cast<char>(b));
        return text;
    }
    bool AtEnd() const { return at_ == bytes_.size(); }

private:
    const Bytes& bytes_;
    size_t at_ = 0;
};

// Reads the stream strictly in sequence: five numbers, then the fields, memos and keys. Values
// that the layout does not keep must still be read, or all that follows would be taken from the
// wrong place. It throws std::out_of_range for a short stream or a value that cannot hold.
TableLayout ParseDefinition(const Bytes& bytes, uint32_t& version) {
    DefinitionReader in(bytes);
    TableLayout layout;
    version = in.Number();
    layout.recordLength = in.Number();
    const uint32_t fields = in.Number();
    const uint32_t memos = in.Number();
    const uint32_t keys = in.Number();
    for (uint32_t i = 0; i < fields; ++i) {
        TableField field;
        field.type = in.Byte();
        field.offset = in.Number();
        field.name = in.String();
        const uint32_t elements = in.Number();
        field.size = in.Number();
        in.Number();  // overlay flag
        // Key components refer to fields by position in this list, so a field's own number has to
        // agree with it.
        if (in.Number() != i) throw std::out_of_range("a field's number is not its position");
        if (elements == 0) throw std::out_of_range("a field without elements");
        // The bytes after a field's fixed part depend on its type; choosing the wrong branch would
        // shift every later read.
        if (field.type == kTypeDecimal || field.type == 0x0B) {
            field.digits = in.Byte();
            in.Byte();
        } else if (field.type >= kTypeString && field.type <= kTypePString) {
            in.Number();
            in.String();
        }
        // The offset is tested first so that the subtraction cannot wrap. In a record of 20 bytes,
        // a field at 16 may take 4 bytes but not 5.
        if (field.offset > layout.recordLength || field.size > layout.recordLength - field.offset)
            throw std::out_of_range("a field lies outside the record");
        layout.fields.push_back(field);
    }
    for (uint32_t i = 0; i < memos; ++i) {
        TableMemo memo;
        memo.name = in.String();
        in.String();
        memo.size = in.Number();
        memo.flags = in.Number();
        layout.memos.push_back(memo);
    }
    for (uint32_t i = 0; i < keys; ++i) {
        TableKey key;
        key.name = in.String();
        in.String();
        key.flags = in.Byte();
        const uint32_t components = in.Number();
        for (uint32_t c = 0; c < components; ++c) {
            TableComponent component;
            component.field = in.Number();
            component.descending = in.Number() != 0;
            // HasStringComponent indexes the fields with this number without a check of its own.
            if (component.field >= fields) throw std::out_of_range("a component names no field");
            key.components.push_back(component);
        }
        layout.keys.push_back(key);
    }
    return layout;
}

// The entries of one table number, by kind.
struct TableEntrySet {
    std::map<uint32_t, Bytes> records;
    std::map<int, std::pair<uint32_t, uint32_t>> statistics;  // s: (count, rebuild-from)
    std::map<uint32_t, Bytes> blocks;
    const Bytes* collation = nullptr;
    std::map<int, std::vector<const TreeEntryBytes*>> keyEntries;
    std::vector<const TreeEntryBytes*> chunks;
    std::vector<std::string> malformed;
};

// Needs a key of at least 5 bytes, which CheckTables ensures: 4 for the table number and 1 for the
// kind. The exact lengths demanded here allow later code to use fixed key offsets. Any other shape
// is kept as hex text for the report.
void Classify(const TreeEntryBytes& e, TableEntrySet& set) {
    const uint8_t kind = e.key[4];
    const size_t n = e.key.size();
    // Kinds up to 0xEF are themselves the index of a key in the definition, so the entries gather
    // under that index.
    if (kind <= 0xEF) {
        set.keyEntries[kind].push_back(&e);
    } else if (kind == 0xF3 && n == 9) {
        set.records[Big32(&e.key[5])] = e.value;
    } else if (kind == 0xF6 && n == 6 && e.value.size() == 8) {
        set.statistics[e.key[5]] = {Little32(&e.value[0]), Little32(&e.value[4])};
    } else if (kind == 0xFA && n == 7) {
        // The block number is little-endian here, unlike the record number, so tree order is not
        // block order: block 256 (00 01) sorts before block 1 (01 00). The map restores numeric
        // order.
        set.blocks[e.key[5] | (e.key[6] << 8)] = e.value;
    } else if (kind == 0xFB && n == 6 && e.key[5] == 1) {
        set.collation = &e.value;
    } else if (kind == 0xFC && n == 12) {
        set.chunks.push_back(&e);
    } else {
        set.malformed.push_back(Hex(e.key));
    }
}

bool HasStringComponent(const TableLayout& layout, const TableKey& key) {
    for (const TableComponent& c : key.components) {
        const uint8_t type = layout.fields[c.field].type;
        if (type == kTypeString || type == kTypeCString || type == kTypePString || type == kTypeGroup)
            return true;
    }
    return false;
}

// Compares two sets for each key: the entries found in the tree, and the entries computed anew
// from the records. An entry in only one of them is reported as missing or as given by no record.
void CheckKeys(const TableEntrySet& set, CheckedTable& table, const Bytes& collation, bool oem,
               const std::string& where, Problems& problems) {
    const TableLayout& layout = table.layout;
    for (const auto& [k, entries] : set.keyEntries) {
        if (static_cast<size_t>(k) >= layout.keys.size())
            problems.Add(where + "entries of key " + std::to_string(k) + ", which the definition lacks");
    }
    for (size_t k = 0; k < layout.keys.size(); ++k) {
        const TableKey& key = layout.keys[k];
        const std::string at = where + "key " + key.name + ": ";
        const auto found = set.keyEntries.find(static_cast<int>(k));
        const std::vector<const TreeEntryBytes*> none;
        const std::vector<const TreeEntryBytes*>& entries =
            found == set.keyEntries.end() ? none : found->second;
        // Added before any of the early exits, so that position k in the report still belongs to
        // key k.
        table.keyEntries.push_back(static_cast<uint32_t>(entries.size()));
        const auto statistics = set.statistics.find(static_cast<int>(k));
        if (statistics == set.statistics.end()) {
            problems.Add(at + "no statistics record");
            continue;
        }
        const bool duplicates = (key.flags & kKeyDuplicates) != 0;
        std::set<std::pair<Bytes, Bytes>> stored;
        for (const TreeEntryBytes* e : entries) {
            // Five bytes of table number and kind plus a four-byte record number make 9 the least
            // length for a key that allows duplicates.
            if (e->key.size() < 9 && duplicates) {
                problems.Add(at + "an entry too short for its record number: " + Hex(e->key));
                continue;
            }
            // With duplicates the record number ends the entry's key, which keeps equal field
            // values apart; without them it is the entry's value.
            const Bytes number = duplicates ? Bytes(e->key.end() - 4, e->key.end()) : e->value;
            if (number.size() != 4) {
                problems.Add(at + "an entry without a 4-byte record number: " + Hex(e->key));
                continue;
            }
            if (set.records.count(Big32(number.data())) == 0)
                problems.Add(at + "an entry names no record: " + Hex(e->key));
            stored.insert({e->key, e->value});
        }
        // For the keys left out here, the checks above still apply, so each of their entries must
        // name an existing record.
        if ((key.flags & (kKeyIndex | kKeyDynamicIndex)) != 0 || statistics->second.second != 0) continue;
        if (statistics->second.first != entries.size())
            problems.Add(at + "count " + std::to_string(statistics->second.first) + " but " +
                         std::to_string(entries.size()) + " entries");
        if (HasStringComponent(layout, key) && collation.empty()) {
            problems.Add(at + "string components but no collation record");
            continue;
        }
        std::set<std::pair<Bytes, Bytes>> expected;
        for (const auto& [record, image] : set.records) {
            // A record of the wrong length is skipped because its fields might lie outside it, and
            // CheckTable has already reported it. A record whose value for this key counts as null
            // is expected to have no entry.
            if (image.size() != layout.recordLength || IsNullKeyValue(layout, key, image)) continue;
            Bytes entryKey = {static_cast<uint8_t>(table.number >> 24),
                              static_cast<uint8_t>(table.number >> 16),
                              static_cast<uint8_t>(table.number >> 8), static_cast<uint8_t>(table.number),
                              static_cast<uint8_t>(k)};
            // An empty collation gets this far only for keys without string components, since the
            // test above has turned the others away.
            const Bytes value = EncodeKeyValue(layout, key, image,
                                               collation.empty() ? Bytes(kCollationSize) : collation, oem);
            entryKey.insert(entryKey.end(), value.begin(), value.end());
            const Bytes number = {static_cast<uint8_t>(record >> 24), static_cast<uint8_t>(record >> 16),
                                  static_cast<uint8_t>(record >> 8), static_cast<uint8_t>(record)};
            // For table 7, key 0 and record 258, the expected key is 00 00 00 07 00, the encoded
            // value, then 00 00 01 02, with an empty value. Without duplicates those last four
            // bytes form the value instead.
            if (duplicates) {
                entryKey.insert(entryKey.end(), number.begin(), number.end());
                expected.insert({entryKey, {}});
            } else {
                expected.insert({entryKey, number});
            }
        }
        for (const auto& e : expected) {
            if (stored.count(e) == 0)
                problems.Add(at + "missing entry " + Hex(e.first) + " -> " + Hex(e.second));
        }
        for (const auto& e : stored) {
            if (expected.count(e) == 0)
                problems.Add(at + "entry " + Hex(e.first) + " -> " + Hex(e.second) + " that no record gives");
        }
    }
}

void CheckChunks(const TableEntrySet& set, CheckedTable& table, const std::string& where,
                 Problems& problems) {
    const TableLayout& layout = table.layout;
    table.memoChunks = static_cast<uint32_t>(set.chunks.size());
    // Chunks arrive in key order: by record, memo, chunk number.
    for (size_t i = 0; i < set.chunks.size();) {
        const Bytes& first = set.chunks[i]->key;
        const uint32_t record = Big32(&first[5]);
        const uint8_t m = first[9];
        size_t j = i;
        std::vector<const Bytes*> values;
        bool numbered = true;
        for (; j < set.chunks.size() && Big32(&set.chunks[j]->key[5]) == record && set.chunks[j]->key[9] == m;
             ++j) {
            const Bytes& key = set.chunks[j]->key;
            // The chunk number is the key's last two bytes, high byte first, and has to equal the
            // position within the run.
            if (static_cast<size_t>((key[10] << 8) | key[11]) != j - i) numbered = false;
            values.push_back(&set.chunks[j]->value);
        }
        // Moves on before the checks, because the continue below would otherwise meet the same run
        // again without end.
        i = j;
        const std::string at =
            where + "record " + std::to_string(record) + " memo " + std::to_string(m) + ": ";
        if (set.records.count(record) == 0) problems.Add(at + "chunks of no record");
        if (m >= layout.memos.size()) {
            problems.Add(at + "chunks of a memo the definition lacks");
            continue;
        }
        if (!numbered) problems.Add(at + "chunks not numbered 0, 1, 2, ...");
        const TableMemo& memo = layout.memos[m];
        const bool blob = (memo.flags & kMemoBlob) != 0;
        uint64_t content = 0;
        for (size_t c = 0; c < values.size(); ++c) {
            // Only a BLOB's first chunk has the 4-byte length in front of its content. A BLOB of
            // 300 bytes is stored as chunks of 260 and 44 bytes.
            const size_t prefix = blob && c == 0 ? 4 : 0;
            if (values[c]->size() < prefix + 1 || values[c]->size() > prefix + kChunkContent ||
                (c + 1 < values.size() && values[c]->size() != prefix + kChunkContent))
                problems.Add(at + "chunk " + std::to_string(c) + " holds " +
                             std::to_string(values[c]->size()) + " bytes");
            // The smaller of the two is subtracted so that a first chunk shorter than its prefix
            // adds 0 instead of wrapping around.
            content += values[c]->size() - std::min(prefix, values[c]->size());
        }
        if (blob) {
            if (values[0]->size() >= 4 && Little32(values[0]->data()) != content)
                problems.Add(at + "BLOB length " + std::to_string(Little32(values[0]->data())) + " but " +
                             std::to_string(content) + " bytes in chunks");
        } else if (content > memo.size) {
            problems.Add(at + "longer than the memo's size");
        }
    }
}

// A table without a readable definition is reported as a problem and left out of report.tables, as
// nothing else about it can be judged.
void CheckTable(const std::string& name, uint32_t number, const TableEntrySet& set, CheckReport& report,
                Problems& problems) {
    CheckedTable table;
    table.name = name;
    table.number = number;
    const std::string where = "table " + name + ": ";
    for (const std::string& key : set.malformed) problems.Add(where + "an entry of no known layout: " + key);
    if (set.blocks.empty()) {
        problems.Add(where + "no definition");
        return;
    }
    Bytes definition;
    // Joins the blocks from number 0 up to the first number that is absent.
    for (uint32_t b = 0; set.blocks.count(b) != 0; ++b) {
        const Bytes& block = set.blocks.at(b);
        // Tested as another block is about to be added: lengths of 512, 512 and 90 pass, while
        // 512, 90 and 512 are reported at the third.
        if (!definition.empty() && definition.size() % 512 != 0)
            problems.Add(where + "a short definition block before the last");
        definition.insert(definition.end(), block.begin(), block.end());
    }
    uint32_t version = 0;
    try {
        table.layout = ParseDefinition(definition, version);
    } catch (const std::out_of_range& e) {
        problems.Add(where + "definition: " + e.what());
        return;
    }
    table.layout.name = name;
    const TableLayout& layout = table.layout;
    bool blob = false;
    for (const TableMemo& memo : layout.memos) blob = blob || (memo.flags & kMemoBlob) != 0;
    // The expected version follows from the memos: 2 when at least one of them is a BLOB,
    // otherwise 1.
    if (version != (blob ? 2u : 1u)) problems.Add(where + "definition version " + std::to_string(version));

    Bytes collation;
    bool oem = false;
    if (set.collation != nullptr) {
        // One flag byte precedes the collation table. A record of another length leaves the
        // collation empty, so each compared key with string components is then reported as well.
        if (set.collation->size() != 1 + kCollationSize) {
            problems.Add(where + "a collation record of " + std::to_string(set.collation->size()) + " bytes");
        } else {
            oem = (*set.collation)[0] != 0;
            collation.assign(set.collation->begin() + 1, set.collation->end());
        }
    }

    table.records = static_cast<uint32_t>(set.records.size());
    for (const auto& [record, image] : set.records) {
        if (image.size() != layout.recordLength)
            problems.Add(where + "record " + std::to_string(record) + " of " + std::to_string(image.size()) +
                         " bytes");
    }
    // The table's own count is filed under 0xF3, the kind byte of data records, which cannot clash
    // with key indexes as those end at 0xEF.
    const auto own = set.statistics.find(0xF3);
    if (own == set.statistics.end()) {
        problems.Add(where + "no statistics record of its own");
    } else if (own->second.first != set.records.size()) {
        problems.Add(where + "count " + std::to_string(own->second.first) + " but " +
                     std::to_string(set.records.size()) + " records");
    }
    CheckKeys(set, table, collation, oem, where, problems);
    CheckChunks(set, table, where, problems);
    // The move comes last because layout refers to a member of table, which the checks above still
    // use.
    report.tables.push_back(std::move(table));
}

}  // namespace

std::string CheckReport::Text() const {
    std::ostringstream out;
    for (const std::string& line : problems) out << line << '\n';
    return out.str();
}

// When the tree cannot be read, the report returns with the reader's problems and no tables.
// Otherwise the entries are grouped completely before a table is checked, so a name record may
// come before or after its table's entries.
CheckReport CheckTables(const std::vector<uint8_t>& image) {
    CheckReport report;
    Problems problems(report.problems);
    std::vector<TreeEntryBytes> entries;
    TreeReader reader(image, problems);
    if (!reader.Read(entries)) return report;
    report.entries = entries.size();
    if (entries.empty() || !entries.front().key.empty())
        problems.Add("the tree does not begin with the empty key");
    for (size_t i = 1; i < entries.size(); ++i) {
        // The comparison is strict, so two entries with the same key are reported too.
        if (!(entries[i - 1].key < entries[i].key))
            problems.Add("keys out of order at " + Hex(entries[i].key));
    }

    std::map<uint32_t, std::string> names;
    std::map<uint32_t, TableEntrySet> sets;
    for (const TreeEntryBytes& e : entries) {
        if (e.key.empty()) continue;
        // A first byte of 0xFE marks a name record: the rest of the key is the name and the value
        // is the table number, high byte first. Keys that start with 0xFF belong to no table here
        // and are passed over.
        if (e.key[0] == 0xFE) {
            if (e.value.size() != 4) {
                problems.Add("a name record without a 4-byte table number");
                continue;
            }
            names[Big32(e.value.data())] = std::string(e.key.begin() + 1, e.key.end());
        } else if (e.key[0] != 0xFF) {
            if (e.key.size() < 5) {
                problems.Add("an entry too short for a table: " + Hex(e.key));
                continue;
            }
            Classify(e, sets[Big32(e.key.data())]);
        }
    }
    for (const auto& [number, set] : sets) {
        if (names.count(number) == 0)
            problems.Add("entries of table number " + std::to_string(number) + " without a name");
    }
    // For a name without entries, sets[number] creates an empty group, which CheckTable reports as
    // having no definition.
    for (const auto& [number, name] : names) CheckTable(name, number, sets[number], report, problems);
    return report;
}

// Entries are added to the caller's list only after the whole tree has been read, so a failure
// leaves that list as it was. Problems that do not stop the reading, such as a pending commit, can
// be added even when the result is true.
bool ReadTreeEntries(const std::vector<uint8_t>& image, std::vector<Entry>& entries,
                     std::vector<std::string>& problems) {
    Problems sink(problems);
    std::vector<TreeEntryBytes> read;
    TreeReader reader(image, sink);
    if (!reader.Read(read)) return false;
    for (TreeEntryBytes& e : read) {
        if (!e.key.empty()) entries.push_back(Entry{std::move(e.key), std::move(e.value)});
    }
    return true;
}

CheckReport CheckTableFile(const std::string& path) {
    // Binary mode keeps the stream from translating line ends, which would shift the offsets on
    // platforms that do so.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        CheckReport report;
        report.problems.push_back("cannot read " + path);
        return report;
    }
    // The extra parentheses around the first argument are needed: without them the line would
    // declare a function instead of a vector.
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return CheckTables(image);
}

}  // namespace pwk::reference
