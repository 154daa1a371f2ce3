// pwk check on files that the storage engine itself wrote: every shape its
// commits leave (one leaf, several levels, pages of many size classes, pages
// freed and blocks moved by deletions) checks as sound.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "storage/tree_entry.h"
#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

// Direct open, read and write, no sharing, created empty.
constexpr uint32_t kCreateMode = 0x312;
constexpr uint32_t kWriteMode = 0x112;
// Direct open, read and write, others may read and write.
constexpr uint32_t kSharedWriteMode = 0x102;

std::vector<uint8_t> KeyOf(uint32_t n) {
    return {0x20, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

// Inserts keys [first, last) with values of `valueLength(n)` bytes, or deletes
// them, in one commit.
template <typename ValueLength>
void Change(const std::string& path, uint32_t mode, uint32_t first, uint32_t last, bool insert,
            ValueLength valueLength) {
    PwkFile file;
    ASSERT_EQ(file.Open(path.c_str(), mode, nullptr), 0u);
    file.EnterWriteMode();
    for (uint32_t n = first; n < last; ++n) {
        const std::vector<uint8_t> key = KeyOf(n);
        if (insert) {
            std::vector<uint8_t> value(valueLength(n), static_cast<uint8_t>('a' + n % 26));
            InsertEntry(file, NewEntry(key.data(), static_cast<uint32_t>(key.size()), value.data(),
                                       static_cast<uint32_t>(value.size())));
        } else {
            DeleteEntry(file, FindExact(file, key.data(), static_cast<uint32_t>(key.size())));
        }
    }
    ASSERT_EQ(file.EndOperation(), 0u);
    file.Close();
}

void ExpectSound(const std::string& path, const std::string& entries) {
    const ProgramResult result = RunPwk({"check", path});
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_TRUE(Contains(result.output, entries + " entries")) << result.output;
}

TEST(PwkCheckEngineFiles, CommittedShapesAreSound) {
    TempDir dir;
    const auto small = [](uint32_t) { return 16u; };
    const auto mixed = [](uint32_t n) { return (n * 7919u) % 3000u; };

    const std::string leaf = dir.File("leaf.pwk");
    Change(leaf, kCreateMode, 0, 3, true, small);
    ExpectSound(leaf, "4");

    const std::string levels = dir.File("levels.pwk");
    Change(levels, kCreateMode, 0, 4000, true, small);
    ExpectSound(levels, "4001");

    const std::string classes = dir.File("classes.pwk");
    Change(classes, kCreateMode, 0, 400, true, mixed);
    ExpectSound(classes, "401");
    // Deleting every other run of keys empties pages, frees their blocks and
    // moves other pages into the holes.
    for (uint32_t first = 0; first < 400; first += 40)
        Change(classes, kWriteMode, first, first + 20, false, mixed);
    ExpectSound(classes, "201");
    Change(classes, kWriteMode, 1000, 1100, true, mixed);
    ExpectSound(classes, "301");
}

// The check shares the file: a writer that has it open with sharing goes on
// committing after it; a file held without sharing cannot be checked (2).
TEST(PwkCheckEngineFiles, CheckBesideAnOpenWriter) {
    TempDir dir;
    const std::string path = dir.File("shared.pwk");
    const auto small = [](uint32_t) { return 16u; };
    Change(path, kCreateMode, 0, 100, true, small);

    PwkFile writer;
    ASSERT_EQ(writer.Open(path.c_str(), kSharedWriteMode, nullptr), 0u);
    writer.EndOperation();
    ExpectSound(path, "101");
    writer.EnterWriteMode();
    const std::vector<uint8_t> key = KeyOf(500);
    const uint8_t noValue[1] = {};
    InsertEntry(writer, NewEntry(key.data(), static_cast<uint32_t>(key.size()), noValue, 0));
    EXPECT_EQ(writer.EndOperation(), 0u);
    ExpectSound(path, "102");
    writer.Close();

    PwkFile exclusive;
    ASSERT_EQ(exclusive.Open(path.c_str(), kWriteMode, nullptr), 0u);
    const ProgramResult held = RunPwk({"check", path});
    EXPECT_EQ(held.exitCode, 2) << held.output << held.errors;
    EXPECT_TRUE(Contains(held.errors, "cannot open")) << held.errors;
    exclusive.Close();
}

}  // namespace
}  // namespace pwk::test
