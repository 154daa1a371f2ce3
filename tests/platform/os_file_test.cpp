// OsFile: the mode word, the cipher on the way to and from the disk, the
// checks on unit lengths, the last write error, and the host's file services
// it stands on.
#include "storage/os_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hvrunx/os_services.h"
#include "platform/os.h"
#include "storage/internal_error.h"
#include "support/temp_dir.h"

namespace pwk {
namespace {

// Bits of the mode word, combined with |. With kDirect a missing file is created and a sharing
// violation comes back as access denied; without it the host's open does neither.
constexpr uint32_t kDirect = 0x100;
constexpr uint32_t kCreate = 0x200;
constexpr uint32_t kReadWrite = 0x2;
constexpr uint32_t kDenyWrite = 0x20;
constexpr uint32_t kDenyAll = 0x10;

// Turns a thrown InternalError into its code so that tests can compare it. 0 means that nothing
// was thrown; exceptions of other types pass through.
int32_t InternalErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const InternalError& error) {
        return error.code;
    }
    return 0;
}

// Byte i is seed + 7 * i modulo 256, so with seed 3 the bytes run 3, 10, 17. As 7 is odd, values
// repeat after 256 bytes, and the four 64-byte units within that stretch all differ.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

class OsFileTest : public ::testing::Test {
protected:
    // The bytes on the disk, read without a key.
    std::vector<uint8_t> RawBytes(uint32_t position, uint32_t length) {
        // A second handle on the file, so it works while the test's own handle is open, provided
        // that one denies no reading.
        OsFile raw;
        EXPECT_EQ(raw.Open(name.c_str(), kDirect, nullptr), 0u);
        std::vector<uint8_t> bytes(length);
        // Cuts the vector to the count actually read, so missing bytes show up as a difference in
        // size. The length must be a multiple of 64, as ReadAt throws otherwise.
        bytes.resize(raw.ReadAt(position, bytes.data(), length));
        return bytes;
    }
    test::TempDir dir;
    std::string name = dir.File("data.pwk");
};

// Golden values, computed apart from this code from the password walk (for
// "A": 0, 'A', 0, 'A', ... before the position numbers are added), the key
// permutation and the two self-encipherings. A change here breaks every
// enciphered file.
TEST(Cipher, KeyDerivationIsFixed) {
    const uint32_t keyA[16] = {0x0288a240, 0x72714bb4, 0x9aa0a99a, 0xcae0fa50, 0x3158b298, 0xcbb1dd58,
                               0xa2d0f288, 0xa5713a70, 0x02185550, 0x24e1b2b0, 0x9390d588, 0x6391fad0,
                               0x24d1cb90, 0xc5f1b320, 0xd2d16b50, 0xebb4db68};
    const uint32_t keySecret[16] = {0x81511520, 0xa5fdeda8, 0xc1010924, 0xcb6b3e52, 0xc2631624, 0xd4b312b4,
                                    0x2a291496, 0x3d2adf48, 0x52735220, 0xd7245728, 0x9488919a, 0x5355955c,
                                    0xf32acb20, 0xf9346a5a, 0xaa27b694, 0xf7149d58};
    uint32_t key[16];
    DeriveCipherKey("A", key);
    // Both sides are arrays of 32-bit words in the machine's own order, so the comparison does not
    // depend on endianness.
    EXPECT_EQ(0, memcmp(key, keyA, sizeof key));
    DeriveCipherKey("secret", key);
    EXPECT_EQ(0, memcmp(key, keySecret, sizeof key));

    const uint32_t enciphered[16] = {0x6e77fdbd, 0xaefdfeb9, 0x8c784b5f, 0xd26d4787, 0xb642def1, 0xd9fd41d9,
                                     0x303526bf, 0xc43a14e5, 0xf32f3d75, 0xd8a49299, 0x955299b1, 0x6271b679,
                                     0x47125915, 0x08cd121b, 0x0603d8b5, 0xfe72cac5};
    uint8_t unit[64];
    for (uint32_t i = 0; i < 16; ++i) {
        // Word 1 is 0x01020304 + 0x11 = 0x01020315, stored low byte first as 15 03 02 01. Writing
        // the bytes out this way gives the same unit on any machine.
        const uint32_t word = 0x01020304u * i + 0x11;
        for (int b = 0; b < 4; ++b) unit[4 * i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    EncipherUnit(unit, keySecret);
    for (uint32_t i = 0; i < 16; ++i) {
        // The top byte is cast first because a uint8_t is promoted to int, and a shift by 24 could
        // reach its sign bit.
        const uint32_t word = unit[4 * i] | unit[4 * i + 1] << 8 | unit[4 * i + 2] << 16 |
                              static_cast<uint32_t>(unit[4 * i + 3]) << 24;
        EXPECT_EQ(word, enciphered[i]) << i;
    }
}

TEST(Cipher, DecipherUndoesEncipherOnRandomUnits) {
    // A fixed seed, and the standard fixes this generator's sequence, so a failing round can be
    // repeated by its number.
    std::mt19937 random(20261222);
    for (int round = 0; round < 2000; ++round) {
        uint32_t key[16];
        uint8_t unit[64], original[64];
        for (uint32_t& word : key) word = random();
        for (uint8_t& byte : unit) byte = static_cast<uint8_t>(random());
        // Both cipher calls work in place, so the original has to be kept aside.
        memcpy(original, unit, sizeof unit);
        EncipherUnit(unit, key);
        DecipherUnit(unit, key);
        ASSERT_EQ(0, memcmp(unit, original, sizeof unit)) << round;
    }
}

TEST_F(OsFileTest, EnciphersOnTheDiskOnly) {
    const std::vector<uint8_t> plain = Pattern(256, 3);
    {
        // The block closes the file before it is opened again with other passwords.
        OsFile file;
        ASSERT_EQ(file.Open(name.c_str(), kDirect | kReadWrite, "pass"), 0u);
        EXPECT_TRUE(file.Enciphered());
        std::vector<uint8_t> buffer = plain;
        file.WriteAt(0, buffer.data(), 256);
        EXPECT_EQ(buffer, plain) << "the caller's buffer is left as it was";
        EXPECT_EQ(file.lastWriteError, 0u);
    }
    EXPECT_NE(RawBytes(0, 256), plain);

    struct Case {
        const char* password;
        bool readsPlain;
    };
    // A wrong password is not reported: the open and the read both succeed, and the bytes simply
    // are not the plain ones. "pasS" differs from the right password in the case of one letter.
    for (const Case c : {Case{"pass", true}, Case{"pasS", false}, Case{"", false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.password != nullptr ? c.password : "(none)");
        OsFile file;
        ASSERT_EQ(file.Open(name.c_str(), kDirect, c.password), 0u);
        std::vector<uint8_t> buffer(256);
        file.ReadExactAt(0, buffer.data(), 256);
        EXPECT_EQ(buffer == plain, c.readsPlain);
    }
}

TEST_F(OsFileTest, ShortReadsAtTheEndDecipherNothing) {
    OsFile file;
    ASSERT_EQ(file.Open(name.c_str(), kDirect | kReadWrite, "key"), 0u);
    std::vector<uint8_t> buffer = Pattern(128, 9);
    file.WriteAt(0, buffer.data(), 128);
    std::vector<uint8_t> read(256);
    // 256 bytes were asked for and 128 are there. Those two whole units come back still
    // enciphered, as the comparison with the raw bytes shows.
    EXPECT_EQ(file.ReadAt(0, read.data(), 256), 128u);
    read.resize(128);
    EXPECT_EQ(read, RawBytes(0, 128));
    EXPECT_EQ(file.ReadAt(128, read.data(), 64), 0u);
    // 64 + 128 = 192 runs past the 128 bytes of the file. Where ReadAt returns a smaller count,
    // ReadExactAt throws.
    EXPECT_EQ(InternalErrorOf([&] { file.ReadExactAt(64, read.data(), 128); }), 2172);
}

TEST_F(OsFileTest, LengthsMustBeWholeUnits) {
    OsFile file;
    ASSERT_EQ(file.Open(name.c_str(), kDirect | kReadWrite, nullptr), 0u);
    uint8_t buffer[192] = {};
    // Values around one and three units of 64 bytes, none of them a multiple. Reading and writing
    // throw different codes, which tells the two checks apart.
    for (const uint32_t length : {1u, 63u, 65u, 100u, 191u}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(InternalErrorOf([&] { file.ReadAt(0, buffer, length); }), 2272);
        EXPECT_EQ(InternalErrorOf([&] { file.WriteAt(0, buffer, length); }), 2286);
    }
    // The length check came before any byte was written.
    EXPECT_EQ(file.Length(), 0u);
}

TEST_F(OsFileTest, FailedWriteSkipsLaterWritesUntilCleared) {
    OsFile file;
    ASSERT_EQ(file.Open(name.c_str(), kDirect | kReadWrite, nullptr), 0u);
    std::vector<uint8_t> buffer = Pattern(64, 1);
    // The plan is shared by the whole process, so counts from earlier tests are cleared before a
    // write is numbered.
    os::FaultPlan::Reset();
    os::FaultPlan::FailWrite(1, os::kErrorDiskFull);
    // WriteAt reports an OS failure through lastWriteError, not by throwing. While that field is
    // nonzero, later writes are dropped.
    file.WriteAt(0, buffer.data(), 64);
    EXPECT_EQ(file.lastWriteError, os::kErrorDiskFull);
    file.WriteAt(0, buffer.data(), 64);
    EXPECT_EQ(os::FaultPlan::Writes(), 1u) << "the second write never reached the OS";
    EXPECT_EQ(file.Length(), 0u);
    // Clearing the field is the caller's task; the next write then goes through again.
    file.lastWriteError = 0;
    file.WriteAt(64, buffer.data(), 64);
    EXPECT_EQ(file.lastWriteError, 0u);
    // The write started at 64 in an empty file, so the length is 64 + 64 = 128 with a gap in
    // front.
    EXPECT_EQ(file.Length(), 128u);
    // Leaves no armed failure behind for the tests that follow.
    os::FaultPlan::Reset();
}

TEST_F(OsFileTest, ModeWordDecidesTheOpen) {
    OsFile missing;
    EXPECT_EQ(missing.Open(name.c_str(), kReadWrite, nullptr), os::kErrorFileNotFound)
        << "the host's open does not create";
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.Name(), name) << "the name is kept after a failed open";
    // An object without an open file reports length 0 instead of failing.
    EXPECT_EQ(missing.Length(), 0u);

    OsFile creator;
    ASSERT_EQ(creator.Open(name.c_str(), kDirect | kReadWrite, nullptr), 0u) << "a direct open creates";
    std::vector<uint8_t> buffer = Pattern(128, 5);
    creator.WriteAt(0, buffer.data(), 128);
    EXPECT_EQ(creator.Length(), 128u);
    creator.Close();
    EXPECT_FALSE(creator.IsOpen());
    EXPECT_EQ(creator.Length(), 0u);

    OsFile denyAll;
    ASSERT_EQ(denyAll.Open(name.c_str(), kReadWrite | kDenyAll, nullptr), 0u);
    OsFile second;
    // The same conflict is tried twice with one object; a refused open leaves it ready for another
    // try.
    EXPECT_EQ(second.Open(name.c_str(), kDirect, nullptr), os::kErrorAccessDenied) << "direct: 32 becomes 5";
    EXPECT_EQ(second.Open(name.c_str(), 0, nullptr), os::kErrorSharingViolation) << "the host's code as is";
    // Must close before the deny-write open below, which would otherwise be refused.
    denyAll.Close();

    OsFile denyWrite;
    ASSERT_EQ(denyWrite.Open(name.c_str(), kDenyWrite, nullptr), 0u);
    EXPECT_EQ(second.Open(name.c_str(), kDirect, nullptr), 0u) << "reading beside a deny-write open";
    EXPECT_EQ(second.Length(), 128u);
    // Both are closed first because the last open wants to write, which the deny-write handle
    // would forbid.
    second.Close();
    denyWrite.Close();

    OsFile truncating;
    ASSERT_EQ(truncating.Open(name.c_str(), kDirect | kCreate | kReadWrite, nullptr), 0u);
    // The 128 bytes written earlier are gone: kCreate empties a file that exists.
    EXPECT_EQ(truncating.Length(), 0u);
}

TEST_F(OsFileTest, DeleteRemovesTheFileByItsName) {
    OsFile file;
    ASSERT_EQ(file.Open(name.c_str(), kDirect | kReadWrite, nullptr), 0u);
    // Called on an open file: Delete closes the handle as well as removing the file.
    EXPECT_EQ(file.Delete(), 0u);
    EXPECT_FALSE(file.IsOpen());
    OsFile probe;
    // Opened without kDirect on purpose, since a direct open would create the file and hide the
    // deletion.
    EXPECT_EQ(probe.Open(name.c_str(), 0, nullptr), os::kErrorFileNotFound);
    // The object still knows its name after closing, so the second call looks for the file and
    // reports it missing.
    EXPECT_EQ(file.Delete(), os::kErrorFileNotFound);
}

TEST_F(OsFileTest, LocksBelongToTheHandle) {
    OsFile first, second, closed;
    ASSERT_EQ(first.Open(name.c_str(), kDirect | kReadWrite, nullptr), 0u);
    // Opened without kReadWrite, yet it can take the lock below once the first handle lets go.
    ASSERT_EQ(second.Open(name.c_str(), kDirect, nullptr), 0u);
    EXPECT_EQ(first.LockRange(os::kLockAreaBase + 1023, 1), 0u);
    EXPECT_EQ(first.LockRange(os::kLockAreaBase + 1023, 1), os::kErrorLockViolation);
    EXPECT_EQ(second.LockRange(os::kLockAreaBase + 1023, 1), os::kErrorLockViolation);
    first.UnlockRange(os::kLockAreaBase + 1023, 1);
    EXPECT_EQ(second.LockRange(os::kLockAreaBase + 1023, 1), 0u);
    EXPECT_EQ(closed.LockRange(os::kLockAreaBase, 1), 0u) << "no handle, nothing to lock";
    EXPECT_LT(first.readerSlot, 1023u);
}

TEST_F(OsFileTest, HostServicesKeepAPosition) {
    void* handle = nullptr;
    ASSERT_EQ(__OsCreateFile(name.c_str(), &handle, 0), 0u);
    EXPECT_EQ(__OsWriteFile(handle, "trace\r\n", 7), 0u);
    EXPECT_EQ(__OsGetFilePos(handle), 7u);
    // Origin 2 counts from the end and origin 1 from the current position, so the next seek gives
    // 7 - 2 = 5.
    EXPECT_EQ(__OsSeekFile(handle, 0, 2), 7u);
    EXPECT_EQ(__OsSeekFile(handle, -2, 1), 5u);
    // 5 - 6 would lie before the start, so the seek fails and the position stays at 5.
    EXPECT_EQ(__OsSeekFile(handle, -6, 1), 0xFFFFFFFFu);
    EXPECT_EQ(__OsWriteFile(handle, "!!", 2), 0u);
    // The two bytes replaced offsets 5 and 6. Had the position moved to the end, the length would
    // be 9.
    EXPECT_EQ(__OsGetFileLen(handle), 7u);
    __OsCloseFile(handle);
    ASSERT_EQ(__OsOpenFile(name.c_str(), &handle, 2), 0u);
    EXPECT_EQ(__OsSeekFile(handle, 0, 2), 7u);
    __OsCloseFile(handle);
}

// The plan armed here (the test program's copy of the OS layer) is the one
// the host runtime's copy obeys: there is one plan per process.
TEST_F(OsFileTest, FaultPlanReachesTheHostsWrites) {
    void* handle = nullptr;
    ASSERT_EQ(__OsCreateFile(name.c_str(), &handle, 0), 0u);
    os::FaultPlan::Reset();
    // Numbered from the Reset above: the first write passes and the second fails.
    os::FaultPlan::FailWrite(2, os::kErrorIoDevice);
    EXPECT_EQ(__OsWriteFile(handle, "one", 3), 0u);
    EXPECT_EQ(__OsWriteFile(handle, "two", 3), os::kErrorIoDevice);
    // The failed write is counted too, while the length below holds just the three bytes of "one".
    EXPECT_EQ(os::FaultPlan::Writes(), 2u);
    EXPECT_EQ(__OsGetFileLen(handle), 3u);
    os::FaultPlan::Reset();
    __OsCloseFile(handle);
}

}  // namespace
}  // namespace pwk
