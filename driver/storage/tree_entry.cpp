// Entries and the size-balanced entry tree of one page.
//
// Invariants kept by every operation here, for a tree held in a root slot:
// each node's subtreeSize is 1 + the sizes of its subtrees; each node's parent
// link names the node whose left or right it is, and the node in the root slot
// has none; the empty node is never written (its size stays 0, its left and
// right stay itself). Insert and remove walk down iteratively and keep the slots
// they passed, so they fix and rebalance bottom-up without recursion.
//
// Internal error first raised here: 2423, an entry tree whose subtree sizes do
// not match its nodes.
#include "storage/tree_entry.h"

#include <algorithm>
#include <new>
#include <vector>

#include "storage/coding.h"
#include "storage/internal_error.h"

namespace pwk {
namespace {

// A stack that keeps the first 64 elements inline: entry trees are balanced,
// so a path from a page's root almost never needs the heap.
template <typename T>
class PathStack {
public:
    void Push(T value) {
        if (size_ < kInline) {
            inline_[size_] = value;
        } else {
            overflow_.push_back(value);
        }
        ++size_;
    }
    size_t Size() const { return size_; }
    T operator[](size_t i) const { return i < kInline ? inline_[i] : overflow_[i - kInline]; }

private:
    static constexpr size_t kInline = 64;
    T inline_[kInline];
    std::vector<T> overflow_;
    size_t size_ = 0;
};

// Asks the memory for both children of a node on a walk down, their links and
// the first bytes of their keys (which often start on the next cache line),
// before the comparison at the node decides between them: the next step's
// cache misses then overlap this one's comparison instead of following it.
// The empty node's children are itself; a prefetch never faults.
inline void RequestChildren(const TreeEntry* t) {
    __builtin_prefetch(t->left);
    __builtin_prefetch(t->right);
    __builtin_prefetch(t->left->Key() + 15);
    __builtin_prefetch(t->right->Key() + 15);
}

// The rebalancing step at the node held in `slot`, run on the way back up from
// an insert: a single rotation when the heavier side's outer grandchild is at
// least as large as the lighter side, otherwise only a fix.
void Rebalance(TreeEntry** slot, TreeEntry* empty) {
    TreeEntry* t = *slot;
    TreeEntry* l = t->left;
    TreeEntry* r = t->right;
    if (r->subtreeSize > l->subtreeSize && r->right->subtreeSize >= l->subtreeSize) {
        *slot = r;
        t->right = r->left;
        r->left = t;
        FixNode(t, empty);
        FixNode(r, empty);
    } else if (l->subtreeSize > r->subtreeSize && l->left->subtreeSize >= r->subtreeSize) {
        *slot = l;
        t->left = l->right;
        l->right = t;
        FixNode(t, empty);
        FixNode(l, empty);
    } else {
        FixNode(t, empty);
    }
}

// The walk of Floor, Higher and Lower: a node whose comparison with the key
// sought satisfies `remember` is kept as the best so far and the walk goes on
// toward larger keys when `thenRight`, smaller ones otherwise; any other node
// sends it the opposite way. The last node kept is the result.
template <typename Remember>
TreeEntry* Bound(TreeEntry* root, const TreeEntry* empty, const uint8_t* key, uint32_t keyLength,
                 Remember remember, bool thenRight) {
    TreeEntry* found = nullptr;
    for (TreeEntry* t = root; t != empty;) {
        RequestChildren(t);
        bool keep = remember(CompareKeys(t->Key(), t->keyLength, key, keyLength));
        if (keep) found = t;
        t = keep == thenRight ? t->right : t->left;
    }
    return found;
}

TreeEntry* Extreme(TreeEntry* t, const TreeEntry* empty, bool leftward) {
    if (t == empty) return nullptr;
    for (TreeEntry* next = leftward ? t->left : t->right; next != empty; next = leftward ? t->left : t->right)
        t = next;
    return t;
}

// The next entry in key order (`forward`) or the previous one: the extreme of
// the subtree on that side, else the first ancestor reached from the other side.
TreeEntry* Neighbour(TreeEntry* entry, const TreeEntry* empty, bool forward) {
    TreeEntry* side = forward ? entry->right : entry->left;
    if (side != empty) return Extreme(side, empty, forward);
    TreeEntry* child = entry;
    TreeEntry* parent = entry->parent;
    while (parent != nullptr && (forward ? parent->right : parent->left) == child) {
        child = parent;
        parent = parent->parent;
    }
    return parent;
}

}  // namespace

TreeEntry* NewEntry(uint32_t keyLength, uint32_t valueLength) {
    if (keyLength + static_cast<uint64_t>(valueLength) >= kMaxEntryLength) RaiseInternalError(824);
    uint32_t total = keyLength + valueLength;
    void* memory = ::operator new(sizeof(TreeEntry) + total);
    TreeEntry* entry = new (memory) TreeEntry{};
    entry->totalLength = static_cast<uint16_t>(total);
    entry->keyLength = static_cast<uint16_t>(keyLength);
    if (total != 0) std::memset(entry->Bytes(), 0, total);
    return entry;
}

TreeEntry* NewEntry(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength) {
    TreeEntry* entry = NewEntry(keyLength, valueLength);
    if (keyLength != 0) std::memcpy(entry->Key(), key, keyLength);
    if (valueLength != 0) std::memcpy(entry->Value(), value, valueLength);
    return entry;
}

TreeEntry* CopyKey(const TreeEntry* entry) { return NewEntry(entry->Key(), entry->keyLength, nullptr, 0); }

TreeEntry* Clone(const TreeEntry* entry) {
    return NewEntry(entry->Key(), entry->keyLength, entry->Value(), entry->ValueLength());
}

void FreeEntry(TreeEntry* entry) {
    if (entry == nullptr) return;
    uint64_t offset = entry->blockOffset;
    entry->~TreeEntry();
    if (offset == 0) {
        ::operator delete(entry);
        return;
    }
    auto* block = reinterpret_cast<EntryBlock*>(reinterpret_cast<char*>(entry) - offset * 8);
    if (--block->live == 0) {
        block->~EntryBlock();
        ::operator delete(block);
    }
}

TreeEntry* NewEmptyNode() {
    TreeEntry* empty = NewEntry(0, 0);
    empty->left = empty;
    empty->right = empty;
    return empty;
}

void FreeEmptyNode(TreeEntry* empty) { FreeEntry(empty); }

int CompareKeys(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) {
    uint32_t common = aLength < bLength ? aLength : bLength;
    // Most keys differ in their first eight bytes, which one load of each
    // settles without a call.
    uint32_t compared = 0;
    if (common >= 8) {
        const uint64_t x = LoadBE64(a);
        const uint64_t y = LoadBE64(b);
        if (x != y) return x < y ? -1 : 1;
        compared = 8;
    }
    if (common > compared) {
        int c = std::memcmp(a + compared, b + compared, common - compared);
        if (c != 0) return c;
    }
    if (aLength == bLength) return 0;
    return aLength < bLength ? -1 : 1;
}

TreeEntry* Floor(TreeEntry* root, const TreeEntry* empty, const uint8_t* key, uint32_t keyLength) {
    return Bound(
        root, empty, key, keyLength, [](int c) { return c <= 0; }, true);
}

TreeEntry* Higher(TreeEntry* root, const TreeEntry* empty, const uint8_t* key, uint32_t keyLength) {
    return Bound(
        root, empty, key, keyLength, [](int c) { return c > 0; }, false);
}

TreeEntry* Lower(TreeEntry* root, const TreeEntry* empty, const uint8_t* key, uint32_t keyLength) {
    return Bound(
        root, empty, key, keyLength, [](int c) { return c < 0; }, true);
}

TreeEntry* First(TreeEntry* root, const TreeEntry* empty) { return Extreme(root, empty, true); }

TreeEntry* Last(TreeEntry* root, const TreeEntry* empty) { return Extreme(root, empty, false); }

TreeEntry* Successor(TreeEntry* entry, const TreeEntry* empty) { return Neighbour(entry, empty, true); }

TreeEntry* Predecessor(TreeEntry* entry, const TreeEntry* empty) { return Neighbour(entry, empty, false); }

void EntryTreeInsert(TreeEntry** slot, TreeEntry* x, TreeEntry* empty) {
    EntryShapeChanged();
    // The walk only reads, so an equal key leaves the tree as it was.
    PathStack<TreeEntry**> path;
    while (*slot != empty) {
        TreeEntry* t = *slot;
        RequestChildren(t);
        int c = CompareKeys(x, t);
        if (c == 0) RaiseInternalError(706);
        path.Push(slot);
        slot = c < 0 ? &t->left : &t->right;
    }
    x->left = empty;
    x->right = empty;
    *slot = x;
    FixNode(x, empty);
    for (size_t i = path.Size(); i-- > 0;) Rebalance(path[i], empty);
}

void EntryTreeRemove(TreeEntry** slot, TreeEntry* x, TreeEntry* empty) {
    EntryShapeChanged();
    if (x == empty) RaiseInternalError(780);
    PathStack<TreeEntry*> ancestors;
    while (*slot != x) {
        TreeEntry* t = *slot;
        if (t == empty) RaiseInternalError(780);
        int c = CompareKeys(x, t);
        // Keys are unique in a tree: an equal key on another object means x is
        // not in it.
        if (c == 0) RaiseInternalError(780);
        ancestors.Push(t);
        slot = c < 0 ? &t->left : &t->right;
    }

    // B is the larger subtree (the left only when strictly larger), S the other;
    // B's inner subtree is its child on S's side.
    bool bIsLeft = x->left->subtreeSize > x->right->subtreeSize;
    TreeEntry* b = bIsLeft ? x->left : x->right;
    TreeEntry* s = bIsLeft ? x->right : x->left;
    TreeEntry* replacement = b;
    if (s != empty) {
        TreeEntry** innerSlot = bIsLeft ? &b->right : &b->left;
        if (*innerSlot == empty) {
            *innerSlot = s;
        } else {
            // E, the extreme of the inner subtree toward S's side, leaves its
            // place to its only subtree (the one on B's side); every node from B
            // down to E's former parent shrinks by one.
            PathStack<TreeEntry*> shrunk;
            shrunk.Push(b);
            TreeEntry** eSlot = innerSlot;
            for (;;) {
                TreeEntry* candidate = *eSlot;
                TreeEntry** further = bIsLeft ? &candidate->right : &candidate->left;
                if (*further == empty) break;
                shrunk.Push(candidate);
                eSlot = further;
            }
            TreeEntry* e = *eSlot;
            *eSlot = bIsLeft ? e->left : e->right;
            for (size_t i = shrunk.Size(); i-- > 0;) FixNode(shrunk[i], empty);
            if (bIsLeft) {
                e->left = b;
                e->right = s;
            } else {
                e->right = b;
                e->left = s;
            }
            replacement = e;
        }
    }
    *slot = replacement;
    if (replacement != empty) FixNode(replacement, empty);
    for (size_t i = ancestors.Size(); i-- > 0;) FixNode(ancestors[i], empty);

    // x now stands alone, so that a stale walk from it cannot wander into the page.
    x->left = empty;
    x->right = empty;
    x->parent = nullptr;
    x->subtreeSize = 1;
}

void FixNode(TreeEntry* x, TreeEntry* empty) {
    x->subtreeSize = 1 + x->left->subtreeSize + x->right->subtreeSize;
    if (x->left != empty) x->left->parent = x;
    if (x->right != empty) x->right->parent = x;
    x->parent = nullptr;
}

namespace {

// The nodes of a tree breadth first, each node's children requested from
// memory when the node is reached, one level ahead of their own turn, so that
// the cache misses of a cold tree overlap instead of following one another. A
// page holds far fewer entries than the bound, which only keeps a damaged tree
// from being walked for ever.
std::vector<TreeEntry*> NodesBreadthFirst(TreeEntry* root, const TreeEntry* empty) {
    constexpr size_t kMostNodes = size_t{1} << 20;
    std::vector<TreeEntry*> nodes;
    nodes.reserve(std::min<size_t>(root->subtreeSize, kMostNodes));
    nodes.push_back(root);
    for (size_t i = 0; i < nodes.size() && nodes.size() <= kMostNodes; ++i) {
        TreeEntry* node = nodes[i];
        for (TreeEntry* child : {node->left, node->right}) {
            if (child == empty) continue;
            __builtin_prefetch(child);
            nodes.push_back(child);
        }
    }
    return nodes;
}

}  // namespace

std::vector<TreeEntry*> EntriesInKeyOrder(TreeEntry* root, const TreeEntry* empty) {
    if (root == empty || root == nullptr) return {};
    const uint32_t count = root->subtreeSize;
    std::vector<TreeEntry*> ordered(count, nullptr);
    // A node's place is the number of entries before it: the entries before
    // its subtree plus its left subtree's size. Reading that size when the node
    // is reached would wait for the left child, which was only just requested;
    // so a node without a left child is placed when it is reached, any other by
    // its left child, which knows its own size by then. A right child learns
    // where its subtree starts from the end of its parent's subtree.
    struct Visit {
        TreeEntry* node;
        TreeEntry* parentOnTheRight;  // the parent whose left child this node is
        uint32_t bound;               // start of the subtree, or its end when !fromStart
        bool fromStart;
    };
    std::vector<Visit> queue;
    queue.reserve(count);
    queue.push_back({root, nullptr, 0, true});
    uint32_t placed = 0;
    auto place = [&](TreeEntry* node, uint32_t at) {
        if (at >= count || ordered[at] != nullptr) RaiseInternalError(2423);
        ordered[at] = node;
        ++placed;
    };
    for (size_t i = 0; i < queue.size(); ++i) {
        const Visit visit = queue[i];
        TreeEntry* node = visit.node;
        const uint32_t size = node->subtreeSize;
        if (!visit.fromStart && size > visit.bound) RaiseInternalError(2423);
        const uint32_t start = visit.fromStart ? visit.bound : visit.bound - size;
        if (size == 0 || size > count - start) RaiseInternalError(2423);
        for (size_t line = 64; line < sizeof(TreeEntry) + node->totalLength; line += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(node) + line);
        if (visit.parentOnTheRight != nullptr) place(visit.parentOnTheRight, start + size);
        if (node->left == empty) {
            place(node, start);
        } else {
            __builtin_prefetch(node->left);
            queue.push_back({node->left, node, start, true});
        }
        if (node->right != empty) {
            __builtin_prefetch(node->right);
            queue.push_back({node->right, nullptr, start + size, false});
        }
        // A sound tree queues each of its nodes once: links that meet again
        // stop the walk here at the latest.
        if (queue.size() > count) RaiseInternalError(2423);
    }
    if (placed != count) RaiseInternalError(2423);
    return ordered;
}

void FreePageEntries(TreeEntry* root, TreeEntry* empty, EntryBlock* block) {
    if (root == empty || root == nullptr) return;
    if (block != nullptr && block->live == root->subtreeSize) {
        block->~EntryBlock();
        ::operator delete(block);
        return;
    }
    FreeEntryTree(root, empty);
}

void FreeEntryTree(TreeEntry* root, TreeEntry* empty) {
    if (root == empty || root == nullptr) return;
    // The trees freed are mostly of pages that have not been used for long.
    for (TreeEntry* node : NodesBreadthFirst(root, empty)) FreeEntry(node);
}

}  // namespace pwk
