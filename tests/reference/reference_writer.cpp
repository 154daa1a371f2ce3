// The reference writer: encodes every structure of the file from the format
// itself, with its own byte helpers, so that nothing here depends on the
// engine it is used to test.
#include "reference/reference_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace pwk::reference {
namespace {

using Bytes = std::vector<uint8_t>;

// Every block is a whole number of these units, and page numbers and regions count in them too.
constexpr uint32_t kUnit = 256;
constexpr uint32_t kHeaderLength = 512;
constexpr uint32_t kPageHeader = 13;
// This is 59 units of 256 bytes, so block classes run from 1 to 59 and kClasses also leaves room
// for index 0.
constexpr uint32_t kMaxBlock = 15104;
constexpr uint32_t kMaxEntry = 15094;
constexpr int kClasses = 60;

// Stores little-endian and keeps only the low 16 bits, so callers must bound or clamp larger
// values first.
void Put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }
// Zero stays 0, 1 gives 256, 256 stays 256 and 257 gives 512.
uint32_t RoundUp(uint32_t n) { return (n + kUnit - 1) / kUnit * kUnit; }

// Keys order by unsigned bytes, a prefix before the longer key.
bool KeyLess(const Bytes& a, const Bytes& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Writes seven bits per byte, lowest first, with the high bit set on every byte but the last. 300
// becomes 0xAC 0x02, and zero still takes one byte.
void PutCount(Bytes& out, uint32_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// Groups of (literal count, literals, repeat count) for every run of four or
// more equal bytes, then a last group of the remaining literals. Empty when
// the area has no such run.
Bytes Compress(const Bytes& area) {
    Bytes out;
    size_t literalStart = 0;
    bool found = false;
    for (size_t pos = 0; pos < area.size();) {
        size_t run = 1;
        while (pos + run < area.size() && area[pos + run] == area[pos]) ++run;
        if (run >= 4) {
            // The first byte of the run is the last literal of its group, so the repeat count is
            // the run length minus one. The area "abbbbbc" becomes 2, "ab", 4, then 1, "c".
            PutCount(out, static_cast<uint32_t>(pos + 1 - literalStart));
            out.insert(out.end(), area.begin() + static_cast<ptrdiff_t>(literalStart),
                       area.begin() + static_cast<ptrdiff_t>(pos + 1));
            PutCount(out, static_cast<uint32_t>(run - 1));
            literalStart = pos + run;
            found = true;
        }
        pos += run;
    }
    if (!found) return {};
    // The closing group is written even when a run reaches the end of the area; its count is then
    // 0 and no bytes follow.
    PutCount(out, static_cast<uint32_t>(area.size() - literalStart));
    out.insert(out.end(), area.begin() + static_cast<ptrdiff_t>(literalStart), area.end());
    return out;
}

namespace {

// Serves as a leaf entry or as a separator. A separator carries the first key of its child page
// and an empty value.
struct Node {
    Bytes key;
    Bytes value;
    size_t child = 0;  // upper levels: index of the child in the level below
};

// Pack fills the nodes and the estimate, Encode the image and the compressed flag, and BuildTree
// the number once every image size is known.
struct Page {
    int level = 0;
    std::vector<Node> nodes;
    uint32_t estimate = kPageHeader;
    Bytes image;
    // Offset of the block in units, counted from the end of the file header; it is not a running
    // index.
    int32_t number = 0;
    bool compressed = false;
};

// The 5 covers the flag byte and two 16-bit lengths, the 4 a child table slot. Encode can drop
// lengths and shared bytes, so the sum is an upper bound on the uncompressed size. A 3-byte key
// with a 10-byte value costs 18 on a leaf and 22 above it.
uint32_t Cost(const Node& n, int level) {
    return static_cast<uint32_t>(n.key.size() + n.value.size()) + 5 + (level != 0 ? 4 : 0);
}

// The block image of a page; home position and child table stay zero.
void Encode(Page& page) {
    uint32_t count = static_cast<uint32_t>(page.nodes.size());
    // The child table sits between the page header and the entries, and it is never compressed.
    uint32_t h = kPageHeader + (page.level != 0 ? 4 * count : 0);
    Bytes area;
    Bytes previous;  // the previous entry's bytes, key then value
    size_t previousKey = 0;
    for (size_t i = 0; i < page.nodes.size(); ++i) {
        const Node& n = page.nodes[i];
        Bytes bytes = n.key;
        bytes.insert(bytes.end(), n.value.begin(), n.value.end());
        uint8_t flags = 0;
        size_t shared = 0;
        // Bit 0x80 says that a total length follows and bit 0x40 that a key length follows. Both
        // are left out when equal to the previous entry's, so the first entry must carry both.
        if (i == 0 || bytes.size() != previous.size()) flags |= 0x80;
        if (i == 0 || n.key.size() != previousKey) flags |= 0x40;
        if (i != 0) {
            // The shared count lives in the low six bits of the flag byte, hence the limit of 63.
            // It may run past the key into the value. After key "ab" with value "1", key "ac" with
            // value "1" is written as 0x01, "c1".
            size_t limit = std::min<size_t>({63, bytes.size(), previous.size()});
            while (shared < limit && bytes[shared] == previous[shared]) ++shared;
        }
        area.push_back(static_cast<uint8_t>(flags | shared));
        if (flags & 0x80) {
            area.push_back(static_cast<uint8_t>(bytes.size()));
            area.push_back(static_cast<uint8_t>(bytes.size() >> 8));
        }
        if (flags & 0x40) {
            area.push_back(static_cast<uint8_t>(n.key.size()));
            area.push_back(static_cast<uint8_t>(n.key.size() >> 8));
        }
        area.insert(area.end(), bytes.begin() + static_cast<ptrdiff_t>(shared), bytes.end());
        previous = std::move(bytes);
        previousKey = n.key.size();
    }
    uint32_t unencoded = h + static_cast<uint32_t>(area.size());
    Bytes packed = Compress(area);
    uint32_t stored = unencoded;
    // Packing is used only if it saves at least one whole unit. With 600 bytes unencoded, 520
    // packed still needs 768 and is rejected, while 510 fits in 512 and is taken. The stored
    // length is therefore below the unencoded length exactly when the page is compressed.
    page.compressed =
        !packed.empty() && RoundUp(h + static_cast<uint32_t>(packed.size())) < RoundUp(unencoded);
    if (page.compressed) stored = h + static_cast<uint32_t>(packed.size());
    // The first limit keeps the class index below kClasses, the second keeps the unencoded length
    // within its 16-bit field.
    if (RoundUp(stored) > kMaxBlock || unencoded > 0xFFFF)
        throw std::invalid_argument("a page needs a block longer than 15104 bytes");

    // The tail after the stored bytes keeps the 0xB0 filler; header and child table are cleared to
    // zero before their fields are set.
    page.image.assign(RoundUp(stored), 0xB0);
    std::fill(page.image.begin(), page.image.begin() + h, 0);
    const Bytes& body = page.compressed ? packed : area;
    std::copy(body.begin(), body.end(), page.image.begin() + h);
    Put16(page.image, 4, stored);
    Put16(page.image, 6, unencoded);
    Put16(page.image, 8, std::min<uint32_t>(page.estimate, 0xFFFF));
    Put16(page.image, 10, count);
    page.image[12] = static_cast<uint8_t>(page.level);
}

// Cuts one level's nodes into pages by the fill rule.
std::vector<Page> Pack(std::vector<Node> nodes, int level, const Options& options) {
    std::vector<Page> pages;
    for (Node& n : nodes) {
        uint32_t cost = Cost(n, level);
        // A page is closed only when it already holds a node, so an entry larger than the target
        // still gets a page of its own. A maxEntriesPerPage of 0 means no limit.
        bool full =
            !pages.empty() &&
            (pages.back().estimate + cost > options.pageTarget ||
             (options.maxEntriesPerPage != 0 && pages.back().nodes.size() >= options.maxEntriesPerPage));
        if (pages.empty() || full) {
            pages.emplace_back();
            pages.back().level = level;
        }
        pages.back().estimate += cost;
        pages.back().nodes.push_back(std::move(n));
    }
    return pages;
}

struct State {
    std::vector<std::vector<Page>> levels;  // levels[0] are the leaves
    TreeLayout layout;
};

Page& RootOf(State& s) { return s.levels.back().front(); }

State BuildTree(const std::vector<Entry>& entries, const Options& options, bool applyDamage) {
    std::vector<Node> nodes;
    // The tree always starts with an empty key, added here with an empty value unless the caller
    // supplies it. An empty entry list thus still yields one leaf, which RootOf relies on.
    if (entries.empty() || !entries.front().key.empty()) nodes.push_back(Node{});
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        // The comparison is strict, so duplicate keys are rejected as well.
        if (i > 0 && !KeyLess(entries[i - 1].key, e.key))
            throw std::invalid_argument("entries out of key order");
        if (e.key.size() + e.value.size() >= kMaxEntry)
            throw std::invalid_argument("an entry of 15094 bytes or more");
        nodes.push_back(Node{e.key, e.value, 0});
    }
    State s;
    s.levels.push_back(Pack(std::move(nodes), 0, options));
    while (s.levels.back().size() > 1) {
        // This reference points into s.levels and must not be used after the push_back below,
        // which may move the elements.
        const std::vector<Page>& below = s.levels.back();
        std::vector<Node> separators;
        for (size_t i = 0; i < below.size(); ++i)
            separators.push_back(Node{below[i].nodes.front().key, {}, i});
        // The number of levels built so far is also the index of the next one, with leaves at 0.
        int level = static_cast<int>(s.levels.size());
        s.levels.push_back(Pack(std::move(separators), level, options));
    }

    // Both tree damages come after packing and before encoding, so the blocks are well formed and
    // only the key order is wrong.
    if (applyDamage && options.damage == Damage::KeysOutOfOrder) {
        if (options.damagedLeaf >= s.levels[0].size() || s.levels[0][options.damagedLeaf].nodes.size() < 3)
            throw std::invalid_argument("keys out of order needs a leaf of three entries or more");
        // Swapping the last two of at least three entries leaves the first key alone, so the
        // separator above still matches.
        std::vector<Node>& leaf = s.levels[0][options.damagedLeaf].nodes;
        std::swap(leaf[leaf.size() - 1], leaf[leaf.size() - 2]);
    }
    if (applyDamage && options.damage == Damage::SeparatorMismatch) {
        // Leaf 0 is replaced by leaf 1, because the separator of leaf 0 is the empty key.
        size_t leaf = std::max<size_t>(options.damagedLeaf, 1);
        if (s.levels.size() < 2 || leaf >= s.levels[0].size())
            throw std::invalid_argument("a separator mismatch needs more leaves");
        for (Page& parent : s.levels[1]) {
            for (size_t i = 0; i < parent.nodes.size(); ++i) {
                if (parent.nodes[i].child != leaf) continue;
                // A zero byte appended gives the smallest key above the original, so the leaf's
                // first key now sorts below its own separator. If the next separator is exactly
                // that key, the order would break and the check throws.
                parent.nodes[i].key.push_back(0);
                if (i + 1 < parent.nodes.size() && !KeyLess(parent.nodes[i].key, parent.nodes[i + 1].key))
                    throw std::invalid_argument("the damaged separator would not stay below the next one");
                parent.estimate += 1;
            }
        }
    }

    for (std::vector<Page>& level : s.levels)
        for (Page& p : level) Encode(p);

    // Regions are dense from unit 0, class by class; region 0 stays empty.
    TreeLayout& layout = s.layout;
    // Block sizes must be final here, since each region is sized by the pages of its class. Two
    // blocks of one unit and one of three give region 1 units 0 to 2, region 2 empty at 2 and
    // region 3 units 2 to 5, ends exclusive. The data end is then 512 + 5 * 256 = 1792.
    uint32_t count[kClasses] = {};
    for (const std::vector<Page>& level : s.levels)
        for (const Page& p : level) ++count[p.image.size() / kUnit];
    uint32_t next[kClasses] = {};
    for (int c = 1; c < kClasses; ++c) {
        layout.regionStart[c] = c == 1 ? 0 : layout.regionEnd[c - 1];
        layout.regionEnd[c] = layout.regionStart[c] + c * count[c];
        next[c] = layout.regionStart[c];
    }
    layout.dataEnd = kHeaderLength;
    for (int c = kClasses - 1; c >= 1; --c) {
        if (layout.regionStart[c] != layout.regionEnd[c]) {
            layout.dataEnd = kHeaderLength + kUnit * layout.regionEnd[c];
            break;
        }
    }
    // Numbers are handed out from the root down, so within a class upper pages come before lower
    // ones. A number advances by the block's own length in units.
    for (size_t l = s.levels.size(); l-- > 0;) {
        for (Page& p : s.levels[l]) {
            uint32_t c = static_cast<uint32_t>(p.image.size() / kUnit);
            p.number = static_cast<int32_t>(next[c]);
            next[c] += c;
            layout.pages.push_back(PageInfo{p.number, p.level, c, static_cast<uint32_t>(p.nodes.size()),
                                            p.nodes.front().key, p.compressed});
        }
    }
    // A second pass is needed because parents are numbered before their children. It patches the
    // finished images, which works because these fields lie outside the compressed part.
    for (size_t l = 0; l < s.levels.size(); ++l) {
        for (Page& p : s.levels[l]) {
            Put32(p.image, 0, kHeaderLength + kUnit * static_cast<uint32_t>(p.number));
            for (size_t i = 0; l > 0 && i < p.nodes.size(); ++i)
                Put32(p.image, kPageHeader + 4 * i,
                      static_cast<uint32_t>(s.levels[l - 1][p.nodes[i].child].number));
        }
    }
    for (const Page& leaf : s.levels[0]) layout.leaves.push_back(leaf.number);
    layout.rootPage = RootOf(s).number;
    layout.levels = static_cast<int>(s.levels.size());
    return s;
}

Bytes Header(const State& s, const Options& options, uint32_t changeCounter, uint32_t shadowStart,
             uint32_t shadowEnd) {
    Bytes h(kHeaderLength, 0);
    Put16(h, 0x04, kHeaderLength);
    Put32(h, 0x06, shadowStart);
    Put32(h, 0x0a, shadowEnd);
    std::memcpy(&h[0x0e], "pInE", 4);
    // This counter is stored big-endian, unlike the other numbers in the header.
    for (int i = 0; i < 4; ++i) h[0x14 + i] = static_cast<uint8_t>(options.numberCounter >> (8 * (3 - i)));
    Put32(h, 0x18, changeCounter);
    Put32(h, 0x1c, static_cast<uint32_t>(s.layout.rootPage));
    // The two tables of 60 entries occupy 0x20 to 0x10f and 0x110 to 0x1ff, which fills the header
    // to its last byte.
    for (int c = 0; c < kClasses; ++c) {
        Put32(h, 0x20 + 4 * c, s.layout.regionStart[c]);
        Put32(h, 0x110 + 4 * c, s.layout.regionEnd[c]);
    }
    return h;
}

uint32_t Home(const Page& p) { return kHeaderLength + kUnit * static_cast<uint32_t>(p.number); }

// The file up to the data end: header, then every block at its home.
Bytes Assemble(const State& s, const Options& options) {
    // Equal shadow start and end mean that no commit is pending.
    Bytes file = Header(s, options, options.changeCounter, s.layout.dataEnd, s.layout.dataEnd);
    file.resize(s.layout.dataEnd, 0);
    for (const std::vector<Page>& level : s.levels)
        for (const Page& p : level) std::copy(p.image.begin(), p.image.end(), file.begin() + Home(p));
    return file;
}

Page& Leaf(State& s, uint32_t index) {
    if (index >= s.levels[0].size()) throw std::invalid_argument("no such leaf to damage");
    return s.levels[0][index];
}

// Changes only the file bytes; the page images and the layout in the result still describe the
// undamaged file.
void ApplyImageDamage(State& s, FileImage& image, const Options& options) {
    Bytes& file = image.bytes;
    switch (options.damage) {
        case Damage::BadSignature:
            file[0x0e + 3] = 'F';
            break;
        case Damage::ShortHeader:
            file.resize(300);
            break;
        case Damage::StoredLengthMismatch: {
            Page& leaf = Leaf(s, options.damagedLeaf);
            // The length field now claims one byte more than the whole block, for example 513 in a
            // block of 512.
            Put16(file, Home(leaf) + 4, static_cast<uint32_t>(leaf.image.size()) + 1);
            break;
        }
        case Damage::UndecodablePage: {
            Page& leaf = Leaf(s, options.damagedLeaf);
            // The count announces one entry more than the body encodes.
            Put16(file, Home(leaf) + 10, Get16(leaf.image, 10) + 1);
            break;
        }
        case Damage::BlockInNoRegion:
            // The root page number is set to the first unit past the last used region.
            Put32(file, 0x1c, (s.layout.dataEnd - kHeaderLength) / kUnit);
            break;
        case Damage::None:
        // These two were already applied in BuildTree, before the pages were encoded.
        case Damage::KeysOutOfOrder:
        case Damage::SeparatorMismatch:
            break;
    }
}

}  // namespace

FileImage BuildFile(const std::vector<Entry>& entries, const Options& options) {
    if (options.pending != PendingCommit::None && options.damage != Damage::None)
        throw std::invalid_argument("a pending commit and a damage together");
    State committed = BuildTree(entries, options, true);
    FileImage image;
    image.bytes = Assemble(committed, options);
    image.committed = committed.layout;
    image.shadowStart = image.shadowEnd = committed.layout.dataEnd;
    if (options.pending == PendingCommit::None) {
        ApplyImageDamage(committed, image, options);
        return image;
    }

    // The pending commit: blocks of the new state that lie in space the old
    // state may still use go to the shadow area past both data ends; the
    // others are written home. The header copy ends the area and records its
    // final end; the header at offset 0 keeps the old state and gains the mark.
    State next = BuildTree(options.pendingEntries, options, false);
    uint32_t oldEnd = committed.layout.dataEnd;
    uint32_t shadowStart = std::max(oldEnd, next.layout.dataEnd);
    Bytes& file = image.bytes;
    file.resize(shadowStart, 0);
    Bytes shadow;
    for (const std::vector<Page>& level : next.levels) {
        for (const Page& p : level) {
            // A block that starts below the old data end goes to the shadow area whole, even if it
            // reaches past that end. With an old end of 1792, page 5 is written home at 1792 and
            // page 4, at 1536, is shadowed. Shadowed images still carry their home position in the
            // first four bytes.
            if (Home(p) >= oldEnd) {
                std::copy(p.image.begin(), p.image.end(), file.begin() + Home(p));
            } else {
                shadow.insert(shadow.end(), p.image.begin(), p.image.end());
            }
        }
    }
    // The end has to be known before the header copy is built, because the copy records it and is
    // itself counted. From 1792, two blocks of 256 bytes and the 512-byte copy end at 2816.
    uint32_t shadowEnd = shadowStart + static_cast<uint32_t>(shadow.size()) + kHeaderLength;
    Bytes copy = Header(next, options, options.changeCounter + 1, shadowStart, shadowEnd);
    shadow.insert(shadow.end(), copy.begin(), copy.end());
    file.insert(file.end(), shadow.begin(), shadow.end());
    // Only these two fields change, so the header at offset 0 keeps the old root, regions and
    // change counter.
    Put32(file, 0x06, shadowStart);
    Put32(file, 0x0a, shadowEnd);
    // Cuts off the second half of the header copy while the recorded shadow end stays at the full
    // length.
    if (options.pending == PendingCommit::Incomplete) file.resize(shadowEnd - kUnit);
    image.shadowStart = shadowStart;
    image.shadowEnd = shadowEnd;
    image.pending = next.layout;
    return image;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the result is taken lets a late write error show up as false; the destructor
    // could not report it.
    return static_cast<bool>(out.flush());
}

}  // namespace pwk::reference
