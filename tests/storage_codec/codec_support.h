// Helpers shared by the codec tests: building entries from strings, catching
// internal errors by number, and checking the invariants of an entry tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/internal_error.h"
#include "storage/page_format.h"
#include "storage/tree_entry.h"

namespace pwk::test {

using Bytes = std::vector<uint8_t>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline TreeEntry* MakeEntry(const Bytes& key, const Bytes& value = {}) {
    return NewEntry(key.data(), static_cast<uint32_t>(key.size()), value.data(),
                    static_cast<uint32_t>(value.size()));
}

inline Bytes KeyOf(const TreeEntry* e) { return Bytes(e->Key(), e->Key() + e->keyLength); }
inline Bytes ValueOf(const TreeEntry* e) { return Bytes(e->Value(), e->Value() + e->ValueLength()); }

// The internal error number that f raises, 0 when it returns normally.
template <typename F>
int32_t InternalErrorOf(F&& f) {
    try {
        f();
    } catch (const InternalError& e) {
        return e.code;
    }
    return 0;
}

// An empty node that frees itself and, optionally, one tree.
struct EmptyNode {
    TreeEntry* node = NewEmptyNode();
    EmptyNode() = default;
    EmptyNode(const EmptyNode&) = delete;
    EmptyNode& operator=(const EmptyNode&) = delete;
    ~EmptyNode() { FreeEmptyNode(node); }
};

struct TreeShape {
    uint32_t size = 0;
    uint32_t height = 0;
};

// Checks sizes, parent links, strict key order and the untouched empty node;
// records gtest failures and returns the size and height found.
inline TreeShape CheckTree(TreeEntry* root, const TreeEntry* empty) {
    EXPECT_EQ(empty->subtreeSize, 0u);
    EXPECT_EQ(empty->left, empty);
    EXPECT_EQ(empty->right, empty);
    if (root == empty) return {};
    EXPECT_EQ(root->parent, nullptr);
    struct Frame {
        TreeEntry* node;
        uint32_t depth;
    };
    TreeShape shape;
    std::vector<Frame> stack{{root, 1}};
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        TreeEntry* n = f.node;
        if (f.depth > shape.height) shape.height = f.depth;
        ++shape.size;
        EXPECT_EQ(n->subtreeSize, 1 + n->left->subtreeSize + n->right->subtreeSize);
        for (TreeEntry* child : {n->left, n->right}) {
            if (child == empty) continue;
            EXPECT_EQ(child->parent, n);
            stack.push_back({child, f.depth + 1});
        }
    }
    EXPECT_EQ(shape.size, root->subtreeSize);
    const TreeEntry* previous = nullptr;
    uint32_t walked = 0;
    for (TreeEntry* e = First(root, empty); e != nullptr && walked <= shape.size;
         e = Successor(e, empty), ++walked) {
        if (previous != nullptr) {
            EXPECT_LT(CompareKeys(previous, e), 0);
        }
        previous = e;
    }
    EXPECT_EQ(walked, shape.size);
    return shape;
}

// Decodes a block of blockLength bytes and frees the result; returns the
// internal error raised (0: none).
inline int32_t DecodeError(const Bytes& image, uint32_t blockLength) {
    EmptyNode empty;
    return InternalErrorOf([&] {
        DecodedPage page = DecodePage(image.data(), blockLength, empty.node);
        FreeEntryTree(page.entries, empty.node);
    });
}
inline int32_t DecodeError(const Bytes& image) {
    return DecodeError(image, static_cast<uint32_t>(image.size()));
}

}  // namespace pwk::test
