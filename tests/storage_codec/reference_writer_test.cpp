// The reference writer's files obey the header and region invariants, and the
// engine's page decoder reads back exactly the tree the writer was given.
#include "reference/reference_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "codec_support.h"
#include "storage/coding.h"
#include "storage/page_format.h"

namespace pwk::test {
namespace {

using reference::BuildFile;
using reference::Damage;
using reference::Entry;
using reference::FileImage;
using reference::Options;
using reference::PendingCommit;

// Keys are five bytes, 0x10 followed by i * 3 in big-endian, so byte order agrees with numeric
// order and the list is already sorted and free of duplicates, as BuildFile demands. Entry 1 has
// the key 10 00 00 00 03.
std::vector<Entry> NumberedEntries(uint32_t n, size_t valueLength) {
    std::vector<Entry> entries;
    for (uint32_t i = 1; i <= n; ++i) {
        // Each value repeats one byte, the low byte of i, but every seventh entry is all zeros, so
        // runs of both kinds reach the encoder.
        Entry e{Bytes(5), Bytes(valueLength, static_cast<uint8_t>(i % 7 == 0 ? 0 : i))};
        e.key[0] = 0x10;
        StoreBE32(&e.key[1], i * 3);
        entries.push_back(e);
    }
    return entries;
}

// Reads a file image through a header (at offset 0 or a shadow copy) and an
// optional shadow map, decoding pages with the engine's decoder.
class ImageReader {
public:
    // The reader keeps a reference to the file and a bare pointer to the header, so both must
    // outlive it; only the shadow map is its own.
    ImageReader(const Bytes& file, const uint8_t* header, std::map<uint32_t, uint32_t> shadowMap = {})
        : file_(file), header_(header), map_(std::move(shadowMap)) {}
    // Searches the header's two tables, starts at 0x20 and ends at 0x110, for the half-open range
    // holding n. The result is also the block length in 256-byte units; 0 means that no region
    // holds the page.
    uint32_t ClassOf(int32_t n) const {
        for (int s = 1; s < 60; ++s) {
            int32_t start = static_cast<int32_t>(LoadLE32(header_ + 0x20 + 4 * s));
            int32_t end = static_cast<int32_t>(LoadLE32(header_ + 0x110 + 4 * s));
            if (start <= n && n < end) return static_cast<uint32_t>(s);
        }
        return 0;
    }
    // The entries of page n in key order with their child pages; the level.
    int Read(int32_t n, std::vector<std::pair<Bytes, int32_t>>* entries,
             std::vector<Bytes>* values = nullptr) {
        // Page numbers count 256-byte units after the 512-byte header, so page 3 has its home at
        // 1280. A shadow map entry for that home offset redirects the read to the copy.
        uint32_t c = ClassOf(n);
        uint32_t home = 512 + 256 * static_cast<uint32_t>(n);
        auto mapped = map_.find(home);
        uint32_t at = mapped == map_.end() ? home : mapped->second;
        // Checked before any byte of the block is touched. On failure the output vectors stay as
        // they were, so WalkPage sees no entries and goes no deeper.
        if (c == 0 || at + 256 * c > file_.size()) {
            ADD_FAILURE() << "page " << n << " in no region or past the end";
            return -1;
        }
        // A block stores its home offset in its first four bytes, and a shadow copy still carries
        // the home offset, not its own position.
        EXPECT_EQ(LoadLE32(&file_[at]), home);
        DecodedPage page = DecodePage(&file_[at], 256 * c, empty_.node);
        ForEachEntry(page.entries, empty_.node, [&](const TreeEntry* e) {
            entries->push_back({KeyOf(e), e->childPage});
            if (values != nullptr) values->push_back(ValueOf(e));
        });
        // Keys and values have been copied into the caller's vectors by now, so the decoded tree
        // can go.
        FreeEntryTree(page.entries, empty_.node);
        return page.level;
    }
    // Walks the whole tree: leaves' entries in order; checks each separator
    // against its child's first key.
    std::vector<Entry> Walk() {
        std::vector<Entry> out;
        // The root has no parent entry, hence no separator to compare.
        WalkPage(static_cast<int32_t>(LoadLE32(header_ + 0x1c)), nullptr, &out);
        return out;
    }
    // Adds up over all calls to Walk and is never reset, so a count for one walk needs a fresh
    // reader.
    int separatorMismatches = 0;

private:
    void WalkPage(int32_t n, const Bytes* separator, std::vector<Entry>* out) {
        std::vector<std::pair<Bytes, int32_t>> entries;
        std::vector<Bytes> values;
        int level = Read(n, &entries, &values);
        // A child with no entries counts as a mismatch too, which also guards the call to front().
        if (separator != nullptr && (entries.empty() || entries.front().first != *separator))
            ++separatorMismatches;
        for (size_t i = 0; i < entries.size(); ++i) {
            // Level 0 marks a leaf. Descending into children in entry order makes the collected
            // leaf entries come out in key order.
            if (level == 0) {
                out->push_back(Entry{entries[i].first, values[i]});
            } else {
                WalkPage(entries[i].second, &entries[i].first, out);
            }
        }
    }

    const Bytes& file_;
    const uint8_t* header_;
    std::map<uint32_t, uint32_t> map_;
    EmptyNode empty_;
};

// Applies a change to default options and returns the result, so a table row can state its options
// inline.
template <typename F>
Options With(F&& set) {
    Options o;
    set(o);
    return o;
}

// The tree read back starts with an entry of empty key and empty value that the caller never
// supplied. The empty key sorts before all others, so it belongs at the front.
std::vector<Entry> WithEmptyKey(std::vector<Entry> entries) {
    entries.insert(entries.begin(), Entry{});
    return entries;
}

bool SameEntries(const std::vector<Entry>& a, const std::vector<Entry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].key != b[i].key || a[i].value != b[i].value) return false;
    }
    return true;
}

// Header fields and the region table as every committed file must have them.
void CheckHeader(const Bytes& file, const FileImage& image) {
    // The end table stops at 0x110 + 4 * 60 = 512, so a shorter file could not be read below. A
    // failed ASSERT leaves only this function, not the calling test.
    ASSERT_GE(file.size(), 512u);
    const uint8_t* h = file.data();
    EXPECT_EQ(LoadLE32(h), 0u);
    EXPECT_EQ(LoadLE16(h + 4), 0x200);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 0x0e), 4), "pInE");
    EXPECT_NE(LoadLE32(h + 0x18), 0u);
    uint32_t start[60], end[60];
    for (int s = 0; s < 60; ++s) {
        start[s] = LoadLE32(h + 0x20 + 4 * s);
        end[s] = LoadLE32(h + 0x110 + 4 * s);
        EXPECT_LE(start[s], end[s]);
        // A region holds whole blocks of s units, so its length divides by s. Regions ascend
        // without overlap, though gaps between them are allowed. Class 0 is skipped, since it has
        // no block length to divide by.
        if (s > 0) {
            EXPECT_EQ((end[s] - start[s]) % s, 0u) << s;
            EXPECT_LE(end[s - 1], start[s]) << s;
        }
    }
    EXPECT_EQ(start[0], 0u);
    EXPECT_EQ(end[0], 0u);
    EXPECT_EQ(start[1], 0u);
    // The highest class with a non-empty region fixes the end of the data; empty regions say
    // nothing about it. An end of 1 gives 512 + 256 = 768.
    uint32_t dataEnd = 512;
    for (int s = 59; s >= 1; --s) {
        if (start[s] != end[s]) {
            dataEnd = 512 + 256 * end[s];
            break;
        }
    }
    EXPECT_EQ(dataEnd, image.committed.dataEnd);
    // Both offsets equal the data end, which means an empty shadow area, so this check suits only
    // images without a pending commit.
    EXPECT_EQ(LoadLE32(h + 0x06), dataEnd);
    EXPECT_EQ(LoadLE32(h + 0x0a), dataEnd);
    EXPECT_EQ(file.size(), dataEnd);
    EXPECT_EQ(static_cast<int32_t>(LoadLE32(h + 0x1c)), image.committed.rootPage);
    // Every block lies in the region of its class, and no two share a unit.
    std::map<int32_t, uint32_t> used;
    // Blocks aligned to their class within disjoint regions can overlap only if they have the same
    // page number, so a duplicate check on the number is enough.
    for (const reference::PageInfo& p : image.committed.pages) {
        EXPECT_GE(static_cast<uint32_t>(p.pageNumber), start[p.sizeClass]);
        EXPECT_LT(static_cast<uint32_t>(p.pageNumber), end[p.sizeClass]);
        EXPECT_EQ((p.pageNumber - start[p.sizeClass]) % p.sizeClass, 0u);
        EXPECT_TRUE(used.emplace(p.pageNumber, p.sizeClass).second);
    }
}

TEST(ReferenceWriterTest, EmptyTreeIsOneLeafOfClassOne) {
    FileImage image = BuildFile({});
    ASSERT_EQ(image.bytes.size(), 768u);
    CheckHeader(image.bytes, image);
    EXPECT_EQ(LoadLE32(&image.bytes[0x20 + 4]), 0u);
    EXPECT_EQ(LoadLE32(&image.bytes[0x110 + 4]), 1u);
    // Empty regions are placed where class 1 ended, at unit 1, rather than at zero.
    for (int s = 2; s < 60; ++s) EXPECT_EQ(LoadLE32(&image.bytes[0x20 + 4 * s]), 1u);
    EXPECT_EQ(LoadLE32(&image.bytes[0x18]), 3u);

    // The same block as the engine encodes for a leaf holding the empty key.
    EmptyNode empty;
    // An empty tree is represented by the sentinel node itself; the insert takes the root's
    // address so that it can replace it.
    TreeEntry* root = empty.node;
    EntryTreeInsert(&root, MakeEntry({}), empty.node);
    Bytes engine = EncodePage(root, empty.node, 0, PageSizeEstimate(root, empty.node, 0));
    FillPageForWrite(engine, root, empty.node, 0);
    EXPECT_EQ(Bytes(image.bytes.begin() + 512, image.bytes.end()), engine);
    FreeEntryTree(root, empty.node);
}

TEST(ReferenceWriterTest, TreesReadBackThroughTheEngineDecoder) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        Options options;
        // A lower bound only. With 401 entries, counting the empty key, and at most six a page,
        // there are at least 67 leaves, then 12 pages, then 2, then a root: four levels.
        int minLevels;
    } cases[] = {
        {"small leaf", NumberedEntries(5, 3), {}, 1},
        {"two levels", NumberedEntries(800, 20), {}, 2},
        {"four levels", NumberedEntries(400, 2), With([](Options& o) { o.maxEntriesPerPage = 6; }), 4},
        {"large compressible entries", NumberedEntries(40, 5000),
         With([](Options& o) { o.pageTarget = 15094; }), 2},
        {"counters", NumberedEntries(3, 1),
         With([](Options& o) { o.changeCounter = 77, o.numberCounter = 0x01020304; }), 1},
    };
    // The fixed seed keeps the random entries from changing between runs.
    std::mt19937 rng(11);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileImage image = BuildFile(c.entries, c.options);
        CheckHeader(image.bytes, image);
        EXPECT_GE(image.committed.levels, c.minLevels);
        EXPECT_EQ(LoadLE32(&image.bytes[0x18]), c.options.changeCounter);
        // This counter is stored big-endian, unlike the one at 0x18. The four different bytes of
        // 0x01020304 would expose a swapped order.
        EXPECT_EQ(LoadBE32(&image.bytes[0x14]), c.options.numberCounter);
        ImageReader reader(image.bytes, image.bytes.data());
        EXPECT_TRUE(SameEntries(reader.Walk(), WithEmptyKey(c.entries)));
        EXPECT_EQ(reader.separatorMismatches, 0);
    }
    // Random keys and values, several size classes.
    std::vector<Entry> entries;
    // Sorts the random keys and merges repeats, the later value winning, because BuildFile rejects
    // unsorted or duplicate keys.
    std::map<Bytes, Bytes> sorted;
    for (int i = 0; i < 600; ++i) {
        // Keys have 1 to 30 bytes and so never clash with the added empty key. Values are mostly
        // under 40 bytes, with about one in five drawn from up to 2999, which spreads pages over
        // size classes.
        Bytes key(1 + rng() % 30), value(rng() % (rng() % 5 == 0 ? 3000 : 40));
        for (uint8_t& b : key) b = static_cast<uint8_t>(rng() % 6);
        for (uint8_t& b : value) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0);
        sorted[key] = value;
    }
    for (auto& [k, v] : sorted) entries.push_back(Entry{k, v});
    FileImage image = BuildFile(entries);
    CheckHeader(image.bytes, image);
    std::map<uint32_t, int> classes;
    for (const reference::PageInfo& p : image.committed.pages) ++classes[p.sizeClass];
    EXPECT_GT(classes.size(), 2u);
    ImageReader reader(image.bytes, image.bytes.data());
    EXPECT_TRUE(SameEntries(reader.Walk(), WithEmptyKey(entries)));
}

TEST(ReferenceWriterTest, DamagedVariantsShowTheirDamage) {
    std::vector<Entry> entries = NumberedEntries(300, 30);
    Options options;
    options.damagedLeaf = 1;
    // Changes only the damage kind in the shared options, so the builds differ in nothing else.
    auto build = [&](Damage d) {
        options.damage = d;
        return BuildFile(entries, options);
    };
    // The pointer leads into a temporary image, which lives until the end of the full expression;
    // the string has copied its four bytes by then.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&build(Damage::BadSignature).bytes[0x0e]), 4),
              "pInF");
    EXPECT_EQ(build(Damage::ShortHeader).bytes.size(), 300u);

    // Looks up the leaf's class in the page list to find the block's length, and returns a copy,
    // so the image passed in may be a temporary.
    auto leafBlock = [](const FileImage& image, uint32_t leaf) {
        int32_t n = image.committed.leaves.at(leaf);
        uint32_t c = 0;
        for (const reference::PageInfo& p : image.committed.pages) {
            if (p.pageNumber == n) c = p.sizeClass;
        }
        return Bytes(image.bytes.begin() + 512 + 256 * n, image.bytes.begin() + 512 + 256 * (n + c));
    };
    EXPECT_EQ(DecodeError(leafBlock(build(Damage::StoredLengthMismatch), 1)), 1477);
    EXPECT_EQ(DecodeError(leafBlock(build(Damage::UndecodablePage), 1)), 2402);
    // The undamaged leaf decodes with 0, which ties the two error codes above to the damage.
    EXPECT_EQ(DecodeError(leafBlock(build(Damage::None), 1)), 0);

    FileImage disordered = build(Damage::KeysOutOfOrder);
    {
        ImageReader reader(disordered.bytes, disordered.bytes.data());
        std::vector<std::pair<Bytes, int32_t>> keys;
        reader.Read(disordered.committed.leaves[1], &keys);
        // Guards the index keys.size() - 2 below.
        ASSERT_GE(keys.size(), 3u);
        EXPECT_GT(keys[keys.size() - 2].first, keys.back().first);
    }
    FileImage mismatched = build(Damage::SeparatorMismatch);
    {
        ImageReader reader(mismatched.bytes, mismatched.bytes.data());
        reader.Walk();
        EXPECT_EQ(reader.separatorMismatches, 1);
    }
    FileImage lost = build(Damage::BlockInNoRegion);
    {
        ImageReader reader(lost.bytes, lost.bytes.data());
        // Asks for the class of the root page directly, since Read would itself record a test
        // failure for a page in no region.
        EXPECT_EQ(reader.ClassOf(static_cast<int32_t>(LoadLE32(&lost.bytes[0x1c]))), 0u);
    }
}

// Walks a shadow area as recovery does; returns the map and whether the walk
// ended exactly at the shadow end after reading every block.
bool WalkShadow(const Bytes& file, std::map<uint32_t, uint32_t>* map, uint32_t* headerCopy) {
    // Shadow blocks lie back to back between these two header offsets. Each is recorded under its
    // home offset, giving the map that ImageReader takes.
    uint32_t p = LoadLE32(&file[0x06]);
    uint32_t end = LoadLE32(&file[0x0a]);
    while (p != end) {
        // Asking for 512 bytes even at a 256-byte block is no loss, because the 512-byte header
        // copy comes last. The second test stops a walk that has stepped over the end, which p !=
        // end would miss.
        if (p + 512 > file.size() || p > end) return false;
        (*map)[LoadLE32(&file[p])] = p;
        // Rounds the stored length up to whole units: 300 becomes 555 / 256 * 256 = 512.
        p += (LoadLE16(&file[p + 4]) + 255u) / 256 * 256;
    }
    // The header's home offset is 0, so its copy is found under that key. Without it the walk
    // fails, even if all blocks were read.
    auto copy = map->find(0);
    if (copy == map->end() || copy->second + 512 > file.size()) return false;
    *headerCopy = copy->second;
    return true;
}

TEST(ReferenceWriterTest, PendingCommitsHoldTheNewStateInTheShadowArea) {
    Options options;
    options.pendingEntries = NumberedEntries(500, 24);
    std::vector<Entry> old = NumberedEntries(200, 24);

    options.pending = PendingCommit::Complete;
    FileImage image = BuildFile(old, options);
    const Bytes& file = image.bytes;
    EXPECT_NE(image.shadowStart, image.shadowEnd);
    // Starting past the larger of the two trees keeps the shadow copies clear of the home
    // positions of both.
    EXPECT_EQ(image.shadowStart, std::max(image.committed.dataEnd, image.pending.dataEnd));
    EXPECT_EQ(file.size(), image.shadowEnd);
    // The header at offset 0 still describes the old tree.
    {
        ImageReader reader(file, file.data());
        EXPECT_TRUE(SameEntries(reader.Walk(), WithEmptyKey(old)));
    }
    std::map<uint32_t, uint32_t> map;
    uint32_t copy = 0;
    ASSERT_TRUE(WalkShadow(file, &map, &copy));
    EXPECT_EQ(copy + 512, image.shadowEnd);
    EXPECT_EQ(LoadLE32(&file[copy + 0x06]), image.shadowStart);
    EXPECT_EQ(LoadLE32(&file[copy + 0x0a]), image.shadowEnd);
    EXPECT_EQ(LoadLE32(&file[copy + 0x18]), options.changeCounter + 1);
    {
        // The new tree needs both parts: the header copy supplies its root and regions, and the
        // map redirects its pages to their shadow blocks.
        ImageReader reader(file, &file[copy], map);
        EXPECT_TRUE(SameEntries(reader.Walk(), WithEmptyKey(options.pendingEntries)));
    }

    options.pending = PendingCommit::Incomplete;
    FileImage cut = BuildFile(old, options);
    // The file stops before the shadow end its writer reports, so the walk must fail instead of
    // yielding a usable map.
    EXPECT_LT(cut.bytes.size(), cut.shadowEnd);
    std::map<uint32_t, uint32_t> cutMap;
    EXPECT_FALSE(WalkShadow(cut.bytes, &cutMap, &copy));
}

TEST(ReferenceWriterTest, RefusesWhatNoFileCanHold) {
    // Keys must strictly ascend, so a descending pair and an equal pair are both refused; the
    // third list is refused for the size of its one value.
    std::vector<Entry> unsorted = {Entry{B("b"), {}}, Entry{B("a"), {}}};
    std::vector<Entry> duplicate = {Entry{B("a"), {}}, Entry{B("a"), {}}};
    std::vector<Entry> huge = {Entry{B("a"), Bytes(15093, 0)}};
    EXPECT_THROW(BuildFile(unsorted), std::invalid_argument);
    EXPECT_THROW(BuildFile(duplicate), std::invalid_argument);
    EXPECT_THROW(BuildFile(huge), std::invalid_argument);
    // A separator cannot be damaged in a tree that is a single leaf.
    Options singleLeaf;
    singleLeaf.damage = Damage::SeparatorMismatch;
    EXPECT_THROW(BuildFile(NumberedEntries(3, 1), singleLeaf), std::invalid_argument);
}

}  // namespace
}  // namespace pwk::test
