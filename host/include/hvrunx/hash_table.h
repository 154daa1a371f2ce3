// The host's hash table. Elements are allocated by a factory that the table's
// owner installs, so an owner can extend HashElement with fields of its own
// (the element struct begins with HashElement). The class is an inline wrapper
// over the hash services of services.h.
#pragma once

#include "services.h"

#define HASH_KEY_MAX 16

struct HashElement {
    struct HashElement* next;   // the table's chain; the table's own
    uint8_t key[HASH_KEY_MAX];  // the element's key; the table's own
};

#ifdef __cplusplus
class HashTable {
public:
    explicit HashTable(int32_t keyLength) : table_(Hol$HashCreate(keyLength)) {}
    ~HashTable() { Hol$HashDestroy(table_); }
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;

    void SetFactory(HashElementCreate create, HashElementDestroy destroy) {
        Hol$HashSetFactory(table_, create, destroy);
    }
    // A new element for the key (replacing none: an existing one is returned).
    HashElement* HAdd(const void* key) { return Hol$HashAdd(table_, key); }
    HashElement* HFind(const void* key) { return Hol$HashFind(table_, key); }
    // Removes and destroys the element of the key; 1 when one was removed.
    int32_t HDelete(const void* key) { return Hol$HashDelete(table_, key); }

private:
    void* table_;
};
#endif
