// The host's hash table: chains of HashElement, keyed by a fixed number of
// bytes (1 to HASH_KEY_MAX). Elements come from the factory the owner
// installs (or plain HashElements without one); the table links them through
// HashElement::next and destroys them through the same factory, also when the
// table itself is destroyed.
#include "hvrunx/hash_table.h"

#include <cstring>
#include <vector>

#include "host_process.h"

using namespace hvrunx;

namespace {

// Zeroed memory, so a plain element starts with a null link and whatever it holds beyond the key
// at zero.
HashElement* CreatePlain() { return static_cast<HashElement*>(std::calloc(1, sizeof(HashElement))); }
void DestroyPlain(HashElement* element) { std::free(element); }

// Invariant: an element hangs in the chain that its key hashes to under the current bucket count,
// and no two elements of a table share a key.
struct Table {
    size_t keyLength;
    HashElementCreate create = CreatePlain;
    HashElementDestroy destroy = DestroyPlain;
    std::vector<HashElement*> buckets = std::vector<HashElement*>(64, nullptr);
    size_t count = 0;

    // The bucket count is a parameter because Grow places elements for the new size while the old
    // array is still in use.
    size_t Bucket(const void* key, size_t bucketCount) const {
        // FNV-1a over the key bytes.
        uint64_t hash = 1469598103934665603ull;
        const auto* bytes = static_cast<const uint8_t*>(key);
        for (size_t i = 0; i < keyLength; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
        return static_cast<size_t>(hash % bucketCount);
    }

    // Returns the address of the link that points at the matching element, or of the null link
    // ending the chain when none matches. That link is a bucket head or some element's next, so
    // callers insert and unlink through it without treating the head specially. It holds only
    // until the chains change.
    HashElement** Slot(const void* key) {
        HashElement** slot = &buckets[Bucket(key, buckets.size())];
        while (*slot != nullptr && std::memcmp((*slot)->key, key, keyLength) != 0) slot = &(*slot)->next;
        return slot;
    }

    // Relinks the existing elements instead of copying them, so pointers handed out by add and
    // find stay good. The order within a chain may change.
    void Grow() {
        std::vector<HashElement*> grown(buckets.size() * 2, nullptr);
        for (HashElement* chain : buckets) {
            while (chain != nullptr) {
                // Saved first, since linking the element into its new chain overwrites next.
                HashElement* next = chain->next;
                HashElement*& head = grown[Bucket(chain->key, grown.size())];
                chain->next = head;
                head = chain;
                chain = next;
            }
        }
        buckets.swap(grown);
    }
};

Table* TableOf(void* table) { return static_cast<Table*>(table); }

}  // namespace

// Null for a key length outside 1..HASH_KEY_MAX.
extern "C" HVRUNX_API void* Hol$HashCreate(int32_t keyLength) {
    return Guarded(static_cast<void*>(nullptr), [&]() -> void* {
        if (keyLength < 1 || keyLength > HASH_KEY_MAX) return nullptr;
        return new Table{static_cast<size_t>(keyLength)};
    });
}

extern "C" HVRUNX_API void Hol$HashDestroy(void* table) {
    Guarded([&] {
        Table* owner = TableOf(table);
        if (owner == nullptr) return;
        for (HashElement* chain : owner->buckets) {
            while (chain != nullptr) {
                // Read before the destroy call, which may free the element that holds the link.
                HashElement* next = chain->next;
                owner->destroy(chain);
                chain = next;
            }
        }
        delete owner;
    });
}

// Both functions or neither: a table never mixes a factory's create with
// another's destroy.
extern "C" HVRUNX_API void Hol$HashSetFactory(void* table, HashElementCreate create,
                                              HashElementDestroy destroy) {
    Guarded([&] {
        Table* owner = TableOf(table);
        if (owner == nullptr) return;
        if (create != nullptr && destroy != nullptr) {
            // The pair belongs to the table, not to each element: whichever destroy is installed
            // at removal gets the element, so install a factory while the table is empty.
            owner->create = create;
            owner->destroy = destroy;
        } else {
            owner->create = CreatePlain;
            owner->destroy = DestroyPlain;
        }
    });
}

extern "C" HVRUNX_API HashElement* Hol$HashAdd(void* table, const void* key) {
    return Guarded(static_cast<HashElement*>(nullptr), [&]() -> HashElement* {
        Table* owner = TableOf(table);
        if (owner == nullptr || key == nullptr) return nullptr;
        HashElement** slot = owner->Slot(key);
        // A key already present gives back its existing element, untouched; the factory is not
        // called.
        if (*slot != nullptr) return *slot;
        HashElement* element = owner->create();
        if (element == nullptr) return nullptr;
        // Clears the whole key array, as a factory's element may arrive with old bytes; those past
        // the key length stay zero.
        std::memset(element->key, 0, sizeof element->key);
        std::memcpy(element->key, key, owner->keyLength);
        element->next = nullptr;
        *slot = element;
        // Grows past an average of two elements per bucket: with 64 buckets the 129th element
        // doubles them to 128, the 257th to 256.
        if (++owner->count > owner->buckets.size() * 2) owner->Grow();
        return element;
    });
}

extern "C" HVRUNX_API HashElement* Hol$HashFind(void* table, const void* key) {
    return Guarded(static_cast<HashElement*>(nullptr), [&]() -> HashElement* {
        Table* owner = TableOf(table);
        if (owner == nullptr || key == nullptr) return nullptr;
        return *owner->Slot(key);
    });
}

extern "C" HVRUNX_API int32_t Hol$HashDelete(void* table, const void* key) {
    return Guarded(0, [&] {
        Table* owner = TableOf(table);
        if (owner == nullptr || key == nullptr) return 0;
        HashElement** slot = owner->Slot(key);
        HashElement* element = *slot;
        if (element == nullptr) return 0;
        *slot = element->next;
        --owner->count;
        // Destroyed last, after its next has been taken over by the slot. The key is not read
        // after the lookup, so a caller may pass the element's own key.
        owner->destroy(element);
        return 1;
    });
}
