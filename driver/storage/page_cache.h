// The page cache: every page of the record tree that the engine touches, as a
// CachedPage owned by its PwkFile.
//
// Page numbers are signed: n >= 0 names the block at byte 512 + 256 n, whose
// length follows from the region holding n; a negative number is a temporary
// page number of a page that exists only in memory until a commit gives it a
// block.
//
// Each PwkFile keeps a page table (chains of pages hashed by page number, see
// PageTable), a clean list and a dirty list (circular and doubly linked, the
// head the least recently used), a use clock and the shadow map (home position
// -> shadow position) through which pages of a pending commit of another
// process are read.
//
// Trim, at the start of every FetchPage, repeated while it removes a page:
// nothing while fewer than 20 pages are clean; from 100 clean pages on the
// least recently used one goes whatever its age; in between it goes only while
// it has been idle for at least 4 x (its age / clean count). The 19 most
// recently fetched clean pages therefore always survive a fetch: the engine
// relies on this when it keeps a page, or entries of it, while it fetches
// others (one page per tree level, a parent while its child changes). Dirty
// pages are never evicted.
//
// Errors raised: 1477 and 1602 (a block that does not fit its region or does
// not decode to its unencoded length, raised by DecodePage), 1735 (a page
// number in no region), 2413 (a negative page number that is neither cached
// nor the root of a new tree), 2419 (a level byte above 127), 2422 (a block
// whose entries are not in ascending key order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace pwk {

class PwkFile;
struct TreeEntry;
struct TreeCursor;

struct EntryBlock;

struct CachedPage {
    TreeEntry* entries = nullptr;  // null until read; the empty node when empty
    PwkFile* owner = nullptr;
    int32_t pageNumber = 0;
    std::vector<uint8_t> image;  // the encoded block between the commit phases
    // While the page is clean as decoded: the block that holds exactly its
    // entries, so that they are freed at once (null otherwise).
    EntryBlock* pristineBlock = nullptr;
    CachedPage* tableNext = nullptr;
    CachedPage* listNext = nullptr;
    CachedPage* listPrevious = nullptr;
    uint32_t lastUse = 0;
    uint32_t loadedAt = 0;
    uint32_t sizeEstimate = 13;
    bool dirty = false;
    int8_t level = 0;
    TreeCursor* cursors = nullptr;
};

struct ShadowMapping {
    uint32_t home;
    uint32_t shadow;
};

constexpr uint32_t kTrimFloor = 20;
constexpr uint32_t kTrimCeiling = 100;

// Pages that left the cache clean, kept decoded so that fetching one again
// reads and decodes nothing. The trim rule above governs the cache; this store
// only remembers what the cache let go (least recently retained first out,
// within a memory budget), so it changes what a fetch costs, never which pages
// are cached.
//
// A retained page equals its block on disk in the state that validCounter
// names (the header's change counter on disk). Entries come from the trim, from
// pages that a commit has just written home, and from the clean pages of a
// header reload that follows this process's own commit; they are valid while
// the disk's change counter stays at validCounter. A commit moves that counter
// by two, every repair by one: a reload that finds exactly the value our own
// commit left knows that no other process changed the file in between. Every
// other reload, every rollback and every failed or interrupted commit forgets
// the store. Nothing is retained while pages are read through a shadow map.
// A page number is either in the cache or here, never in both: a fetch takes
// its page out of the store, and a page is only ever renumbered once fetched.
//
// The store's recency order is a list through its records (oldest at the
// head): retaining, taking back and evicting a page each cost O(1).
struct RetainedPage {
    TreeEntry* entries = nullptr;
    EntryBlock* pristineBlock = nullptr;
    int32_t pageNumber = 0;
    int8_t level = 0;
    uint32_t sizeEstimate = 0;
    size_t bytes = 0;  // memory held: the entries with their allocations, and this record
    RetainedPage* older = nullptr;
    RetainedPage* newer = nullptr;
};

// The budgets of the store, in bytes of memory actually held (see
// RetainedBytes): each file has its own, 16 MiB unless a program or pwk
// chooses another, and all files of the process together stay within the
// process budget, 64 MiB unless chosen otherwise (a file that would go beyond
// it gives up its own oldest pages). A budget of 0 retains nothing.
constexpr size_t kDefaultStoreBudget = size_t{16} << 20;
constexpr size_t kDefaultProcessStoreBudget = size_t{64} << 20;

struct RetainedPages {
    // The records live in the map's nodes, which never move while in it.
    std::unordered_map<int32_t, RetainedPage> pages;
    RetainedPage* oldest = nullptr;
    RetainedPage* newest = nullptr;
    size_t bytes = 0;
    size_t budget = kDefaultStoreBudget;
    bool valid = false;  // validCounter names the state the store belongs to
    uint32_t validCounter = 0;
    bool commitUnderWay = false;  // entries added since the commit began are tentative
};

// The page table: singly linked chains (through tableNext) of the cached pages,
// a page in the chain its page number hashes to, new pages at the head. The
// number of chains is a power of two, at least kMinimumPageChains: it doubles
// when the pages outnumber the chains and halves when they fall below a
// quarter of them, so a chain holds about one page however many pages the
// cache holds (a file joined to a transaction keeps every changed page until
// the commit). Resizing keeps the order of the pages within each chain.
//
// Two pages may share a number for a while (a freed page and the page moved
// into its block, until the freed one is destroyed): a lookup finds the one
// chained last, and removal goes by identity.
constexpr uint32_t kMinimumPageChainBits = 7;
constexpr uint32_t kMinimumPageChains = 1u << kMinimumPageChainBits;

struct PageTable {
    std::vector<CachedPage*> chains = std::vector<CachedPage*>(kMinimumPageChains);
    uint32_t indexShift = 32 - kMinimumPageChainBits;  // 32 - log2(chains.size())
    uint32_t pageCount = 0;
};

struct PageCache {
    PageTable table;
    CachedPage* cleanHead = nullptr;
    uint32_t cleanCount = 0;
    CachedPage* dirtyHead = nullptr;  // the count is the PwkFile's dirtyCount
    uint32_t useClock = 0;
    // The newest mapping of a home position wins, as in a list searched newest first.
    std::unordered_map<uint32_t, uint32_t> shadowMap;
    RetainedPages retained;
};

// The page, read and decoded when it is not cached.
CachedPage* FetchPage(PwkFile& file, int32_t pageNumber);
// A new dirty page with the next temporary page number and no entries.
CachedPage* NewPage(PwkFile& file, int level);
void MarkDirty(CachedPage* page);
void Renumber(CachedPage* page, int32_t newNumber);
// Detaches the page's cursors (they keep key copies), frees its entries and
// removes it from the cache.
void Destroy(CachedPage* page);
// Destroys every clean page, then every dirty page, and empties the shadow map
// and the store of retained pages.
void DiscardAll(PwkFile& file);
// The same after a header reload that found the state this process's own
// commit left: the clean pages go to the store of retained pages, which is
// kept, instead of being freed.
void DiscardAllAfterOwnCommit(PwkFile& file);
// Destroys a clean page that equals its block on disk, keeping its entries in
// the store of retained pages when it may.
void Retire(CachedPage* page);
// Empties the store of retained pages; it is valid for the given on-disk change
// counter from now on (or for none).
void ForgetRetained(PwkFile& file);
void RetainedValidFor(PwkFile& file, uint32_t changeCounter);
// The memory that a page's entries hold: for a page as decoded, the one
// allocation that holds them all; for a page whose entries were changed, a
// bound from its size estimate (each entry with its bytes, allocated on its
// own). Room that freed entries leave in a block that still holds live ones is
// not counted.
size_t RetainedBytes(const TreeEntry* entries, const TreeEntry* empty, const EntryBlock* pristineBlock,
                     uint32_t sizeEstimate);
// The file's store budget; a smaller one gives up the oldest pages at once.
void SetStoreBudget(PwkFile& file, size_t bytes);
// The process budget of all stores together, and what they hold now. A
// smaller budget takes effect as pages are next retained.
size_t ProcessStoreBudget();
void SetProcessStoreBudget(size_t bytes);
size_t ProcessStoreBytes();
void AddMapping(PwkFile& file, uint32_t home, uint32_t shadow);
uint32_t MapPosition(const PwkFile& file, uint32_t position);
// The cached page with this number, or null; reads nothing and changes no list.
CachedPage* FindCachedPage(const PwkFile& file, int32_t pageNumber);
// The dirty pages in list order (head first).
std::vector<CachedPage*> DirtyPages(const PwkFile& file);

}  // namespace pwk
