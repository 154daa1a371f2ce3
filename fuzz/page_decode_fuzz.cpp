// Decodes arbitrary bytes as a block read from disk. A damaged block may only
// end in a numbered internal error: no crash, no read outside the block, no
// leak, no endless loop. A block that decodes must encode again and decode to
// the same entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/internal_error.h"
#include "storage/page_format.h"
#include "storage/tree_entry.h"

namespace {

using pwk::TreeEntry;

bool SameEntries(TreeEntry* a, TreeEntry* b, const TreeEntry* empty) {
    TreeEntry* x = pwk::First(a, empty);
    TreeEntry* y = pwk::First(b, empty);
    for (; x != nullptr && y != nullptr; x = pwk::Successor(x, empty), y = pwk::Successor(y, empty)) {
        if (x->keyLength != y->keyLength || x->totalLength != y->totalLength ||
            x->childPage != y->childPage || std::memcmp(x->Bytes(), y->Bytes(), x->totalLength) != 0) {
            return false;
        }
    }
    return x == nullptr && y == nullptr;
}

void CheckReencoding(const pwk::DecodedPage& page, TreeEntry* empty) {
    std::vector<uint8_t> image;
    try {
        image = pwk::EncodePage(page.entries, empty, page.level,
                                pwk::PageSizeEstimate(page.entries, empty, page.level));
    } catch (const pwk::InternalError& e) {
        // Blocks longer than the largest class decode here, since the fuzzer
        // chooses the block length; they cannot be written back.
        if (e.code == 1678 || e.code == 2404) return;
        std::abort();
    }
    pwk::FillPageForWrite(image, page.entries, empty, 0);
    try {
        pwk::DecodedPage again = pwk::DecodePage(image.data(), static_cast<uint32_t>(image.size()), empty);
        bool same = again.level == page.level && SameEntries(page.entries, again.entries, empty);
        pwk::FreeEntryTree(again.entries, empty);
        if (!same) std::abort();
    } catch (const pwk::InternalError&) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000) return 0;
    // The block as a page cache hands it over: whole 256-byte units.
    std::vector<uint8_t> block(data, data + size);
    block.resize((size + 255) / 256 * 256 + (size == 0 ? 256 : 0), 0xB0);
    TreeEntry* empty = pwk::NewEmptyNode();
    pwk::DecodedPage page{empty, 0, 0, true};
    bool decoded = true;
    try {
        page = pwk::DecodePage(block.data(), static_cast<uint32_t>(block.size()), empty);
    } catch (const pwk::InternalError&) {
        decoded = false;
    }
    if (decoded) {
        // The estimate read always bounds the page's next encoding.
        if (page.sizeEstimate < pwk::PageSizeEstimate(page.entries, empty, page.level)) std::abort();
        CheckReencoding(page, empty);
        pwk::FreeEntryTree(page.entries, empty);
    }
    // The same bytes as a compressed area expanding to as many bytes as the
    // first two claim.
    if (size >= 2) {
        uint32_t n = data[0] | (data[1] << 8);
        std::vector<uint8_t> out(n);
        try {
            pwk::Decompress(data + 2, static_cast<uint32_t>(size - 2), out.data(), n);
        } catch (const pwk::InternalError&) {
        }
    }
    pwk::FreeEmptyNode(empty);
    return 0;
}
