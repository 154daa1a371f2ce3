/*
 * Checks a record tree and the file layout beneath it, and moves whole files to and from memory
 * for the tests. CheckTree fetches the root and hands it to Walk, which descends depth first,
 * copies each page through CopyPage and shares one last key over all leaves. The page numbers
 * gathered in TreeShape then feed CheckRegions, so CheckTree has to run first. An ASSERT leaves
 * just the function it stands in, so a broken page ends its own subtree while its siblings are
 * still walked.
 */
#include "engine_support.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "storage/page_format.h"

namespace engine_test {
namespace {

using pwk::CachedPage;
using pwk::TreeEntry;

// Returns the counted size, not the stored one, so one wrong subtreeSize is reported at its own
// node and does not spread to the ancestors.
uint32_t CheckEntryTree(const TreeEntry* node, const TreeEntry* empty, const TreeEntry* parent) {
    if (node == empty) return 0;
    EXPECT_EQ(node->parent, parent);
    uint32_t left = CheckEntryTree(node->left, empty, node);
    uint32_t right = CheckEntryTree(node->right, empty, node);
    EXPECT_EQ(node->subtreeSize, 1 + left + right);
    return 1 + left + right;
}

struct PageCopy {
    int level;
    std::vector<std::pair<Bytes, Bytes>> entries;
    std::vector<int32_t> children;
};

// Copies what the walk needs, so that the page may leave the cache afterwards.
PageCopy CopyPage(pwk::PwkFile& file, int32_t number) {
    CachedPage* page = pwk::FetchPage(file, number);
    PageCopy copy;
    copy.level = page->level;
    CheckEntryTree(page->entries, file.emptyNode, nullptr);
    EXPECT_EQ(page->sizeEstimate, pwk::PageSizeEstimate(page->entries, file.emptyNode, page->level))
        << "page " << number;
    EXPECT_FALSE(pwk::NeedsSplit(page)) << "page " << number;
    pwk::ForEachEntry(page->entries, file.emptyNode, [&](TreeEntry* e) {
        copy.entries.emplace_back(Bytes(e->Key(), e->Key() + e->keyLength),
                                  Bytes(e->Value(), e->Value() + e->ValueLength()));
        // children[i] belongs to entries[i]; Walk relies on the two vectors staying parallel.
        copy.children.push_back(e->childPage);
    });
    return copy;
}

void Walk(pwk::PwkFile& file, int32_t number, int level, const Bytes* firstKey, std::optional<Bytes>* last,
          Model* contents, TreeShape* shape) {
    PageCopy page = CopyPage(file, number);
    shape->pages.push_back(number);
    ASSERT_EQ(page.level, level) << "page " << number;
    ASSERT_FALSE(page.entries.empty()) << "page " << number << " is empty";
    // The root has no separator above it and gets nullptr.
    if (firstKey != nullptr) {
        EXPECT_EQ(page.entries.front().first, *firstKey) << "separator of page " << number;
    }
    if (level == 0) {
        shape->leaves.push_back(number);
        for (auto& [key, value] : page.entries) {
            if (last->has_value()) {
                EXPECT_LT(**last, key) << "keys out of order";
            } else {
                EXPECT_TRUE(key.empty()) << "the tree does not start with the empty key";
            }
            *last = key;
            // The empty key is left out, as in ReadAll, so both results can be compared with the
            // same Model.
            if (!key.empty()) contents->emplace(key, value);
        }
        return;
    }
    for (size_t i = 0; i < page.entries.size(); ++i) {
        EXPECT_TRUE(page.entries[i].second.empty()) << "a separator with a value";
        Walk(file, page.children[i], level - 1, &page.entries[i].first, last, contents, shape);
    }
}

}  // namespace

TreeShape CheckTree(pwk::PwkFile& file, Model* contents) {
    TreeShape shape;
    contents->clear();
    CachedPage* root = pwk::FetchRoot(file);
    shape.levels = root->level + 1;
    // An optional, because the empty key is itself a valid first key and could not stand for "none
    // seen yet".
    std::optional<Bytes> last;
    Walk(file, file.header.rootPage, root->level, nullptr, &last, contents, &shape);
    return shape;
}

void CheckRegions(pwk::PwkFile& file, const TreeShape& shape) {
    const pwk::FileHeader& h = file.header;
    EXPECT_TRUE(pwk::RegionsValid(h));
    std::map<int, std::vector<int32_t>> byClass;
    for (int32_t number : shape.pages) {
        ASSERT_GE(number, 0) << "a page without a block after a commit";
        int s = pwk::ClassOf(file, number);
        // With class 3 starting at unit 10, blocks begin at 10, 13 and 16; page 14 leaves
        // remainder 1 and fails.
        EXPECT_EQ((number - h.regionStart[s]) % s, 0) << "page " << number << " not on a block boundary";
        byClass[s].push_back(number);
    }
    for (int s = 1; s < pwk::kSizeClasses; ++s) {
        int32_t blocks = (h.regionEnd[s] - h.regionStart[s]) / s;
        EXPECT_EQ(static_cast<int32_t>(byClass[s].size()), blocks) << "class " << s << " has unused blocks";
        // Class 1 has no region to compare below it. For class 4 with two blocks a gap of 3 units
        // passes, while 4 would have room for another block.
        if (s >= 2) {
            int32_t gap = h.regionStart[s] - h.regionEnd[s - 1];
            if (blocks <= 1) {
                EXPECT_EQ(gap, 0) << "class " << s;
            } else {
                EXPECT_LT(gap, s) << "class " << s;
            }
        }
    }
}

Bytes ReadFileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace engine_test
