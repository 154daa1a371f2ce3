// pwk check on files of known shape: sound ones exit 0, each kind of damage
// exits 1 and is named. The files come from the independent reference writer;
// damage the writer does not make is put in by patching its images.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "reference/reference_writer.h"
#include "storage/os_file.h"
#include "storage/pwk_file.h"
#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

using reference::BuildFile;
using reference::Damage;
using reference::Entry;
using reference::FileImage;
using reference::Options;
using Bytes = std::vector<uint8_t>;

// Keys as a table's record keys look: a kind byte and a big-endian number.
std::vector<Entry> Entries(uint32_t count, uint32_t valueLength = 24) {
    // Numbers run upward from 1, so the entries come out in key order with no duplicates. A count
    // of 0 gives an empty list.
    std::vector<Entry> entries;
    for (uint32_t i = 1; i <= count; ++i) {
        Entry e;
        // The high byte goes first so that comparing bytes orders keys as numbers do: 255 ends in
        // 00 FF and 256 in 01 00. With the low byte first, 256 would sort before 1.
        e.key = {0x10, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                 static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        // Each value starts one letter further on than the one before: entry 1 begins "bcd", entry
        // 2 "cde". Neighbouring entries can therefore not be mistaken for each other.
        for (uint32_t b = 0; b < valueLength; ++b)
            e.value.push_back(static_cast<uint8_t>('a' + (i + b) % 26));
        entries.push_back(std::move(e));
    }
    return entries;
}

// A low limit gets a deep tree from few entries: the cases below expect two levels from 60 entries
// at 8 a page, and four levels from 300 at 4 a page.
Options Shape(uint32_t maxEntriesPerPage) {
    Options options;
    options.maxEntriesPerPage = maxEntriesPerPage;
    return options;
}

// The header of an image, changed and put back.
template <typename Change>
void PatchHeader(Bytes& image, Change change) {
    // Going through DecodeHeader and EncodeHeader lets a test name header fields instead of byte
    // offsets. The blocks behind the header stay as they are, so a changed region bound no longer
    // agrees with them. The image must hold at least a whole header.
    FileHeader header = DecodeHeader(image.data());
    change(header);
    EncodeHeader(header, image.data());
}

// Byte offset at which a page's block begins. Pages are numbered by 256-byte unit, counted from
// the end of the 512-byte header: page 0 is at 512, page 3 at 1280.
uint32_t Home(int32_t page) { return 512 + 256 * static_cast<uint32_t>(page); }

// Images are made in memory, written to a temporary directory and handed to the pwk program, so
// the tests judge what a user sees: the exit code and the printed report.
class PwkCheck : public ::testing::Test {
protected:
    // Counts up before naming, so the images of one test go to file1.pwk, file2.pwk and so on, and
    // a loop does not overwrite its earlier files. A failed write is recorded with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    std::string Write(const Bytes& image) {
        const std::string path = dir_.File("file" + std::to_string(++files_) + ".pwk");
        EXPECT_TRUE(reference::WriteFile(path, image));
        return path;
    }
    // For tests that need just one run on an image. Those that run the tool again on the same
    // file, or read the file afterwards, call Write themselves to keep the path.
    ProgramResult Check(const Bytes& image, const std::vector<std::string>& environment = {}) {
        return RunPwk({"check", Write(image)}, environment);
    }

    TempDir dir_;
    int files_ = 0;
};

TEST_F(PwkCheck, SoundFilesOfSeveralShapes) {
    struct {
        const char* what;
        uint32_t entries;
        Options options;
    } const cases[] = {
        {"the empty-key entry alone", 0, Options()},
        {"one leaf", 5, Options()},
        {"two levels", 60, Shape(8)},
        {"four levels", 300, Shape(4)},
        {"pages of several size classes", 400, Options()},
        {"large entries in large blocks", 12,
         [] {
             Options o;
             o.pageTarget = 15000;
             return o;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The entry count 12 doubles as the mark of the large-entries case and selects 3000-byte
        // values. Another case with 12 entries would get them too.
        const FileImage image = BuildFile(Entries(c.entries, c.entries == 12 ? 3000 : 24), c.options);
        const ProgramResult result = Check(image.bytes);
        EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
        EXPECT_TRUE(Contains(result.output, "result: sound")) << result.output;
        // The report uses the singular for one, which the case without entries exercises: its tree
        // holds a single entry and must be printed as "1 entry".
        const auto count = [](size_t n, const char* one, const char* many) {
            return std::to_string(n) + " " + (n == 1 ? one : many);
        };
        // Levels and pages are compared with what the writer recorded while building. The entry
        // count is one above the number passed in, because the tree also holds the empty-key
        // entry: 60 entries are reported as 61.
        EXPECT_TRUE(Contains(result.output, "tree: " + count(image.committed.levels, "level", "levels") +
                                                ", " + count(image.committed.pages.size(), "page", "pages") +
                                                ", " + count(c.entries + 1, "entry", "entries")))
            << result.output;
        EXPECT_TRUE(Contains(result.output, "data end: " + std::to_string(image.committed.dataEnd)))
            << result.output;
    }
}

// A header over no block names no tree, whatever its change counter: 0 before
// any tree, or moved by the mark of a new file's first commit that was rolled
// back. The engine reads either as an empty file.
TEST_F(PwkCheck, HeaderWithoutBlocksHoldsNoTree) {
    for (uint32_t counter : {0u, 3u}) {
        SCOPED_TRACE(counter);
        FileHeader header;
        SetSignature(header);
        header.changeCounter = counter;
        // An empty shadow area still has to sit at the data end, which with no blocks is the end
        // of the header. Any other start would be reported as damage.
        header.shadowStart = header.shadowEnd = kHeaderLength;
        Bytes image(kHeaderLength);
        EncodeHeader(header, image.data());
        const ProgramResult result = Check(image);
        EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
        EXPECT_TRUE(Contains(result.output, "tree: none yet")) << result.output;
        EXPECT_TRUE(Contains(result.output, "result: sound")) << result.output;
    }
}

// Each damage the reference writer makes is found, named, and exits 1.
TEST_F(PwkCheck, DamageFromTheReferenceWriter) {
    struct {
        Damage damage;
        // Position in the writer's list of leaves, not a page number. The whole-file damages leave
        // it at 0.
        uint32_t leaf;
        const char* named;
    } const cases[] = {
        {Damage::BadSignature, 0, "no signature \"pInE\""},
        {Damage::ShortHeader, 0, "shorter than its 512-byte header"},
        {Damage::StoredLengthMismatch, 2, "does not decode: internal error 1477"},
        {Damage::UndecodablePage, 1, "does not decode"},
        {Damage::KeysOutOfOrder, 3, "keys out of order"},
        {Damage::SeparatorMismatch, 2, "its first key differs from its separator"},
        {Damage::BlockInNoRegion, 0, "lies in no region"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        // At most 8 entries a page spreads the 60 entries over at least 8 leaves, so the leaf
        // positions used above, up to 3, exist.
        Options options = Shape(8);
        options.damage = c.damage;
        options.damagedLeaf = c.leaf;
        const FileImage image = BuildFile(Entries(60), options);
        const ProgramResult result = Check(image.bytes);
        EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
        EXPECT_TRUE(Contains(result.output, c.named)) << result.output;
        EXPECT_TRUE(Contains(result.output, "result: damaged")) << result.output;
    }
}

// A damaged leaf is reported with its page number.
TEST_F(PwkCheck, ProblemsNameTheirPage) {
    Options options = Shape(8);
    options.damage = Damage::KeysOutOfOrder;
    // The damage is requested by leaf position while the report speaks of pages, so the expected
    // number is looked up in committed.leaves.
    options.damagedLeaf = 4;
    const FileImage image = BuildFile(Entries(60), options);
    const ProgramResult result = Check(image.bytes);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.output,
                         "damage: page " + std::to_string(image.committed.leaves[4]) + ": keys out of order"))
        << result.output;
}

// Region bounds count 256-byte units, and region s holds blocks of s units. Each case changes the
// header alone. Adding one unit to region 59, for instance, leaves a length that 59 cannot divide.
TEST_F(PwkCheck, BrokenRegionTables) {
    struct {
        const char* what;
        void (*change)(FileHeader&);
        const char* named;
    } const cases[] = {
        {"region 1 moved off unit 0", [](FileHeader& h) { h.regionStart[1] = 1; },
         "region 1 starts at unit 1"},
        {"region 0 not empty", [](FileHeader& h) { h.regionEnd[0] = 1; }, "region 0 is not empty"},
        {"a partial block", [](FileHeader& h) { h.regionEnd[59] += 1; },
         "not a whole number of 59-unit blocks"},
        {"overlapping regions",
         [](FileHeader& h) {
             // Both bounds move down together, so the region keeps its length and still holds
             // whole blocks; what breaks is its boundary with region 1.
             h.regionStart[2] -= 1;
             h.regionEnd[2] -= 1;
         },
         "overlaps the region below it"},
        {"a region into the lock area",
         [](FileHeader& h) {
             // The start is a byte position turned into units, 0x7F0000. The end lies 65536 blocks
             // of 59 units further on, at 0xBA0000, so the length is still a whole number of
             // blocks and the position is what is wrong.
             h.regionStart[59] = 0x7F000000 / 256;
             h.regionEnd[59] = h.regionStart[59] + 59 * 0x10000;
         },
         "in the lock area"},
        {"a shadow start off the data end",
         [](FileHeader& h) { h.shadowStart = h.shadowEnd = h.shadowStart + 256; },
         "differs from the data end"},
        {"a shadow end before its start", [](FileHeader& h) { h.shadowEnd = h.shadowStart - 256; },
         "lies before shadow start"},
        {"a wrong block length", [](FileHeader& h) { h.blockLength = 256; }, "block length 256, not 512"},
    };
    const FileImage image = BuildFile(Entries(60), Shape(8));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case patches a fresh copy, so damage does not add up from one case to the next.
        Bytes bytes = image.bytes;
        PatchHeader(bytes, c.change);
        const ProgramResult result = Check(bytes);
        EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
        // One changed bound can upset several rules at once, so the test looks for the named
        // problem and accepts others beside it.
        EXPECT_TRUE(Contains(result.output, c.named)) << result.output;
    }
}

// Pointing the root's second child at its first: that leaf is reached twice
// and the second leaf's block by no page.
TEST_F(PwkCheck, BlockReachedTwiceAndBlockNeverReached) {
    const FileImage image = BuildFile(Entries(60), Shape(8));
    // With two levels the root's children are the leaves themselves, which lets leaves[0] and
    // leaves[1] stand for its first two children below.
    ASSERT_EQ(image.committed.levels, 2);
    Bytes bytes = image.bytes;
    // The root's child page numbers are 4-byte values that start 13 bytes into its block, so the
    // second child is at childTable + 4.
    const uint32_t childTable = Home(image.committed.rootPage) + 13;
    std::memcpy(&bytes[childTable + 4], &bytes[childTable], 4);
    const ProgramResult result = Check(bytes);
    EXPECT_EQ(result.exitCode, 1);
    const std::string first = std::to_string(image.committed.leaves[0]);
    const std::string second = std::to_string(image.committed.leaves[1]);
    EXPECT_TRUE(Contains(result.output, "page " + first + ": reached a second time")) << result.output;
    EXPECT_TRUE(Contains(result.output, "page " + second + ": the block of region")) << result.output;
    EXPECT_TRUE(Contains(result.output, "is reached by no page")) << result.output;
}

// A region one block longer than the pages of the tree: the extra block lies
// in the file but no page reaches it.
TEST_F(PwkCheck, RegionBlockThatNoPageUses) {
    const FileImage image = BuildFile(Entries(5));
    // The single page fills unit 0, so the block added below is unit 1 and must be reported as
    // page 1.
    ASSERT_EQ(image.committed.pages.size(), 1u);
    Bytes bytes = image.bytes;
    PatchHeader(bytes, [](FileHeader& h) {
        // The empty regions above move first, while regionEnd[1] still has its old value. From an
        // end of 1 they go to 2, and region 1 then grows to 2 and meets them. Growing region 1
        // first would put them at 3 and leave a gap.
        for (int s = 2; s < kSizeClasses; ++s) h.regionStart[s] = h.regionEnd[s] = h.regionEnd[1] + 1;
        h.regionEnd[1] += 1;
        // Must follow the region changes, since the data end is computed from them. A shadow start
        // left behind would be damage of its own and blur the case.
        h.shadowStart = h.shadowEnd = HeaderDataEnd(h);
    });
    // The file grows by the same 256 bytes as the region, otherwise it would be shorter than its
    // data end.
    bytes.resize(bytes.size() + 256, 0xB0);
    const ProgramResult result = Check(bytes);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.output, "page 1: the block of region 1 is reached by no page"))
        << result.output;
}

// Damage inside one leaf's block that still decodes.
TEST_F(PwkCheck, PatchedLeafBlocks) {
    struct {
        const char* what;
        uint32_t offset;
        uint8_t value;
        const char* named;
    } const cases[] = {
        {"another home position", 0, 0x77, "its block carries home position"},
        {"a size estimate below the entries", 8, 13, "its size estimate 13 is below its unencoded length"},
    };
    const FileImage image = BuildFile(Entries(60), Shape(8));
    const int32_t leaf = image.committed.leaves[1];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = image.bytes;
        // Writes a 16-bit little-endian value: the case's byte, then a zero high byte. Home
        // positions are multiples of 256, so one whose low half is 0x0077 belongs to no page.
        bytes[Home(leaf) + c.offset] = c.value;
        bytes[Home(leaf) + c.offset + 1] = 0;
        const ProgramResult result = Check(bytes);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(Contains(result.output, "page " + std::to_string(leaf) + ": " + c.named))
            << result.output;
    }
}

TEST_F(PwkCheck, FileCutInsideItsData) {
    const FileImage image = BuildFile(Entries(60), Shape(8));
    Bytes bytes = image.bytes;
    // The header still describes the full length, so the cut shows up twice: in the file's size
    // and in the block that lost its last unit.
    bytes.resize(bytes.size() - 256);
    const ProgramResult result = Check(bytes);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.output, "shorter than its data end")) << result.output;
    EXPECT_TRUE(Contains(result.output, "lies past the end of the file")) << result.output;
}

// A pending commit with a complete shadow area is read through the shadow
// copies and is not damage; the file is left as it was.
TEST_F(PwkCheck, PendingCommit) {
    Options options = Shape(8);
    options.pending = reference::PendingCommit::Complete;
    options.pendingEntries = Entries(90);
    const FileImage image = BuildFile(Entries(60), options);
    const std::string path = Write(image.bytes);
    const ProgramResult result = RunPwk({"check", path});
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_TRUE(Contains(result.output, "pending commit: shadow area " + std::to_string(image.shadowStart) +
                                            " to " + std::to_string(image.shadowEnd)))
        << result.output;
    EXPECT_TRUE(Contains(result.output, "read through its shadow copies")) << result.output;
    // The 90 pending entries and the empty-key entry. A count of 61 would mean that the committed
    // tree was read instead.
    EXPECT_TRUE(Contains(result.output, "91 entries")) << result.output;
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const Bytes after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, image.bytes);
}

TEST_F(PwkCheck, PendingCommitWithAnIncompleteShadowArea) {
    Options options = Shape(8);
    options.pending = reference::PendingCommit::Incomplete;
    options.pendingEntries = Entries(90);
    const FileImage image = BuildFile(Entries(60), options);
    const ProgramResult result = Check(image.bytes);
    EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
    EXPECT_TRUE(Contains(result.output, "shadow area is incomplete")) << result.output;
    // With the shadow area unusable the tree counted is the committed one: 60 entries and the
    // empty-key entry, not the 91 of the pending commit.
    EXPECT_TRUE(Contains(result.output, "61 entries")) << result.output;
}

// Rolling a pending commit forward writes each shadow block to the home it
// names: a home where no block of its length begins, or one named twice,
// would overwrite live pages, so such a shadow area is damage.
TEST_F(PwkCheck, PendingCommitWithAShadowBlockOfAWrongHome) {
    // Pages of several lengths: every fifth entry is long.
    auto mixed = [](uint32_t count) {
        std::vector<Entry> entries = Entries(count);
        // Entries 0, 5, 10 and so on grow from 24 to 424 value bytes, so pages need different
        // numbers of units and more than one region is in use.
        for (size_t i = 0; i < entries.size(); i += 5) {
            for (uint32_t b = 0; b < 400; ++b)
                entries[i].value.push_back(static_cast<uint8_t>('a' + (i + b * 7) % 26));
        }
        return entries;
    };
    Options options = Shape(8);
    options.pending = reference::PendingCommit::Complete;
    options.pendingEntries = mixed(90);
    const FileImage image = BuildFile(mixed(60), options);
    // A block's stored length (bytes 4 and 5) rounded up to whole units.
    auto blockLength = [&](uint32_t at) {
        // The length is little-endian. A stored length of 300 takes 512 bytes, while exactly 256
        // stays 256.
        const uint32_t stored = image.bytes[at + 4] | image.bytes[at + 5] << 8;
        return (stored + 255) / 256 * 256;
    };
    const uint32_t first = image.shadowStart;
    const uint32_t second = first + blockLength(first);
    // Shadow blocks lie back to back and a 512-byte header copy ends the area. If second were that
    // copy, second + 512 would equal shadowEnd and the cases would patch a header instead of a
    // block.
    ASSERT_LT(second + 512, image.shadowEnd) << "two shadow blocks before the header copy";
    struct Case {
        const char* what;
        // A std::function rather than a plain function pointer, because these lambdas capture the
        // image and blockLength.
        std::function<void(Bytes&)> damage;
    };
    // A shadow block begins with its home, a 4-byte little-endian file offset. Homes are multiples
    // of 256, so adding 0x40 to the lowest byte points inside a unit, while adding it to the third
    // byte moves the home by 4 MiB. Home 0 is where the header lies.
    const Case cases[] = {
        {"a home inside a block", [&](Bytes& b) { b[first] = static_cast<uint8_t>(b[first] + 0x40); }},
        {"a home past every region",
         [&](Bytes& b) { b[first + 2] = static_cast<uint8_t>(b[first + 2] + 0x40); }},
        {"the header's home", [&](Bytes& b) { std::memset(&b[first], 0, 4); }},
        {"a home named twice", [&](Bytes& b) { std::memcpy(&b[second], &b[first], 4); }},
        {"the home of a block of another length",
         [&](Bytes& b) {
             // The header copy at the end of the shadow area holds the region table of the pending
             // commit, which is the one its homes have to fit.
             const FileHeader copy = DecodeHeader(&b[image.shadowEnd - 512]);
             const uint32_t ownClass = blockLength(first) / 256;
             for (int s = 1; s < kSizeClasses; ++s) {
                 if (s == static_cast<int>(ownClass) || copy.regionEnd[s] == copy.regionStart[s]) continue;
                 // Start of the last block of region s, found by stepping back one block from the
                 // region's end: with s = 2 and an end of 10 the page is 8 and the home 2560. A
                 // block does begin there, so the length is the mismatch.
                 const uint32_t home = 512 + 256 * static_cast<uint32_t>(copy.regionEnd[s] - s);
                 for (int i = 0; i < 4; ++i) b[first + i] = static_cast<uint8_t>(home >> (8 * i));
                 return;
             }
             // Reached when no other region holds a block. The bytes would then be undamaged, so
             // the case fails loudly here instead of testing nothing.
             ADD_FAILURE() << "no region of another class";
         }},
        {"the home of the next block of the region",
         [&](Bytes& b) {
             // Moving by exactly one block length keeps the home on the region's block boundaries,
             // so alignment alone does not give it away. Three bytes are enough for offsets in an
             // image this small.
             const uint32_t home = (b[first] | b[first + 1] << 8 | b[first + 2] << 16) + blockLength(first);
             for (int i = 0; i < 3; ++i) b[first + i] = static_cast<uint8_t>(home >> (8 * i));
         }},
    };
    for (const Case& c : cases) {
        Bytes bytes = image.bytes;
        c.damage(bytes);
        const ProgramResult result = Check(bytes);
        EXPECT_EQ(result.exitCode, 1) << c.what << "\n" << result.output << result.errors;
        // The cases share one check on the report's prefix; the wording after it is not pinned
        // down for each kind of wrong home.
        EXPECT_TRUE(Contains(result.output, "damage: pending commit:")) << c.what << "\n" << result.output;
    }
}

// An enciphered file: the owner comes from PWK_OWNER and is never printed.
TEST_F(PwkCheck, EncipheredFile) {
    const char* owner = "Bramble7";
    Bytes bytes = BuildFile(Entries(60), Shape(8)).bytes;
    uint32_t key[16];
    DeriveCipherKey(owner, key);
    // The whole file is enciphered in place in 64-byte units, header included, which takes the
    // first 8 of them. The reader therefore needs the owner before it can make sense of the
    // header.
    for (size_t at = 0; at + 64 <= bytes.size(); at += 64) EncipherUnit(&bytes[at], key);
    const std::string path = Write(bytes);

    const ProgramResult right = RunPwk({"check", path}, {std::string("PWK_OWNER=") + owner});
    EXPECT_EQ(right.exitCode, 0) << right.output << right.errors;
    EXPECT_TRUE(Contains(right.output, "enciphered")) << right.output;
    // Both streams are searched, so the owner may not appear in an error message either.
    EXPECT_FALSE(Contains(right.output + right.errors, owner));

    // Same file, no owner given: the report has to name the variable to set.
    const ProgramResult none = RunPwk({"check", path});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(Contains(none.output, "PWK_OWNER")) << none.output;

    const ProgramResult wrong = RunPwk({"check", path}, {"PWK_OWNER=Thistle"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_TRUE(Contains(wrong.output, "wrong owner")) << wrong.output;
    // A refused owner must stay out of the output just as the right one does.
    EXPECT_FALSE(Contains(wrong.output + wrong.errors, "Thistle"));
}

}  // namespace
}  // namespace pwk::test
