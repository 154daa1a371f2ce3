// The page cache: page table, clean and dirty lists, the trim rule and the
// reading of blocks.
//
// Invariants: every cached page is in exactly one chain of the page table (the
// one its number hashes to), the table's page count is the number of cached
// pages, and every page is on exactly one list, the clean list when !dirty and
// the dirty list when dirty; cleanCount and the file's dirtyCount are the
// lengths of the lists. A page whose entries are null has not been read yet.
#include "storage/page_cache.h"

#include <new>

#include "storage/allocation.h"
#include "storage/internal_error.h"
#include "storage/page_format.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "storage/tree_entry.h"

namespace pwk {
namespace {

// Multiplicative hashing: the top bits of the number times 2^32 / phi. Doubling
// the table splits chain i into chains 2i and 2i + 1, halving it merges them
// back, so a resize walks each chain once and keeps its order.
uint32_t ChainIndex(const PageTable& table, int32_t pageNumber) {
    return (static_cast<uint32_t>(pageNumber) * 0x9E3779B9u) >> table.indexShift;
}

// Rebuilds the chains for 2^(32 - indexShift) chains, each chain appended in
// order to the chain it now hashes to. Resizing only keeps chains short: when
// memory for it is lacking the table stays as it is, so that neither chaining
// a page nor destroying one (on the way out of a failed operation) can fail.
void Rehash(PageTable& table, uint32_t indexShift) {
    std::vector<CachedPage*> chains;
    std::vector<CachedPage**> tails;
    try {
        chains.resize(size_t{1} << (32 - indexShift), nullptr);
        tails.resize(chains.size());
    } catch (const std::bad_alloc&) {
        return;
    }
    chains.swap(table.chains);
    table.indexShift = indexShift;
    for (size_t i = 0; i < tails.size(); ++i) tails[i] = &table.chains[i];
    for (CachedPage* page : chains) {
        while (page != nullptr) {
            CachedPage* next = page->tableNext;
            CachedPage**& tail = tails[ChainIndex(table, page->pageNumber)];
            *tail = page;
            tail = &page->tableNext;
            page->tableNext = nullptr;
            page = next;
        }
    }
}

void Chain(PageCache& cache, CachedPage* page) {
    PageTable& table = cache.table;
    CachedPage*& head = table.chains[ChainIndex(table, page->pageNumber)];
    page->tableNext = head;
    head = page;
    if (++table.pageCount > table.chains.size()) Rehash(table, table.indexShift - 1);
}

void Unchain(PageCache& cache, CachedPage* page) {
    PageTable& table = cache.table;
    for (CachedPage** link = &table.chains[ChainIndex(table, page->pageNumber)]; *link != nullptr;
         link = &(*link)->tableNext) {
        if (*link == page) {
            *link = page->tableNext;
            page->tableNext = nullptr;
            --table.pageCount;
            if (table.chains.size() > kMinimumPageChains && table.pageCount < table.chains.size() / 4) {
                Rehash(table, table.indexShift + 1);
            }
            return;
        }
    }
}

void ListAppend(CachedPage*& head, CachedPage* page) {
    if (head == nullptr) {
        head = page;
        page->listNext = page;
        page->listPrevious = page;
        return;
    }
    CachedPage* tail = head->listPrevious;
    tail->listNext = page;
    page->listPrevious = tail;
    page->listNext = head;
    head->listPrevious = page;
}

void ListRemove(CachedPage*& head, CachedPage* page) {
    if (page->listNext == page) {
        head = nullptr;
    } else {
        page->listPrevious->listNext = page->listNext;
        page->listNext->listPrevious = page->listPrevious;
        if (head == page) head = page->listNext;
    }
    page->listNext = nullptr;
    page->listPrevious = nullptr;
}

// A fetched clean page becomes the most recently used.
void TouchClean(PageCache& cache, CachedPage* page) {
    ListRemove(cache.cleanHead, page);
    ListAppend(cache.cleanHead, page);
    ++cache.useClock;
    page->lastUse = cache.useClock;
}

// The retained bytes of every file of the process, and their budget.
// Single-threaded as the host calls the driver.
size_t processRetained = 0;
size_t processBudget = kDefaultProcessStoreBudget;

// What a general-purpose allocator adds to each allocation (its header and
// rounding), about; and what a record of the store costs beside its page
// (the map's node with its links, and its bucket).
constexpr size_t kAllocationOverhead = 16;
constexpr size_t kRetainedRecordBytes =
    sizeof(std::pair<const int32_t, RetainedPage>) + 2 * sizeof(void*) + kAllocationOverhead;

void LinkNewest(RetainedPages& retained, RetainedPage* page) {
    page->older = retained.newest;
    page->newer = nullptr;
    if (retained.newest != nullptr) {
        retained.newest->newer = page;
    } else {
        retained.oldest = page;
    }
    retained.newest = page;
}

// Takes a record out of the recency list and out of the store's counts.
void Unlink(RetainedPages& retained, RetainedPage* page) {
    (page->older != nullptr ? page->older->newer : retained.oldest) = page->newer;
    (page->newer != nullptr ? page->newer->older : retained.newest) = page->older;
    retained.bytes -= page->bytes;
    processRetained -= page->bytes;
}

void FreeRetained(PwkFile& file, RetainedPage* page) {
    RetainedPages& retained = file.cache.retained;
    Unlink(retained, page);
    FreePageEntries(page->entries, file.emptyNode, page->pristineBlock);
    retained.pages.erase(page->pageNumber);
}

// Evicts the least recently retained pages while the file is over its budget,
// or the process over its own and the file still holds any.
void KeepWithinBudgets(PwkFile& file) {
    RetainedPages& retained = file.cache.retained;
    while (retained.oldest != nullptr &&
           (retained.bytes > retained.budget || processRetained > processBudget)) {
        FreeRetained(file, retained.oldest);
    }
}

// Moves the entries of a page that equals its block on disk into the store,
// when the store may take them. A page larger than a budget is not kept (it
// would push out everything else first).
void Retain(PwkFile& file, CachedPage* page) {
    RetainedPages& retained = file.cache.retained;
    if (!retained.valid || page->pageNumber < 0 || page->entries == nullptr ||
        page->entries == file.emptyNode || !file.cache.shadowMap.empty()) {
        return;
    }
    const size_t bytes =
        RetainedBytes(page->entries, file.emptyNode, page->pristineBlock, page->sizeEstimate) +
        kRetainedRecordBytes;
    if (bytes > retained.budget || bytes > processBudget) return;
    auto existing = retained.pages.find(page->pageNumber);
    if (existing != retained.pages.end()) FreeRetained(file, &existing->second);
    RetainedPage& kept = retained.pages[page->pageNumber];
    kept = RetainedPage{page->entries, page->pristineBlock, page->pageNumber,
                        page->level,   page->sizeEstimate,  bytes};
    LinkNewest(retained, &kept);
    retained.bytes += bytes;
    processRetained += bytes;
    page->entries = nullptr;
    page->pristineBlock = nullptr;
    KeepWithinBudgets(file);
}

// Gives a page that is not cached the entries the store kept for its number.
bool TakeRetained(PwkFile& file, CachedPage* page) {
    RetainedPages& retained = file.cache.retained;
    if (retained.pages.empty()) return false;
    auto at = retained.pages.find(page->pageNumber);
    if (at == retained.pages.end()) return false;
    RetainedPage& kept = at->second;
    page->entries = kept.entries;
    page->pristineBlock = kept.pristineBlock;
    page->level = kept.level;
    page->sizeEstimate = kept.sizeEstimate;
    Unlink(retained, &kept);
    retained.pages.erase(at);
    return true;
}

void Trim(PwkFile& file) {
    PageCache& cache = file.cache;
    for (;;) {
        if (cache.cleanCount < kTrimFloor) return;
        CachedPage* oldest = cache.cleanHead;
        if (cache.cleanCount < kTrimCeiling) {
            uint32_t idle = cache.useClock - oldest->lastUse;
            uint32_t age = cache.useClock - oldest->loadedAt;
            if (static_cast<int32_t>(idle) < static_cast<int32_t>(4 * (age / cache.cleanCount))) return;
        }
        Retire(oldest);
    }
}

CachedPage* CreatePage(PwkFile& file, int32_t pageNumber) {
    CachedPage* page = new CachedPage;
    page->owner = &file;
    page->pageNumber = pageNumber;
    page->loadedAt = file.cache.useClock;
    Chain(file.cache, page);
    return page;
}

// Reads the block of page n >= 0 (through the shadow map) and decodes it.
void ReadPage(PwkFile& file, CachedPage* page) {
    int sizeClass = ClassOf(file, page->pageNumber);
    uint32_t length = static_cast<uint32_t>(sizeClass) * 256;
    std::vector<uint8_t> block(length);
    uint32_t home = kHeaderLength + 256u * static_cast<uint32_t>(page->pageNumber);
    file.osFile->ReadExactAt(MapPosition(file, home), block.data(), length);
    DecodedPage decoded = DecodePage(block.data(), length, file.emptyNode);
    // Levels strictly decrease on the way down a tree; a level byte that does
    // not fit the page's level field cannot belong to a sound page.
    if (decoded.level > 127) {
        FreeEntryTree(decoded.entries, file.emptyNode);
        RaiseInternalError(2419);
    }
    // The entry tree is a search tree only when the block holds its entries in
    // ascending key order; searches and walks over a damaged order could
    // return to entries they passed and never end.
    if (!decoded.ordered) {
        FreeEntryTree(decoded.entries, file.emptyNode);
        RaiseInternalError(2422);
    }
    page->entries = decoded.entries;
    page->pristineBlock = BlockOf(decoded.entries == file.emptyNode ? nullptr : decoded.entries);
    page->level = static_cast<int8_t>(decoded.level);
    page->sizeEstimate = decoded.sizeEstimate;
}

// The root of a record tree that does not exist yet: only the empty-key entry.
void CreateRootLeaf(PwkFile& file, CachedPage* page) {
    if (file.readMode) RaiseInternalError(1194);
    page->entries = file.emptyNode;
    page->level = 0;
    TreeEntry* emptyKey = NewEntry(0, 0);
    EntryTreeInsert(&page->entries, emptyKey, file.emptyNode);
    MarkDirty(page);
    page->sizeEstimate += EntryCost(emptyKey, 0);
}

}  // namespace

CachedPage* FindCachedPage(const PwkFile& file, int32_t pageNumber) {
    const PageTable& table = file.cache.table;
    for (CachedPage* page = table.chains[ChainIndex(table, pageNumber)]; page != nullptr;
         page = page->tableNext) {
        if (page->pageNumber == pageNumber) return page;
    }
    return nullptr;
}

CachedPage* FetchPage(PwkFile& file, int32_t pageNumber) {
    Trim(file);
    PageCache& cache = file.cache;
    CachedPage* page = FindCachedPage(file, pageNumber);
    if (page == nullptr) {
        // A temporary number names a page that exists only in the cache, except
        // the root of a tree that is being created.
        if (pageNumber < 0 && pageNumber != file.header.rootPage) RaiseInternalError(2413);
        page = CreatePage(file, pageNumber);
        ListAppend(cache.cleanHead, page);
        ++cache.cleanCount;
        ++cache.useClock;
        page->lastUse = cache.useClock;
    }
    if (page->entries == nullptr) {
        try {
            if (pageNumber < 0) {
                CreateRootLeaf(file, page);
            } else if (!TakeRetained(file, page)) {
                ReadPage(file, page);
            }
        } catch (const InternalError&) {
            Destroy(page);
            throw;
        }
    }
    if (!page->dirty) TouchClean(cache, page);
    return page;
}

CachedPage* NewPage(PwkFile& file, int level) {
    --file.lastTemporaryPage;
    CachedPage* page = CreatePage(file, file.lastTemporaryPage);
    page->entries = file.emptyNode;
    page->level = static_cast<int8_t>(level);
    page->dirty = true;
    ListAppend(file.cache.dirtyHead, page);
    ++file.dirtyCount;
    file.changed = true;
    return page;
}

void MarkDirty(CachedPage* page) {
    if (page->dirty) return;
    PwkFile& file = *page->owner;
    file.changed = true;
    ListRemove(file.cache.cleanHead, page);
    --file.cache.cleanCount;
    ListAppend(file.cache.dirtyHead, page);
    ++file.dirtyCount;
    page->dirty = true;
    page->pristineBlock = nullptr;
}

void Renumber(CachedPage* page, int32_t newNumber) {
    PageCache& cache = page->owner->cache;
    Unchain(cache, page);
    page->pageNumber = newNumber;
    Chain(cache, page);
}

void Destroy(CachedPage* page) {
    PwkFile& file = *page->owner;
    if (file.lastNeighbourPage == page) {
        file.lastNeighbour = nullptr;
        file.lastNeighbourPage = nullptr;
    }
    DetachCursors(page);
    if (page->entries != nullptr) FreePageEntries(page->entries, file.emptyNode, page->pristineBlock);
    Unchain(file.cache, page);
    if (page->dirty) {
        ListRemove(file.cache.dirtyHead, page);
        --file.dirtyCount;
    } else {
        ListRemove(file.cache.cleanHead, page);
        --file.cache.cleanCount;
    }
    delete page;
}

void Retire(CachedPage* page) {
    DetachCursors(page);
    Retain(*page->owner, page);
    Destroy(page);
}

void DiscardAll(PwkFile& file) {
    while (file.cache.cleanHead != nullptr) Destroy(file.cache.cleanHead);
    while (file.cache.dirtyHead != nullptr) Destroy(file.cache.dirtyHead);
    file.cache.shadowMap.clear();
    ForgetRetained(file);
}

void DiscardAllAfterOwnCommit(PwkFile& file) {
    // A commit leaves nothing dirty; a dirty page here would be a change the
    // store cannot account for.
    if (file.cache.dirtyHead != nullptr || !file.cache.shadowMap.empty()) {
        DiscardAll(file);
        return;
    }
    while (file.cache.cleanHead != nullptr) Retire(file.cache.cleanHead);
}

void ForgetRetained(PwkFile& file) {
    RetainedPages& retained = file.cache.retained;
    for (auto& [number, page] : retained.pages)
        FreePageEntries(page.entries, file.emptyNode, page.pristineBlock);
    retained.pages.clear();
    retained.oldest = nullptr;
    retained.newest = nullptr;
    processRetained -= retained.bytes;
    retained.bytes = 0;
    retained.valid = false;
    retained.commitUnderWay = false;
}

size_t RetainedBytes(const TreeEntry* entries, const TreeEntry* empty, const EntryBlock* pristineBlock,
                     uint32_t sizeEstimate) {
    if (entries == nullptr || entries == empty) return 0;
    // A page as decoded: one allocation of a known size, which holds them all.
    if (pristineBlock != nullptr && pristineBlock->live == entries->subtreeSize) {
        return pristineBlock->bytes + kAllocationOverhead;
    }
    // Otherwise bounded without a walk (which would touch every entry of every
    // page a commit writes home): the size estimate is at least 13 + the sum of
    // (total length + 5), and each entry takes its record and its bytes rounded
    // up to 8, in an allocation of its own at the most.
    const size_t count = entries->subtreeSize;
    const size_t fixed = kPageHeaderLength + 5 * count;
    const size_t lengths = sizeEstimate > fixed ? sizeEstimate - fixed : 0;
    return lengths + count * (sizeof(TreeEntry) + 7 + kAllocationOverhead);
}

void SetStoreBudget(PwkFile& file, size_t bytes) {
    file.cache.retained.budget = bytes;
    KeepWithinBudgets(file);
}

size_t ProcessStoreBudget() { return processBudget; }

void SetProcessStoreBudget(size_t bytes) { processBudget = bytes; }

size_t ProcessStoreBytes() { return processRetained; }

void RetainedValidFor(PwkFile& file, uint32_t changeCounter) {
    file.cache.retained.valid = true;
    file.cache.retained.validCounter = changeCounter;
}

void AddMapping(PwkFile& file, uint32_t home, uint32_t shadow) { file.cache.shadowMap[home] = shadow; }

uint32_t MapPosition(const PwkFile& file, uint32_t position) {
    if (file.cache.shadowMap.empty()) return position;
    auto found = file.cache.shadowMap.find(position);
    return found == file.cache.shadowMap.end() ? position : found->second;
}

std::vector<CachedPage*> DirtyPages(const PwkFile& file) {
    std::vector<CachedPage*> pages;
    pages.reserve(file.dirtyCount);
    CachedPage* head = file.cache.dirtyHead;
    if (head == nullptr) return pages;
    CachedPage* page = head;
    do {
        pages.push_back(page);
        page = page->listNext;
    } while (page != head);
    return pages;
}

}  // namespace pwk
