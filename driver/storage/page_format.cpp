// Page images: encoding, decoding and the run-length compression of the entry
// area. The layout is described in page_format.h.
//
// Disk bytes are never trusted: every count and length read from an image is
// checked against the bytes that remain before it is used, and each failed
// check raises its own internal error, so a damaged block can make an
// operation fail but can never make the decoder read or write out of bounds.
//
// Internal errors first raised here:
//   2400  the first entry of a page lacks a length field or claims shared bytes
//   2401  a compressed area that ends early, repeats before any byte was
//         written, or holds a base-128 count longer than 5 bytes
//   2402  an entry that runs past the entry area, or shares more leading bytes
//         than it or the entry before it holds
//   2403  an entry whose key length exceeds its total length
//   2404  a page whose entry count or unencoded length exceeds its u16 field
//   2405  a page header and child table longer than the stored or unencoded length
//   2406  an image handed for writing that does not match the page's entries
#include "storage/page_format.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "storage/coding.h"
#include "storage/internal_error.h"

namespace pwk {
namespace {

constexpr uint8_t kHasTotalLength = 0x80;
constexpr uint8_t kHasKeyLength = 0x40;
constexpr uint32_t kMaxShared = 63;
constexpr uint32_t kUnit = 256;
constexpr uint32_t kMaxFieldValue = 0xFFFF;

uint32_t RoundUpToUnit(uint32_t n) { return (n + kUnit - 1) / kUnit * kUnit; }

uint32_t HeaderLength(int level, uint32_t count) { return kPageHeaderLength + (level != 0 ? 4 * count : 0); }

// Leading bytes (key and value together) that e shares with the entry before:
// eight bytes at a time up to the first word that differs, then byte by byte.
uint32_t SharedLength(const TreeEntry* previous, const TreeEntry* e) {
    uint32_t limit = std::min(
        {kMaxShared, static_cast<uint32_t>(e->totalLength), static_cast<uint32_t>(previous->totalLength)});
    const uint8_t* a = e->Bytes();
    const uint8_t* b = previous->Bytes();
    uint32_t n = 0;
    for (; n + 8 <= limit; n += 8) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) break;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// A u16 length field when present, else the previous entry's length.
uint32_t ReadLength(const uint8_t*& p, const uint8_t* end, bool present, uint32_t previous) {
    if (!present) return previous;
    if (end - p < 2) RaiseInternalError(2402);
    uint32_t length = LoadLE16(p);
    p += 2;
    return length;
}

// Room for n elements, on the stack up to Inline of them: the lists a decode
// needs are usually short, and most pages decode without a heap block for them.
// Elements are not initialized.
template <typename T, size_t Inline>
class Scratch {
public:
    explicit Scratch(size_t n) : size_(n) {
        if (n > Inline) heap_.reset(new T[n]);
    }
    T* data() { return heap_ ? heap_.get() : inline_; }
    T& operator[](size_t i) { return data()[i]; }
    size_t size() const { return size_; }

private:
    size_t size_;
    T inline_[Inline];
    std::unique_ptr<T[]> heap_;
};

// Links the entries e[0..m) into a perfectly balanced tree: the middle entry
// (index m / 2) at the root, the ones before it on the left. Depth is log2 m.
TreeEntry* LinkBalanced(TreeEntry* const* e, uint32_t m, TreeEntry* empty) {
    if (m == 0) return empty;
    uint32_t half = m / 2;
    TreeEntry* root = e[half];
    TreeEntry* left = LinkBalanced(e, half, empty);
    TreeEntry* right = LinkBalanced(e + half + 1, m - half - 1, empty);
    root->left = left;
    root->right = right;
    root->subtreeSize = m;
    root->parent = nullptr;
    if (left != empty) left->parent = root;
    if (right != empty) right->parent = root;
    return root;
}

}  // namespace

uint32_t EntryCost(const TreeEntry* entry, int level) {
    return entry->totalLength + 5u + (level != 0 ? 4u : 0u);
}

uint32_t PageSizeEstimate(TreeEntry* root, const TreeEntry* empty, int level) {
    uint32_t estimate = kPageHeaderLength;
    ForEachEntry(root, empty, [&](const TreeEntry* e) { estimate += EntryCost(e, level); });
    return estimate;
}

std::vector<uint8_t> EncodePage(TreeEntry* root, const TreeEntry* empty, int level, uint32_t sizeEstimate) {
    uint32_t count = root->subtreeSize;
    if (count > kMaxFieldValue) RaiseInternalError(2404);
    uint32_t h = HeaderLength(level, count);
    if (h > sizeEstimate) RaiseInternalError(1659);
    const std::vector<TreeEntry*> entries = EntriesInKeyOrder(root, empty);

    // The unencoded image is bounded by the size estimate and by its u16
    // length field; each entry is checked against both before it is written.
    // Only the entry area of it is ever read.
    const uint32_t capacity = std::min(sizeEstimate, kMaxFieldValue);
    std::unique_ptr<uint8_t[]> plain(new uint8_t[capacity]);
    uint32_t pos = h;
    const TreeEntry* previous = nullptr;
    for (const TreeEntry* e : entries) {
        uint8_t flags = 0;
        uint32_t shared = 0;
        if (previous == nullptr || e->totalLength != previous->totalLength) flags |= kHasTotalLength;
        if (previous == nullptr || e->keyLength != previous->keyLength) flags |= kHasKeyLength;
        if (previous != nullptr) shared = SharedLength(previous, e);
        uint32_t tail = e->totalLength - shared;
        uint64_t need =
            1u + ((flags & kHasTotalLength) ? 2u : 0u) + ((flags & kHasKeyLength) ? 2u : 0u) + tail;
        if (pos + need > capacity) RaiseInternalError(pos + need > sizeEstimate ? 1659 : 2404);
        plain[pos++] = static_cast<uint8_t>(flags | shared);
        if (flags & kHasTotalLength) {
            StoreLE16(&plain[pos], e->totalLength);
            pos += 2;
        }
        if (flags & kHasKeyLength) {
            StoreLE16(&plain[pos], e->keyLength);
            pos += 2;
        }
        if (tail != 0) std::memcpy(&plain[pos], e->Bytes() + shared, tail);
        pos += tail;
        previous = e;
    }
    uint32_t unencoded = pos;

    // Compression is used only when it saves at least one 256-byte unit; the
    // header and child table stay uncompressed so that the child table can be
    // filled at write time.
    std::unique_ptr<uint8_t[]> packed(new uint8_t[unencoded - h + 10]);
    uint32_t stored = h + Compress(plain.get() + h, unencoded - h, packed.get());
    const uint8_t* area = packed.get();
    if (RoundUpToUnit(stored) >= RoundUpToUnit(unencoded)) {
        stored = unencoded;
        area = plain.get() + h;
    }
    uint32_t blockLength = RoundUpToUnit(stored);
    if (blockLength > kMaxBlockLength) RaiseInternalError(1678);

    std::vector<uint8_t> image(blockLength, kPaddingByte);
    std::memset(image.data(), 0, h);
    std::memcpy(image.data() + h, area, stored - h);
    StoreLE16(&image[4], static_cast<uint16_t>(stored));
    StoreLE16(&image[6], static_cast<uint16_t>(unencoded));
    // An estimate above the field keeps bounding the page when read back.
    StoreLE16(&image[8], static_cast<uint16_t>(std::min(sizeEstimate, kMaxFieldValue)));
    StoreLE16(&image[10], static_cast<uint16_t>(count));
    image[12] = static_cast<uint8_t>(level);
    return image;
}

void FillPageForWrite(std::vector<uint8_t>& image, TreeEntry* root, const TreeEntry* empty,
                      int32_t pageNumber) {
    if (image.size() < kPageHeaderLength) RaiseInternalError(2406);
    StoreLE32(image.data(), 512u + kUnit * static_cast<uint32_t>(pageNumber));
    if (image[12] == 0) return;
    uint32_t count = LoadLE16(&image[10]);
    if (root->subtreeSize != count || image.size() < HeaderLength(image[12], count)) RaiseInternalError(2406);
    uint8_t* slot = image.data() + kPageHeaderLength;
    ForEachEntry(root, empty, [&](const TreeEntry* e) {
        StoreLE32(slot, static_cast<uint32_t>(e->childPage));
        slot += 4;
    });
}

TreeEntry* DecodeEntries(const uint8_t* area, uint32_t areaLength, uint32_t count, TreeEntry* empty,
                         uint32_t* consumed, bool* ordered, uint64_t* totalLengths) {
    // First every entry's lengths, checked, so that nothing is allocated for a
    // damaged page; then one block for all the entries of the page.
    struct Shape {
        uint16_t total;
        uint16_t keyLength;
        uint16_t shared;
        uint32_t tailAt;  // in the area
    };
    // Every entry takes at least its flags byte, so more than areaLength
    // entries cannot be decoded: that bounds the list.
    Scratch<Shape, 512> shapes(std::min(count, areaLength));
    size_t n = 0;
    const uint8_t* p = area;
    const uint8_t* const end = area + areaLength;
    size_t blockBytes = sizeof(EntryBlock);
    for (uint32_t i = 0; i < count; ++i) {
        if (p == end) RaiseInternalError(2402);
        uint8_t flags = *p++;
        uint32_t shared = flags & kMaxShared;
        const Shape* previous = n == 0 ? nullptr : &shapes[n - 1];
        if (previous == nullptr &&
            ((flags & (kHasTotalLength | kHasKeyLength)) != (kHasTotalLength | kHasKeyLength) ||
             shared != 0)) {
            RaiseInternalError(2400);
        }
        // A first entry has both fields (checked above), so previous is set
        // wherever a field is missing.
        uint32_t total = ReadLength(p, end, flags & kHasTotalLength, previous ? previous->total : 0);
        uint32_t keyLength = ReadLength(p, end, flags & kHasKeyLength, previous ? previous->keyLength : 0);
        if (keyLength > total) RaiseInternalError(2403);
        if (shared > total || (previous != nullptr && shared > previous->total)) RaiseInternalError(2402);
        if (total >= kMaxEntryLength) RaiseInternalError(824);
        uint32_t tail = total - shared;
        if (static_cast<uint32_t>(end - p) < tail) RaiseInternalError(2402);
        shapes[n++] = Shape{static_cast<uint16_t>(total), static_cast<uint16_t>(keyLength),
                            static_cast<uint16_t>(shared), static_cast<uint32_t>(p - area)};
        blockBytes += EntryFootprint(total);
        p += tail;
    }
    *consumed = static_cast<uint32_t>(p - area);
    if (totalLengths != nullptr) {
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum += shapes[i].total;
        *totalLengths = sum;
    }
    if (ordered != nullptr) *ordered = true;
    if (n == 0) return empty;

    char* base = static_cast<char*>(::operator new(blockBytes));
    new (base) EntryBlock{static_cast<uint32_t>(n), static_cast<uint32_t>(blockBytes)};
    Scratch<TreeEntry*, 512> entries(n);
    size_t at = sizeof(EntryBlock);
    const TreeEntry* previous = nullptr;
    for (size_t i = 0; i < n; ++i) {
        const Shape& shape = shapes[i];
        TreeEntry* e = new (base + at) TreeEntry{};
        e->totalLength = shape.total;
        e->keyLength = shape.keyLength;
        e->blockOffset = static_cast<uint32_t>(at / 8);
        if (shape.shared != 0) std::memcpy(e->Bytes(), previous->Bytes(), shape.shared);
        uint32_t tail = uint32_t{shape.total} - shape.shared;
        if (tail != 0) std::memcpy(e->Bytes() + shape.shared, area + shape.tailAt, tail);
        if (ordered != nullptr && previous != nullptr && *ordered) {
            // The shared bytes are equal, so the comparison starts after them;
            // the writer shares every equal byte it can, so the first byte
            // after them nearly always differs and decides without a call.
            uint32_t from = std::min<uint32_t>({shape.shared, previous->keyLength, e->keyLength});
            const uint8_t* a = previous->Key();
            const uint8_t* b = e->Key();
            if (from < previous->keyLength && from < e->keyLength && a[from] != b[from]) {
                *ordered = a[from] < b[from];
            } else {
                *ordered =
                    CompareKeys(a + from, previous->keyLength - from, b + from, e->keyLength - from) < 0;
            }
        }
        entries[i] = e;
        previous = e;
        at += EntryFootprint(shape.total);
    }
    return LinkBalanced(entries.data(), static_cast<uint32_t>(entries.size()), empty);
}

DecodedPage DecodePage(const uint8_t* block, uint32_t blockLength, TreeEntry* empty) {
    if (blockLength < kPageHeaderLength) RaiseInternalError(1477);
    uint32_t stored = LoadLE16(block + 4);
    uint32_t unencoded = LoadLE16(block + 6);
    if (RoundUpToUnit(stored) != blockLength) RaiseInternalError(1477);
    uint32_t count = LoadLE16(block + 10);
    int level = block[12];
    uint32_t h = HeaderLength(level, count);
    if (h > stored || h > unencoded) RaiseInternalError(2405);

    // A stored length not below the unencoded one means the area is stored as
    // it is; then unencoded <= stored <= blockLength keeps it inside the block.
    uint32_t areaLength = unencoded - h;
    const uint8_t* area = block + h;
    // Decompress fills all areaLength bytes or raises.
    Scratch<uint8_t, 16384> expanded(stored < unencoded ? areaLength : 0);
    if (stored < unencoded) {
        Decompress(block + h, stored - h, expanded.data(), areaLength);
        area = expanded.data();
    }
    uint32_t consumed = 0;
    bool ordered = true;
    uint64_t totalLengths = 0;
    TreeEntry* root = DecodeEntries(area, areaLength, count, empty, &consumed, &ordered, &totalLengths);
    if (consumed != areaLength) {
        FreeEntryTree(root, empty);
        RaiseInternalError(1602);
    }
    if (level != 0) {
        const uint8_t* slot = block + kPageHeaderLength;
        ForEachEntry(root, empty, [&](TreeEntry* e) {
            e->childPage = static_cast<int32_t>(LoadLE32(slot));
            slot += 4;
        });
    }
    // The stored estimate sizes the encoder's buffer for the next write of the
    // page, so it must bound the entries. A sound writer never stores less
    // than they cost; a smaller value (damage, or a writer that counts
    // otherwise) is replaced by their cost rather than refused, since the
    // entries themselves decoded soundly. A larger one only splits the page
    // sooner.
    const uint64_t cost = kPageHeaderLength + totalLengths + uint64_t{count} * (level != 0 ? 9u : 5u);
    const uint32_t written = LoadLE16(block + 8);
    const uint32_t estimate = written >= cost ? written : static_cast<uint32_t>(cost);
    return DecodedPage{root, level, estimate, ordered};
}

uint32_t Compress(const uint8_t* in, uint32_t n, uint8_t* out) {
    // Each group costs its counts besides its literal bytes; the groups that a
    // run of four or more pays for stay within n + 10 bytes for every area a
    // page can hold. The bound is still checked, so that no input can write
    // past the buffer; an area that would not fit is not worth compressing.
    const uint64_t limit = static_cast<uint64_t>(n) + 10;
    uint64_t o = 0;
    auto fits = [&](uint32_t literals, bool withRepeat, uint32_t repeat) {
        uint64_t need = Base128Length(literals) + static_cast<uint64_t>(literals) +
                        (withRepeat ? static_cast<uint64_t>(Base128Length(repeat)) : 0);
        return o + need <= limit;
    };
    uint32_t literalStart = 0;
    bool foundRun = false;
    for (uint32_t pos = 0; pos < n;) {
        uint32_t run = 1;
        while (pos + run < n && in[pos + run] == in[pos]) ++run;
        if (run >= 4) {
            uint32_t literals = pos + 1 - literalStart;
            if (!fits(literals, true, run - 1)) return n;
            o += StoreBase128(out + o, literals);
            std::memcpy(out + o, in + literalStart, literals);
            o += literals;
            o += StoreBase128(out + o, run - 1);
            literalStart = pos + run;
            foundRun = true;
        }
        pos += run;
    }
    if (!foundRun) return n;
    uint32_t literals = n - literalStart;
    if (!fits(literals, false, 0)) return n;
    o += StoreBase128(out + o, literals);
    if (literals != 0) std::memcpy(out + o, in + literalStart, literals);
    o += literals;
    return static_cast<uint32_t>(o);
}

void Decompress(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t n) {
    const uint8_t* p = in;
    const uint8_t* const end = in + inLength;
    uint32_t produced = 0;
    // Each group reads at least one byte of input, so the loop ends.
    for (;;) {
        uint64_t literals = 0;
        p = LoadBase128(p, end, &literals);
        if (p == nullptr) RaiseInternalError(2401);
        if (literals > n - produced) RaiseInternalError(522);
        if (static_cast<uint64_t>(end - p) < literals) RaiseInternalError(2401);
        if (literals != 0) std::memcpy(out + produced, p, literals);
        p += literals;
        produced += static_cast<uint32_t>(literals);
        if (produced == n) return;

        uint64_t repeat = 0;
        p = LoadBase128(p, end, &repeat);
        if (p == nullptr) RaiseInternalError(2401);
        if (repeat > n - produced) RaiseInternalError(530);
        if (repeat != 0) {
            if (produced == 0) RaiseInternalError(2401);
            std::memset(out + produced, out[produced - 1], repeat);
            produced += static_cast<uint32_t>(repeat);
        }
        if (produced == n) return;
    }
}

}  // namespace pwk
