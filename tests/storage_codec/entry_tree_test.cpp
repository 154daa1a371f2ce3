#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "codec_support.h"
#include "storage/coding.h"
#include "storage/tree_entry.h"

namespace pwk::test {
namespace {

TEST(TreeEntryTest, NewEntryRefusesKeyAndValueOf15094Bytes) {
    struct Case {
        uint32_t keyLength, valueLength;
        int32_t error;
    } cases[] = {{0, 0, 0},       {15093, 0, 0},     {1, 15092, 0},
                 {15094, 0, 824}, {7000, 8094, 824}, {0xFFFF, 0xFFFF, 824}};
    for (const Case& c : cases) {
        TreeEntry* e = nullptr;
        EXPECT_EQ(InternalErrorOf([&] { e = NewEntry(c.keyLength, c.valueLength); }), c.error) << c.keyLength;
        if (e == nullptr) continue;
        EXPECT_EQ(e->totalLength, c.keyLength + c.valueLength);
        EXPECT_EQ(e->keyLength, c.keyLength);
        EXPECT_EQ(e->subtreeSize, 0u);
        EXPECT_EQ(e->childPage, 0);
        EXPECT_EQ(e->left, nullptr);
        EXPECT_EQ(e->parent, nullptr);
        for (uint32_t i = 0; i < e->totalLength; ++i) ASSERT_EQ(e->Bytes()[i], 0);
        FreeEntry(e);
    }
}

TEST(TreeEntryTest, CopyKeyKeepsOnlyTheKeyAndCloneKeepsBoth) {
    TreeEntry* e = MakeEntry(B("key"), B("value"));
    e->childPage = 17;
    TreeEntry* k = CopyKey(e);
    TreeEntry* c = Clone(e);
    EXPECT_EQ(KeyOf(k), B("key"));
    EXPECT_EQ(k->ValueLength(), 0);
    EXPECT_EQ(KeyOf(c), B("key"));
    EXPECT_EQ(ValueOf(c), B("value"));
    EXPECT_EQ(CompareKeys(e, k), 0);
    FreeEntry(e);
    FreeEntry(k);
    FreeEntry(c);
}

TEST(TreeEntryTest, KeysCompareAsUnsignedBytesShorterFirst) {
    struct Case {
        Bytes a, b;
        int sign;
    } cases[] = {
        {{0x41}, {0x41, 0x00}, -1},
        {{}, {0x00}, -1},
        {{0x42}, {0x41, 0x5A}, 1},
        {{0x80}, {0x7F}, 1},
        {{0x41, 0x42}, {0x41, 0x42}, 0},
        {{}, {}, 0},
        {{0xFF, 0x00}, {0xFF}, 1},
        // Keys of eight bytes and more: a difference in the first, the
        // eighth and the ninth byte, equal first words of different lengths.
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
        {{1, 2, 3, 4, 5, 6, 7, 0x10}, {1, 2, 3, 4, 5, 6, 7, 0x90}, -1},
        {{1, 2, 3, 4, 5, 6, 7, 8, 0xFF}, {1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x00}, 1},
        {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8, 0}, -1},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
    };
    for (const Case& c : cases) {
        int r = CompareKeys(c.a.data(), static_cast<uint32_t>(c.a.size()), c.b.data(),
                            static_cast<uint32_t>(c.b.size()));
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    // Values never take part.
    TreeEntry* x = MakeEntry(B("k"), B("1"));
    TreeEntry* y = MakeEntry(B("k"), B("2"));
    EXPECT_EQ(CompareKeys(x, y), 0);
    FreeEntry(x);
    FreeEntry(y);
}

// Every length up to three words and every place of the first difference,
// both ways, against the byte-by-byte order: the word-wise comparison must
// decide on the first differing byte wherever it lies in a word or in the
// tail, and on the length when one key is a prefix of the other.
TEST(TreeEntryTest, KeysCompareByTheirFirstDifferingByteAtEveryPosition) {
    const auto expected = [](const Bytes& a, const Bytes& b) {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        }
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    };
    const auto sign = [](const Bytes& a, const Bytes& b) {
        const int r =
            CompareKeys(a.data(), static_cast<uint32_t>(a.size()), b.data(), static_cast<uint32_t>(b.size()));
        return (r > 0) - (r < 0);
    };
    for (size_t length = 0; length <= 24; ++length) {
        Bytes a(length);
        for (size_t i = 0; i < length; ++i) a[i] = static_cast<uint8_t>(0x31 + i);
        SCOPED_TRACE(length);
        EXPECT_EQ(sign(a, a), 0);
        for (size_t at = 0; at < length; ++at) {
            // A larger byte at `at` and smaller bytes after it, so that a
            // comparison that looks past the first difference gets it wrong.
            Bytes b = a;
            b[at] = static_cast<uint8_t>(a[at] + 0x80);
            for (size_t j = at + 1; j < length; ++j) b[j] = 0;
            EXPECT_EQ(sign(a, b), expected(a, b)) << at;
            EXPECT_EQ(sign(b, a), expected(b, a)) << at;
        }
        // One key a prefix of the other, by a byte of each value.
        for (uint8_t extra : {uint8_t{0x00}, uint8_t{0xFF}}) {
            Bytes longer = a;
            longer.push_back(extra);
            EXPECT_EQ(sign(a, longer), -1);
            EXPECT_EQ(sign(longer, a), 1);
        }
    }
}

Bytes NumberKey(uint32_t n) {
    Bytes k(4);
    StoreBE32(k.data(), n);
    return k;
}

// A page's entry tree for tests; frees what it holds.
class EntryTreeTest : public ::testing::Test {
protected:
    ~EntryTreeTest() override { FreeEntryTree(root_, empty_.node); }

    TreeEntry* Insert(const Bytes& key, const Bytes& value = {}) {
        TreeEntry* e = MakeEntry(key, value);
        int32_t error = InternalErrorOf([&] { EntryTreeInsert(&root_, e, empty_.node); });
        if (error != 0) {
            EXPECT_EQ(error, 706);
            FreeEntry(e);
            return nullptr;
        }
        return e;
    }
    void Remove(TreeEntry* e) {
        EntryTreeRemove(&root_, e, empty_.node);
        FreeEntry(e);
    }
    std::vector<Bytes> Keys() {
        std::vector<Bytes> keys;
        ForEachEntry(root_, empty_.node, [&](const TreeEntry* e) { keys.push_back(KeyOf(e)); });
        return keys;
    }
    TreeEntry* Find(const Bytes& key) {
        TreeEntry* e = Floor(root_, empty_.node, key.data(), static_cast<uint32_t>(key.size()));
        return e != nullptr && KeyOf(e) == key ? e : nullptr;
    }

    EmptyNode empty_;
    TreeEntry* root_ = empty_.node;
};

TEST_F(EntryTreeTest, EmptyTreeHasNoNeighbours) {
    Bytes k = B("x");
    EXPECT_EQ(First(root_, empty_.node), nullptr);
    EXPECT_EQ(Last(root_, empty_.node), nullptr);
    EXPECT_EQ(Floor(root_, empty_.node, k.data(), 1), nullptr);
    EXPECT_EQ(Higher(root_, empty_.node, k.data(), 1), nullptr);
    EXPECT_EQ(Lower(root_, empty_.node, k.data(), 1), nullptr);
    EXPECT_EQ(InternalErrorOf([&] { EntryTreeRemove(&root_, empty_.node, empty_.node); }), 780);
}

TEST_F(EntryTreeTest, AscendingInsertsRotateToTheGivenShape) {
    for (uint32_t n = 1; n <= 5; ++n) Insert(NumberKey(n));
    // 4 at the root, 2 (with 1 and 3) on its left, 5 on its right.
    ASSERT_EQ(KeyOf(root_), NumberKey(4));
    EXPECT_EQ(KeyOf(root_->left), NumberKey(2));
    EXPECT_EQ(KeyOf(root_->left->left), NumberKey(1));
    EXPECT_EQ(KeyOf(root_->left->right), NumberKey(3));
    EXPECT_EQ(KeyOf(root_->right), NumberKey(5));
    CheckTree(root_, empty_.node);
}

TEST_F(EntryTreeTest, AscendingAndDescendingInsertsStayBalanced) {
    for (bool descending : {false, true}) {
        FreeEntryTree(root_, empty_.node);
        root_ = empty_.node;
        const uint32_t n = 3000;
        for (uint32_t i = 0; i < n; ++i) Insert(NumberKey(descending ? n - i : i + 1));
        TreeShape shape = CheckTree(root_, empty_.node);
        EXPECT_EQ(shape.size, n);
        EXPECT_LE(shape.height, 2 * std::log2(n) + 1) << descending;
        // The root stays near the middle entry.
        EXPECT_GT(root_->left->subtreeSize, n / 4) << descending;
        EXPECT_GT(root_->right->subtreeSize, n / 4) << descending;
    }
}

TEST_F(EntryTreeTest, EqualKeyRaises706AndLeavesTheTreeAsItWas) {
    for (const char* k : {"b", "a", "d", "c"}) Insert(B(k));
    std::vector<Bytes> before = Keys();
    TreeEntry* oldRoot = root_;
    EXPECT_EQ(Insert(B("c"), B("other value")), nullptr);
    EXPECT_EQ(Keys(), before);
    EXPECT_EQ(root_, oldRoot);
    CheckTree(root_, empty_.node);
}

TEST_F(EntryTreeTest, RemovingAnObjectNotInTheTreeRaises780) {
    for (const char* k : {"b", "a", "c"}) Insert(B(k));
    TreeEntry* equalCopy = MakeEntry(B("a"));
    TreeEntry* absent = MakeEntry(B("zz"));
    EXPECT_EQ(InternalErrorOf([&] { EntryTreeRemove(&root_, equalCopy, empty_.node); }), 780);
    EXPECT_EQ(InternalErrorOf([&] { EntryTreeRemove(&root_, absent, empty_.node); }), 780);
    EXPECT_EQ(Keys().size(), 3u);
    FreeEntry(equalCopy);
    FreeEntry(absent);
}

// A perfectly balanced tree over keys "1".."7" (as a page decodes), the fourth
// at the root, to watch the three ways Remove replaces a node.
TEST_F(EntryTreeTest, RemoveReplacesByTheLargerSubtree) {
    TreeEntry* nodes[7];
    for (int i = 0; i < 7; ++i) nodes[i] = MakeEntry(B(std::string(1, static_cast<char>('1' + i))));
    auto link = [&](int n, int l, int r) {
        nodes[n]->left = l < 0 ? empty_.node : nodes[l];
        nodes[n]->right = r < 0 ? empty_.node : nodes[r];
    };
    link(0, -1, -1), link(2, -1, -1), link(4, -1, -1), link(6, -1, -1);
    link(1, 0, 2), link(5, 4, 6), link(3, 1, 5);
    for (int n : {0, 2, 4, 6, 1, 5, 3}) FixNode(nodes[n], empty_.node);
    root_ = nodes[3];

    // Equal subtrees: B is the right one ("6"), whose inner subtree holds "5",
    // the least of it, which takes the root.
    Remove(nodes[3]);
    ASSERT_EQ(KeyOf(root_), B("5"));
    EXPECT_EQ(root_->left, nodes[1]);
    EXPECT_EQ(root_->right, nodes[5]);
    EXPECT_EQ(nodes[5]->left, empty_.node);
    CheckTree(root_, empty_.node);

    // "5" now has left 3 entries, right 2: B is the left ("2"), its inner
    // subtree ("3") is a single node that takes the root.
    Remove(nodes[4]);
    ASSERT_EQ(KeyOf(root_), B("3"));
    EXPECT_EQ(root_->left, nodes[1]);
    EXPECT_EQ(nodes[1]->right, empty_.node);
    CheckTree(root_, empty_.node);

    // "3": left "2" and right "6" hold two entries each, B = "6" with an empty inner
    // subtree, so "6" takes the root and "2" becomes its left.
    Remove(nodes[2]);
    ASSERT_EQ(KeyOf(root_), B("6"));
    EXPECT_EQ(root_->left, nodes[1]);
    EXPECT_EQ(root_->right, nodes[6]);
    CheckTree(root_, empty_.node);
    EXPECT_EQ(Keys(), (std::vector<Bytes>{B("1"), B("2"), B("6"), B("7")}));
}

TEST_F(EntryTreeTest, KeyOrderFromSubtreeSizesRefusesSizesThatDoNotMatchTheNodes) {
    std::vector<TreeEntry*> nodes;
    for (int i = 0; i < 7; ++i) nodes.push_back(Insert(NumberKey(i)));
    ASSERT_EQ(EntriesInKeyOrder(root_, empty_.node), nodes);
    // Sizes that count too few, too many, or a subtree that is its own child.
    struct Damage {
        TreeEntry** slot;
        TreeEntry* link;
        uint32_t rootSize;
    };
    TreeEntry* inner = root_->left;
    TreeEntry* keptLeft = inner->left;
    for (Damage d : {Damage{nullptr, nullptr, 6}, Damage{nullptr, nullptr, 8}, Damage{&inner->left, root_, 7},
                     Damage{&inner->left, inner, 7}}) {
        uint32_t keptSize = root_->subtreeSize;
        root_->subtreeSize = d.rootSize;
        if (d.slot != nullptr) *d.slot = d.link;
        EXPECT_EQ(InternalErrorOf([&] { EntriesInKeyOrder(root_, empty_.node); }), 2423) << d.rootSize;
        root_->subtreeSize = keptSize;
        inner->left = keptLeft;
    }
    EXPECT_EQ(EntriesInKeyOrder(root_, empty_.node), nodes);
    EXPECT_TRUE(EntriesInKeyOrder(empty_.node, empty_.node).empty());
}

TEST_F(EntryTreeTest, MatchesAnOrderedMapUnderRandomInsertsAndRemoves) {
    std::mt19937 rng(20261222);
    // Few short keys over bytes that test unsigned order, so that inserts of
    // present keys and removes are frequent.
    const uint8_t alphabet[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    auto randomKey = [&] {
        Bytes k(rng() % 5);
        for (uint8_t& b : k) b = alphabet[rng() % 5];
        return k;
    };
    std::map<Bytes, TreeEntry*> model;
    uint32_t maxHeight = 0;
    for (int batch = 0; batch < 40; ++batch) {
        // Early batches grow the tree, later ones mostly shrink it.
        int insertPercent = batch < 25 ? 70 : 30;
        for (int op = 0; op < 150; ++op) {
            if (model.empty() || static_cast<int>(rng() % 100) < insertPercent) {
                Bytes k = randomKey();
                TreeEntry* e = Insert(k, Bytes(rng() % 3, 0x55));
                EXPECT_EQ(e == nullptr, model.count(k) == 1);
                if (e != nullptr) model[k] = e;
            } else {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                Remove(it->second);
                model.erase(it);
            }
        }
        TreeShape shape = CheckTree(root_, empty_.node);
        ASSERT_EQ(shape.size, model.size());
        if (shape.height > maxHeight) maxHeight = shape.height;
        // Any tree this size fits in log2 levels; the rotations keep it within
        // a small factor of that even though removes do not rebalance.
        EXPECT_LE(shape.height, 3 * std::log2(model.size() + 1) + 2) << "batch " << batch;

        std::vector<Bytes> keys;
        std::vector<TreeEntry*> inOrder;
        for (const auto& [k, e] : model) {
            keys.push_back(k);
            inOrder.push_back(e);
        }
        ASSERT_EQ(Keys(), keys);
        ASSERT_EQ(EntriesInKeyOrder(root_, empty_.node), inOrder);
        for (int probe = 0; probe < 50; ++probe) {
            Bytes k = randomKey();
            uint32_t n = static_cast<uint32_t>(k.size());
            auto upper = model.upper_bound(k);
            auto lower = model.lower_bound(k);
            EXPECT_EQ(Floor(root_, empty_.node, k.data(), n),
                      upper == model.begin() ? nullptr : std::prev(upper)->second);
            EXPECT_EQ(Higher(root_, empty_.node, k.data(), n),
                      upper == model.end() ? nullptr : upper->second);
            EXPECT_EQ(Lower(root_, empty_.node, k.data(), n),
                      lower == model.begin() ? nullptr : std::prev(lower)->second);
        }
        if (!model.empty()) {
            EXPECT_EQ(First(root_, empty_.node), model.begin()->second);
            EXPECT_EQ(Last(root_, empty_.node), model.rbegin()->second);
            // Predecessor walks the same order backwards.
            auto it = model.rbegin();
            for (TreeEntry* e = Last(root_, empty_.node); e != nullptr;
                 e = Predecessor(e, empty_.node), ++it) {
                ASSERT_NE(it, model.rend());
                EXPECT_EQ(e, it->second);
            }
            EXPECT_EQ(it, model.rend());
        }
    }
    RecordProperty("maxHeight", static_cast<int>(maxHeight));
}

}  // namespace
}  // namespace pwk::test
