// The read paths' own costs: the key-order check of a decoded page, which
// decides on the first byte after the shared ones whenever it can, and walks
// in key order that allocate nothing once their pages are cached.
#include "engine_support.h"
#include "storage/page_format.h"
#include "support/allocation_counter.h"
#include "support/temp_dir.h"

namespace engine_test {
namespace {

using pwk::TreeEntry;

// A leaf block of two entries, each with both length fields, the second
// sharing `shared` leading bytes with the first.
Bytes TwoEntryLeaf(const Bytes& key1, const Bytes& value1, const Bytes& key2, const Bytes& value2,
                   uint8_t shared) {
    Bytes image(pwk::kPageHeaderLength, 0);
    auto put16 = [&](uint32_t v) {
        image.push_back(static_cast<uint8_t>(v));
        image.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto entry = [&](const Bytes& key, const Bytes& value, uint8_t share) {
        image.push_back(static_cast<uint8_t>(0xC0 | share));
        put16(static_cast<uint32_t>(key.size() + value.size()));
        put16(static_cast<uint32_t>(key.size()));
        Bytes bytes = key;
        bytes.insert(bytes.end(), value.begin(), value.end());
        image.insert(image.end(), bytes.begin() + share, bytes.end());
    };
    entry(key1, value1, 0);
    entry(key2, value2, shared);
    const uint32_t length = static_cast<uint32_t>(image.size());
    image[4] = image[6] = image[8] = static_cast<uint8_t>(length);
    image[10] = 2;
    image.resize(256, 0xB0);
    return image;
}

TEST(ReadPath, DecodedPageKeyOrder) {
    const struct {
        const char* key1;
        const char* value1;
        const char* key2;
        const char* value2;
        uint8_t shared;
        bool ordered;
    } cases[] = {
        // The first byte after the shared ones decides.
        {"ab", "", "ac", "", 1, true},
        {"ac", "", "ab", "", 1, false},
        {"b", "", "a", "", 0, false},
        // A writer that shared fewer bytes than it could: the first byte
        // after them is equal, and a later one decides.
        {"abc", "", "abd", "", 0, true},
        {"abd", "", "abc", "", 1, false},
        // One key the prefix of the other, the shorter first.
        {"ab", "", "abc", "", 2, true},
        {"abc", "", "ab", "", 2, false},
        {"ab", "", "ab", "", 2, false},
        // Shared bytes that reach into a value: only the keys compare.
        {"a", "bc", "ab", "", 2, true},
        {"a", "z", "ab", "", 1, true},
        {"ab", "c", "a", "bz", 2, false},
        {"ab", "zz", "ac", "aa", 1, true},
    };
    pwk::TreeEntry* empty = pwk::NewEmptyNode();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key1) + "+" + c.value1 + " then " + c.key2 + "+" + c.value2);
        const Bytes image = TwoEntryLeaf(B(c.key1), B(c.value1), B(c.key2), B(c.value2), c.shared);
        pwk::DecodedPage page = pwk::DecodePage(image.data(), 256, empty);
        EXPECT_EQ(page.ordered, c.ordered);
        pwk::FreeEntryTree(page.entries, empty);
    }
    pwk::FreeEmptyNode(empty);
}

// Walks forwards from the empty key, by the stored entries themselves or by
// probes built for each key, and counts the allocations of the walk.
TEST(ReadPath, WalksInKeyOrderAllocateNothingOnCachedPages) {
    pwk::test::TempDir dir;
    auto file = OpenFile(dir.File("w.pwk"), kExclusiveMode);
    file->EnterWriteMode();
    Model model;
    for (int n = 0; n < 1500; ++n) {
        const Bytes key = B("k" + std::to_string(100000 + 7 * n));
        model[key] = B("value " + std::to_string(n));
        Put(*file, key, model[key]);
    }
    ASSERT_EQ(file->EndOperation(), 0u);
    file->EnterReadMode();
    Model contents;
    const TreeShape shape = CheckTree(*file, &contents);
    ASSERT_GT(shape.leaves.size(), 4u) << "the walk must cross leaves";
    ASSERT_EQ(contents, model);
    ASSERT_EQ(ReadAll(*file), model);  // every page cached from here on

    for (const bool byProbe : {false, true}) {
        SCOPED_TRACE(byProbe ? "by probes" : "by entries");
        uint8_t probe[64];
        const TreeEntry* entry = Find(*file, Bytes());
        size_t walked = 0;
        const size_t before = pwk::test::Allocations();
        while (entry != nullptr) {
            if (byProbe) {
                const uint32_t length = entry->keyLength;
                std::memcpy(probe, entry->Key(), length);
                entry = pwk::NextEntry(*file, probe, length);
            } else {
                entry = pwk::NextEntry(*file, entry);
            }
            walked += entry != nullptr ? 1 : 0;
        }
        EXPECT_EQ(pwk::test::Allocations() - before, 0u);
        EXPECT_EQ(walked, model.size());
    }
    file->EndOperation();
}

}  // namespace
}  // namespace engine_test
