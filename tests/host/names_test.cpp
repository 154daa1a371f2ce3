// The host's whole-file copy and rename as the driver calls them: one file
// under two names is one file, a file that a handle has open is not renamed,
// and nothing is replaced by a rename.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "hvrunx/name_services.h"
#include "platform/file_names.h"
#include "platform/os.h"
#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Second names of `file` that this system can make: a hard link, a symbolic
// link, and on Windows the short 8.3 name of a long one.
std::vector<std::string> SecondNames(const pwk::test::TempDir& dir, const std::string& file) {
    std::vector<std::string> names;
    std::error_code failed;
    const std::string hard = dir.File("hard.bin");
    fs::create_hard_link(file, hard, failed);
    if (!failed) names.push_back(hard);
    const std::string soft = dir.File("soft.bin");
    fs::create_symlink(file, soft, failed);
    if (!failed && fs::exists(soft)) names.push_back(soft);
#if defined(_WIN32)
    char shortName[MAX_PATH];
    const DWORD length = GetShortPathNameA(file.c_str(), shortName, MAX_PATH);
    if (length > 0 && length < MAX_PATH && file != shortName) names.push_back(shortName);
#endif
    return names;
}

TEST(HostNames, OneFileUnderTwoNamesIsNeverCopiedOrRenamedOntoItself) {
    pwk::test::TempDir dir;
    const std::string file = dir.File("a file with a long name.bin");
    std::ofstream(file, std::ios::binary) << "the content";
    const std::vector<std::string> names = SecondNames(dir, file);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        pwk::os::FileIdentity one;
        pwk::os::FileIdentity other;
        ASSERT_EQ(pwk::os::IdentityOfName(file.c_str(), &one), 0u);
        ASSERT_EQ(pwk::os::IdentityOfName(name.c_str(), &other), 0u);
        EXPECT_EQ(one, other);
        EXPECT_EQ(_drv_CopyOrRenameFile(file.c_str(), name.c_str(), 0), 5);
        EXPECT_EQ(_drv_CopyOrRenameFile(name.c_str(), file.c_str(), 0), 5);
        EXPECT_EQ(_drv_CopyOrRenameFile(file.c_str(), name.c_str(), 1), 5);
        EXPECT_EQ(Content(file), "the content");
        EXPECT_EQ(Content(name), "the content");
    }
    // Two files are two identities, also when one is a copy of the other.
    const std::string copy = dir.File("copy.bin");
    ASSERT_EQ(_drv_CopyOrRenameFile(file.c_str(), copy.c_str(), 0), 0);
    pwk::os::FileIdentity one;
    pwk::os::FileIdentity other;
    ASSERT_EQ(pwk::os::IdentityOfName(file.c_str(), &one), 0u);
    ASSERT_EQ(pwk::os::IdentityOfName(copy.c_str(), &other), 0u);
    EXPECT_NE(one, other);
    std::unique_ptr<pwk::os::File> open;
    ASSERT_EQ(pwk::os::File::Open(copy.c_str(), pwk::os::Access::Read, pwk::os::Sharing::ReadWrite,
                                  pwk::os::Disposition::OpenExisting, &open),
              0u);
    ASSERT_EQ(pwk::os::IdentityOfFile(*open, &one), 0u);
    EXPECT_EQ(one, other);
    EXPECT_EQ(pwk::os::IdentityOfName(dir.File("none").c_str(), &one), pwk::os::kErrorFileNotFound);
}

// As Windows refuses it: a file that any handle has open keeps its name, and a
// rename never replaces a file.
TEST(HostNames, RenameRefusesAnOpenFileAndReplacesNothing) {
    pwk::test::TempDir dir;
    const std::string file = dir.File("a.bin");
    const std::string moved = dir.File("b.bin");
    const std::string existing = dir.File("c.bin");
    std::ofstream(file, std::ios::binary) << "first";
    std::ofstream(existing, std::ios::binary) << "existing";
    {
        std::unique_ptr<pwk::os::File> open;
        ASSERT_EQ(pwk::os::File::Open(file.c_str(), pwk::os::Access::Read, pwk::os::Sharing::ReadWrite,
                                      pwk::os::Disposition::OpenExisting, &open),
                  0u);
        EXPECT_EQ(_drv_CopyOrRenameFile(file.c_str(), moved.c_str(), 1), 32);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_FALSE(fs::exists(moved));
        // Copying it is allowed: reading is what its sharing lets others do.
        EXPECT_EQ(_drv_CopyOrRenameFile(file.c_str(), moved.c_str(), 0), 0);
        EXPECT_EQ(Content(moved), "first");
        ASSERT_TRUE(fs::remove(moved));
    }
    EXPECT_EQ(_drv_CopyOrRenameFile(file.c_str(), existing.c_str(), 1), 80);
    EXPECT_EQ(Content(existing), "existing");
    ASSERT_EQ(_drv_CopyOrRenameFile(file.c_str(), moved.c_str(), 1), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Content(moved), "first");
    EXPECT_EQ(pwk::os::RenameFile(moved.c_str(), existing.c_str()), pwk::os::kErrorFileExists);
    EXPECT_EQ(pwk::os::RenameFile(file.c_str(), existing.c_str()), pwk::os::kErrorFileNotFound);
}

// A copy that fails leaves no target behind: neither a partial one nor an
// empty one.
TEST(HostNames, FailedCopyLeavesNoTarget) {
    pwk::test::TempDir dir;
    const std::string file = dir.File("a.bin");
    std::ofstream(file, std::ios::binary) << std::string(200000, 'a');
    const std::string target = dir.File("b.bin");
    pwk::os::FaultPlan::Reset();
    pwk::os::FaultPlan::FailWrite(2, pwk::os::kErrorDiskFull);
    EXPECT_EQ(_drv_CopyOrRenameFile(file.c_str(), target.c_str(), 0),
              static_cast<int32_t>(pwk::os::kErrorDiskFull));
    pwk::os::FaultPlan::Reset();
    EXPECT_FALSE(fs::exists(target));
    // A target that cannot be created: the error of its open (2 or 3).
    const std::string nowhere = dir.File("missing") + "/b.bin";
    const int32_t error = _drv_CopyOrRenameFile(file.c_str(), nowhere.c_str(), 0);
    EXPECT_TRUE(error == 2 || error == 3) << error;
    ASSERT_EQ(_drv_CopyOrRenameFile(file.c_str(), target.c_str(), 0), 0);
    EXPECT_EQ(Content(target), Content(file));
}

// The names in a folder.
std::vector<std::string> Names(const pwk::test::TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A copy onto an existing file replaces it only when the copy is complete: a
// write that fails leaves the old file, byte for byte, and nothing beside it;
// a file that another handle has open is not replaced at all.
TEST(HostNames, ACopyOntoAnExistingFileReplacesItOnlyWhenComplete) {
    pwk::test::TempDir dir;
    const std::string file = dir.File("a.bin");
    const std::string target = dir.File("b.bin");
    std::ofstream(file, std::ios::binary) << std::string(200000, 'a');
    std::ofstream(target, std::ios::binary) << "the old content";
    const std::vector<std::string> before = Names(dir);
    for (uint32_t n : {1u, 2u, 4u}) {
        SCOPED_TRACE("write " + std::to_string(n) + " fails");
        pwk::os::FaultPlan::Reset();
        pwk::os::FaultPlan::FailWrite(n, pwk::os::kErrorDiskFull);
        EXPECT_EQ(_drv_CopyOrRenameFile(file.c_str(), target.c_str(), 0),
                  static_cast<int32_t>(pwk::os::kErrorDiskFull));
        pwk::os::FaultPlan::Reset();
        EXPECT_EQ(Content(target), "the old content");
        EXPECT_EQ(Names(dir), before);
    }
    {
        std::unique_ptr<pwk::os::File> open;
        ASSERT_EQ(pwk::os::File::Open(target.c_str(), pwk::os::Access::Read, pwk::os::Sharing::ReadWrite,
                                      pwk::os::Disposition::OpenExisting, &open),
                  0u);
        EXPECT_EQ(_drv_CopyOrRenameFile(file.c_str(), target.c_str(), 0), 32);
        EXPECT_EQ(Content(target), "the old content");
    }
#if !defined(_WIN32)
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
    ASSERT_EQ(_drv_CopyOrRenameFile(file.c_str(), target.c_str(), 0), 0);
    EXPECT_EQ(Content(target), Content(file));
    EXPECT_EQ(Names(dir), before);
#if !defined(_WIN32)
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Through a link the copy replaces the file the link names; the link stays.
    const std::string link = dir.File("link.bin");
    fs::create_symlink(target, link);
    std::ofstream(file, std::ios::binary) << "new through the link";
    ASSERT_EQ(_drv_CopyOrRenameFile(file.c_str(), link.c_str(), 0), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Content(target), "new through the link");
#endif
}

#if !defined(_WIN32)
// Between two file systems a rename moves the file, as MoveFileA moves it to
// another volume: copied whole, then deleted.
TEST(HostNames, RenameMovesAFileToAnotherFileSystem) {
    pwk::test::TempDir dir;
    pwk::os::FileIdentity here;
    pwk::os::FileIdentity there;
    if (pwk::os::IdentityOfName(dir.path().c_str(), &here) != 0 ||
        pwk::os::IdentityOfName("/dev/shm", &there) != 0 || here.volume == there.volume) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const std::string file = dir.File("a.bin");
    std::ofstream(file, std::ios::binary) << std::string(100000, 'm');
    const std::string moved = "/dev/shm/" + fs::path(dir.path()).filename().string() + ".bin";
    ASSERT_EQ(_drv_CopyOrRenameFile(file.c_str(), moved.c_str(), 1), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Content(moved), std::string(100000, 'm'));
    std::ofstream(file, std::ios::binary) << "again";
    EXPECT_EQ(_drv_CopyOrRenameFile(file.c_str(), moved.c_str(), 1), 80);
    EXPECT_EQ(pwk::os::RenameFile(file.c_str(), moved.c_str()), pwk::os::kErrorFileExists);
    EXPECT_TRUE(fs::exists(file));
    fs::remove(moved);
}
#endif

}  // namespace
