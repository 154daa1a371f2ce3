// The header read through the view of the file's first page: another
// process's commit is seen at the next operation, through the view as through
// the read call, enciphered or not; a file that starts empty, grows past the
// page and shrinks again is read right all along; while a view exists no open
// cuts the file below the header; network file systems keep the read call.
#include <string>

#include "engine_support.h"
#include "platform/os.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace engine_test {
namespace {

using pwk::PwkFile;

const char* PasswordArg(const std::string& arg) { return arg.empty() ? nullptr : arg.c_str(); }

Bytes NumberedKey(int n) { return B("key" + std::to_string(100000 + n)); }
// Bytes without runs, which the pages would compress away.
Bytes NumberedValue(int n, size_t length) {
    Bytes value(length);
    for (size_t i = 0; i < length; ++i) value[i] = static_cast<uint8_t>(n + 7 * i);
    return value;
}

// args: file, password ("" for none), first key number, count, value length.
// Writes the keys in one operation and returns the commit's result.
PWK_CHILD(CommitNumbered) {
    PwkFile file;
    if (file.Open(args[0].c_str(), kSharedMode, PasswordArg(args[1])) != 0) return 101;
    file.EnterWriteMode();
    const int first = std::stoi(args[2]);
    for (int n = first; n < first + std::stoi(args[3]); ++n) {
        Put(file, NumberedKey(n), NumberedValue(n, std::stoul(args[4])));
    }
    return static_cast<int>(file.EndOperation());
}

// args: file, first key number, count. Erases the keys, commits and cuts the
// file to its data end.
PWK_CHILD(EraseNumberedAndTruncate) {
    PwkFile file;
    if (file.Open(args[0].c_str(), kSharedMode, nullptr) != 0) return 101;
    file.EnterWriteMode();
    const int first = std::stoi(args[1]);
    for (int n = first; n < first + std::stoi(args[2]); ++n) Erase(file, NumberedKey(n));
    if (file.EndOperation() != 0) return 102;
    pwk::TruncateToDataEnd(file);
    return static_cast<int>(file.EndOperation());
}

// args: file, "truncate" or "create". Tries to cut the file to nothing, by a
// truncation or by an open that creates it afresh: 0 when it did, 1 when it
// was refused because a view exists, 2 for any other error.
PWK_CHILD(CutFile) {
    namespace os = pwk::os;
    std::unique_ptr<os::File> file;
    const bool create = args[1] == "create";
    uint32_t error =
        os::File::Open(args[0].c_str(), os::Access::ReadWrite, os::Sharing::ReadWrite,
                       create ? os::Disposition::CreateAlways : os::Disposition::OpenExisting, &file);
    if (error == 0 && !create) error = file->Truncate(0);
    return error == 0 ? 0 : error == os::kErrorUserMappedFile ? 1 : 2;
}

uint64_t LengthOf(PwkFile& file) { return file.Size(); }

struct Road {
    bool mapped;
    const char* password;  // "" for none
};

class HeaderViewTest : public ::testing::TestWithParam<Road> {
protected:
    pwk::test::TempDir dir;
    std::string name = dir.File("v.pwk");
};

TEST_P(HeaderViewTest, SeesAnotherProcessesCommitAtTheNextOperation) {
    const Road road = GetParam();
    ASSERT_EQ(pwk::test::RunChild("CommitNumbered", {name, road.password, "0", "1", "10"}), 0);
    PwkFile file;
    file.osFile->mapHead = road.mapped;
    ASSERT_EQ(file.Open(name.c_str(), kSharedMode, PasswordArg(road.password)), 0u);
    EXPECT_EQ(ReadAll(file).size(), 1u);
    file.EndOperation();
    EXPECT_EQ(file.osFile->HeadMapped(), road.mapped);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(
            pwk::test::RunChild("CommitNumbered", {name, road.password, std::to_string(round), "1", "10"}),
            0);
        EXPECT_NE(Find(file, NumberedKey(round)), nullptr) << "the commit was not seen";
        EXPECT_EQ(ReadAll(file).size(), static_cast<size_t>(round + 1));
        file.EndOperation();
    }
    EXPECT_EQ(file.osFile->HeadMapped(), road.mapped);
    file.Close();
}

INSTANTIATE_TEST_SUITE_P(Roads, HeaderViewTest,
                         ::testing::Values(Road{true, ""}, Road{true, "secret"}, Road{false, ""},
                                           Road{false, "secret"}),
                         [](const auto& info) {
                             return std::string(info.param.mapped ? "View" : "ReadCall") +
                                    (info.param.password[0] != '\0' ? "Enciphered" : "Plain");
                         });

TEST(HeaderView, FileThatGrowsAndShrinksUnderTheView) {
    pwk::test::TempDir dir;
    const std::string name = dir.File("g.pwk");
    PwkFile file;
    ASSERT_EQ(file.Open(name.c_str(), kSharedMode, nullptr), 0u);
    file.EndOperation();
    EXPECT_EQ(LengthOf(file), 0u);
    EXPECT_FALSE(file.osFile->HeadMapped()) << "an empty file has no header to map";

    // The first header appears: read by a call, and mapped from then on.
    ASSERT_EQ(pwk::test::RunChild("CommitNumbered", {name, "", "0", "1", "10"}), 0);
    EXPECT_EQ(ReadAll(file).size(), 1u);
    file.EndOperation();
    EXPECT_TRUE(file.osFile->HeadMapped());

    // Far past the mapped page.
    ASSERT_EQ(pwk::test::RunChild("CommitNumbered", {name, "", "1", "400", "300"}), 0);
    EXPECT_EQ(ReadAll(file).size(), 401u);
    const uint64_t grown = LengthOf(file);
    file.EndOperation();
    EXPECT_GT(grown, 100000u);

    // Shorter again, cut by another process (which Windows refuses while the
    // view exists: the file then keeps its length, and reads the same).
    ASSERT_EQ(pwk::test::RunChild("EraseNumberedAndTruncate", {name, "41", "360"}), 0);
    EXPECT_EQ(ReadAll(file).size(), 41u);
    const uint64_t shrunk = LengthOf(file);
    file.EndOperation();
#if !defined(_WIN32)
    EXPECT_LT(shrunk, grown / 4);
#endif

    // Nothing cuts the header from under the view.
    for (const char* how : {"truncate", "create"}) {
        EXPECT_EQ(pwk::test::RunChild("CutFile", {name, how}), 1) << how;
    }
    EXPECT_EQ(ReadAll(file).size(), 41u);
    file.EndOperation();

    // This process's own cut, as at a close, gives the view up and maps again.
    ASSERT_EQ(pwk::test::RunChild("EraseNumberedAndTruncate", {name, "1", "40"}), 0);
    file.EnterWriteMode();
    pwk::TruncateToDataEnd(file);
    file.EnterReadMode();
    const uint64_t cut = LengthOf(file);
    EXPECT_LT(cut, shrunk / 4);
    EXPECT_EQ(ReadAll(file), (Model{{NumberedKey(0), NumberedValue(0, 10)}}));
    file.EndOperation();
    EXPECT_TRUE(file.osFile->HeadMapped());
    ASSERT_EQ(pwk::test::RunChild("CommitNumbered", {name, "", "1", "1", "10"}), 0);
    EXPECT_EQ(ReadAll(file).size(), 2u) << "the new view sees the commits";
    file.EndOperation();
    file.Close();
    EXPECT_EQ(pwk::test::RunChild("CutFile", {name, "truncate"}), 0) << "only the view refused the cut";
}

// The platform's view itself: only of a file that holds the header, the
// same view on a second call, showing another handle's writes; the handle
// with the view cuts nothing until it gives the view up.
TEST(HeaderView, PlatformViewOfTheFirstBytes) {
    namespace os = pwk::os;
    pwk::test::TempDir dir;
    const std::string name = dir.File("p.bin");
    std::unique_ptr<os::File> viewer;
    std::unique_ptr<os::File> writer;
    ASSERT_EQ(os::File::Open(name.c_str(), os::Access::ReadWrite, os::Sharing::ReadWrite,
                             os::Disposition::CreateAlways, &viewer),
              0u);
    ASSERT_EQ(os::File::Open(name.c_str(), os::Access::ReadWrite, os::Sharing::ReadWrite,
                             os::Disposition::OpenExisting, &writer),
              0u);
    Bytes bytes(os::kHeadViewLength, 0x5A);
    uint32_t written = 0;
    ASSERT_EQ(writer->WriteAt(0, bytes.data(), os::kHeadViewLength - 1, &written), 0u);
    const uint8_t* view = reinterpret_cast<const uint8_t*>(&written);
    EXPECT_EQ(viewer->MapHead(&view), os::kErrorInvalidParameter) << "one byte short of the header";
    EXPECT_EQ(view, nullptr);

    ASSERT_EQ(writer->WriteAt(0, bytes.data(), os::kHeadViewLength, &written), 0u);
    ASSERT_EQ(viewer->MapHead(&view), 0u);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(Bytes(view, view + os::kHeadViewLength), bytes);
    const uint8_t changed[1] = {0xC3};
    ASSERT_EQ(writer->WriteAt(os::kHeadViewLength - 1, changed, 1, &written), 0u);
    EXPECT_EQ(view[os::kHeadViewLength - 1], 0xC3) << "the view shows the write at once";
    const uint8_t* again = nullptr;
    ASSERT_EQ(viewer->MapHead(&again), 0u);
    EXPECT_EQ(again, view);

    EXPECT_EQ(viewer->Truncate(256), os::kErrorUserMappedFile);
    EXPECT_EQ(writer->Truncate(100), os::kErrorUserMappedFile);
    viewer->UnmapHead();
    EXPECT_EQ(viewer->Truncate(1024), 0u);
    EXPECT_EQ(writer->Truncate(100), 0u) << "the view is given up, its lock with it";
}

#if !defined(_WIN32)
TEST(HeaderView, NetworkFileSystemsKeepTheReadCall) {
    const struct {
        uint64_t type;
        bool network;
    } cases[] = {
        {0x6969, true},
        {0x517B, true},
        {0xFF534D42, true},
        {0xFE534D42, true},
        {0x65735546, true},
        {0x01021997, true},
        {0x00C36400, true},
        {0xEF53, false} /* ext4 */,
        {0x01021994, false} /* tmpfs */,
        {0x58465342, false} /* XFS */,
        {0x9123683E, false} /* Btrfs */,
        {0x794C7630, false} /* overlay */,
    };
    for (const auto& c : cases)
        EXPECT_EQ(pwk::os::NetworkFileSystemType(c.type), c.network) << std::hex << c.type;
}
#else
TEST(HeaderView, NetworkFileSystemsKeepTheReadCall) {
    // GetDriveTypeA: 0 unknown, 1 no root, 2 removable, 3 fixed, 4 remote, 5 CD-ROM, 6 RAM disk.
    const bool network[] = {true, true, false, false, true, false, false};
    for (uint32_t type = 0; type < 7; ++type)
        EXPECT_EQ(pwk::os::NetworkDriveType(type), network[type]) << type;
}
#endif

}  // namespace
}  // namespace engine_test
