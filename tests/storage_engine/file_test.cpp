// PwkFile: the header on disk, opening, the number counter and the locks.
#include <algorithm>
#include <cstring>
#include <set>

#include "engine_support.h"
#include "reference/reference_writer.h"
#include "storage/coding.h"
#include "support/temp_dir.h"

namespace engine_test {
namespace {

using pwk::FileHeader;
using pwk::PwkFile;

// The storage engine's numbered checks: those of its format, and the range of
// the checks new in this implementation (internal_error.h).
bool IsStorageCheck(int32_t code) {
    static const std::set<int32_t> kFormatChecks = {
        231,  232,  256,  300,  337,  522,  530,  706,  780,  824,  1013, 1143, 1163, 1164, 1173, 1194, 1203,
        1364, 1477, 1602, 1659, 1678, 1735, 1781, 1891, 1894, 2172, 2272, 2277, 2286, 2328, 2341, 2352};
    // The upper bound is exclusive, so 2459 is the last code of the range. Zero, which
    // InternalErrorOf returns when nothing is raised, is not accepted here; the caller has to
    // allow it separately.
    return kFormatChecks.count(code) == 1 || (code >= 2400 && code < 2460);
}

// Gives the fields distinct values, so that a swapped or shifted field shows up as a wrong number
// at a known offset.
TEST(FileHeader, EncodesEveryFieldAtItsOffset) {
    FileHeader h;
    h.shadowStart = 0x11223344;
    h.shadowEnd = 0x11223345;
    pwk::SetSignature(h);
    h.reserved = 0xBEEF;
    const uint8_t number[4] = {0x01, 0x02, 0x03, 0x04};
    std::memcpy(h.numberCounter, number, 4);
    h.changeCounter = 7;
    h.rootPage = 9;
    for (int s = 0; s < pwk::kSizeClasses; ++s) {
        h.regionStart[s] = 100 + s;
        h.regionEnd[s] = 200 + s;
    }
    uint8_t bytes[512];
    pwk::EncodeHeader(h, bytes);
    EXPECT_EQ(pwk::LoadLE32(bytes + 0x00), 0u);
    EXPECT_EQ(pwk::LoadLE16(bytes + 0x04), 0x200u);
    EXPECT_EQ(pwk::LoadLE32(bytes + 0x06), 0x11223344u);
    EXPECT_EQ(pwk::LoadLE32(bytes + 0x0a), 0x11223345u);
    EXPECT_EQ(std::memcmp(bytes + 0x0e, "pInE", 4), 0);
    EXPECT_EQ(pwk::LoadLE16(bytes + 0x12), 0xBEEFu);
    EXPECT_EQ(std::memcmp(bytes + 0x14, number, 4), 0);
    EXPECT_EQ(pwk::LoadLE32(bytes + 0x18), 7u);
    EXPECT_EQ(pwk::LoadLE32(bytes + 0x1c), 9u);
    // The region starts take 4 bytes per class from 0x20, so class 59 lies at 0x10c and holds 100
    // + 59 = 159. The ends follow at 0x110, and the end of class 59 at 0x1fc fills the last 4 of
    // the 512 bytes.
    EXPECT_EQ(pwk::LoadLE32(bytes + 0x20 + 4 * 59), 159u);
    EXPECT_EQ(pwk::LoadLE32(bytes + 0x110), 200u);
    EXPECT_EQ(pwk::LoadLE32(bytes + 0x1fc), 259u);

    FileHeader back = pwk::DecodeHeader(bytes);
    uint8_t again[512];
    pwk::EncodeHeader(back, again);
    // Comparing the encoded bytes covers the whole header at once: a field that decoding drops or
    // changes makes the second image differ.
    EXPECT_EQ(std::memcmp(bytes, again, 512), 0);
}

// Each case starts from a default header, which is valid with every region empty, and changes it
// before RegionsValid judges it.
TEST(FileHeader, RegionInvariants) {
    struct Case {
        const char* name;
        std::function<void(FileHeader&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"all empty", [](FileHeader&) {}, true},
        {"dense",
         [](FileHeader& h) {
             // Class 1 covers units 0 to 2 and class 2 one block, units 3 and 4. The regions after
             // a filled one must move up with it even when they are empty, hence the loops that
             // set start and end to 3 and then to 5.
             h.regionEnd[1] = 3;
             for (int s = 2; s < 60; ++s) h.regionStart[s] = h.regionEnd[s] = 3;
             h.regionEnd[2] = 5;
             for (int s = 3; s < 60; ++s) h.regionStart[s] = h.regionEnd[s] = 5;
         },
         true},
        {"region 1 not at unit 0",
         [](FileHeader& h) {
             // All regions from class 1 on are empty at unit 1, so they still follow one another
             // and only the start of region 1 breaks a rule.
             h.regionStart[1] = 1;
             for (int s = 1; s < 60; ++s) h.regionEnd[s] = h.regionStart[s] = 1;
         },
         false},
        {"class 0 not empty", [](FileHeader& h) { h.regionEnd[0] = 1; }, false},
        {"size not a multiple of the class",
         [](FileHeader& h) {
             for (int s = 2; s < 60; ++s) h.regionStart[s] = h.regionEnd[s] = 0;
             // Four units cannot be divided into blocks of 3. The later regions move up to 4, so
             // that the order of the regions stays right and the size is what is refused.
             h.regionEnd[3] = 4;
             for (int s = 4; s < 60; ++s) h.regionStart[s] = h.regionEnd[s] = 4;
         },
         false},
        {"regions overlap",
         [](FileHeader& h) {
             h.regionEnd[1] = 4;
             // Region 2 covers units 2 and 3, which region 1, ending at 4, already holds. Its size
             // of 2 fits its class, so the overlap is the broken rule.
             h.regionStart[2] = 2;
             h.regionEnd[2] = 4;
             for (int s = 3; s < 60; ++s) h.regionStart[s] = h.regionEnd[s] = 4;
         },
         false},
        {"data reaches the lock area", [](FileHeader& h) { h.regionEnd[59] = 0x7fffffff / 256 + 59 * 2; },
         false},
    };
    for (const Case& c : cases) {
        FileHeader h;
        c.change(h);
        EXPECT_EQ(pwk::RegionsValid(h), c.valid) << c.name;
    }
    FileHeader empty;
    // Without blocks the data ends right behind the 512-byte header.
    EXPECT_EQ(pwk::HeaderDataEnd(empty), 512u);
}

class FileTest : public ::testing::Test {
protected:
    // Must stay declared before name, whose initializer calls dir.File: members are initialized in
    // order of declaration. Each test gets its own fixture and so starts without a file.
    pwk::test::TempDir dir;
    std::string name = dir.File("a.pwk");
};

// Follows one small commit down to the bytes: 512 for the header, 256 for the leaf's block and 512
// for the header copy make 1280. The change counter goes from 1 in memory to 2 in the copy and 3
// in the final header.
TEST_F(FileTest, FirstCommitOfANewFileWritesThe1280ByteFile) {
    auto file = OpenFile(name);
    file->EnterWriteMode();
    pwk::InsertEntry(*file, MakeEntry(B("AB"), B("xyz")));
    EXPECT_EQ(file->header.changeCounter, 1u) << "the tree is created in memory";
    EXPECT_EQ(file->EndOperation(), 0u);
    file->Close();

    Bytes bytes = ReadFileBytes(name);
    ASSERT_EQ(bytes.size(), 1280u);
    FileHeader h = pwk::DecodeHeader(bytes.data());
    EXPECT_TRUE(pwk::HasSignature(h));
    EXPECT_EQ(h.blockLength, 0x200u);
    EXPECT_EQ(h.regionStart[1], 0);
    // The single leaf takes unit 0, so region 1 ends at 1 and the empty regions above it all stand
    // at 1.
    EXPECT_EQ(h.regionEnd[1], 1);
    for (int s = 2; s < 60; ++s) {
        EXPECT_EQ(h.regionStart[s], 1) << s;
        EXPECT_EQ(h.regionEnd[s], 1) << s;
    }
    EXPECT_EQ(h.rootPage, 0);
    // Equal start and end mean an empty shadow area: the commit is complete. The bytes of the old
    // area still lie in the file from 768 on, which is why it is 1280 bytes long.
    EXPECT_EQ(h.shadowStart, 768u);
    EXPECT_EQ(h.shadowEnd, 768u);
    EXPECT_EQ(h.changeCounter, 3u);

    // The leaf: the worked example of a whole page, stored unencoded.
    const uint8_t leaf[] = {0x00, 0x02, 0x00, 0x00, 0x1C, 0x00, 0x1C, 0x00, 0x1C, 0x00,
                            0x02, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x05,
                            0x00, 0x02, 0x00, 0x41, 0x42, 0x78, 0x79, 0x7A};
    EXPECT_EQ(std::memcmp(bytes.data() + 512, leaf, sizeof leaf), 0);
    // The leaf is 28 bytes long, so the filler runs from byte 540 to the end of the 256-byte block
    // at 768.
    for (size_t i = 512 + sizeof leaf; i < 768; ++i) ASSERT_EQ(bytes[i], 0xB0) << i;
    // The header copy of the first phase, which recorded its own shadow area.
    FileHeader copy = pwk::DecodeHeader(bytes.data() + 768);
    EXPECT_EQ(copy.changeCounter, 2u);
    EXPECT_EQ(copy.shadowStart, 768u);
    // At this phase the area is in force and spans 768 to 1280, just the length of this one header
    // copy.
    EXPECT_EQ(copy.shadowEnd, 1280u);

    auto again = OpenFile(name);
    EXPECT_EQ(ReadAll(*again), (Model{{B("AB"), B("xyz")}}));
}

// Each image must make Open return 36 and leave the operating system file closed. Inside the loop
// c.name is the label of the case, while name is the fixture's path.
TEST_F(FileTest, OpenRefusesWhatIsNoHeader) {
    struct Case {
        const char* name;
        std::function<Bytes()> image;
    };
    // The lambdas below capture these options and the entries by reference and run in the loop at
    // the end of the test, so all of them have to live until then.
    pwk::reference::Options badSignature;
    badSignature.damage = pwk::reference::Damage::BadSignature;
    pwk::reference::Options shortHeader;
    shortHeader.damage = pwk::reference::Damage::ShortHeader;
    const std::vector<pwk::reference::Entry> entries = {{B("k"), B("v")}};
    const Case cases[] = {
        {"one byte", [] { return Bytes(1, 'p'); }},
        {"511 bytes", [] { return Bytes(511, 0); }},
        {"bad signature", [&] { return pwk::reference::BuildFile(entries, badSignature).bytes; }},
        {"short header", [&] { return pwk::reference::BuildFile(entries, shortHeader).bytes; }},
        {"broken regions",
         [&] {
             Bytes bytes = pwk::reference::BuildFile(entries).bytes;
             // Region starts begin at 0x20 with 4 bytes per class, so this is the start of region
             // 1.
             pwk::StoreLE32(bytes.data() + 0x20 + 4, 1);  // region 1 must start at unit 0
             return bytes;
         }},
        {"shadow area inside the data",
         [&] {
             Bytes bytes = pwk::reference::BuildFile(entries).bytes;
             // The area from 512 to 1024 would cover the first block, which begins directly behind
             // the header.
             pwk::StoreLE32(bytes.data() + 0x06, 512);
             pwk::StoreLE32(bytes.data() + 0x0a, 1024);
             return bytes;
         }},
        // Counter 0 says "no tree yet": accepted over blocks, the next write
        // would start an empty tree and every entry would be gone.
        {"change counter 0 over blocks",
         [&] {
             pwk::reference::Options noTree;
             noTree.changeCounter = 0;
             return pwk::reference::BuildFile(entries, noTree).bytes;
         }},
        {"root page in no region",
         [&] {
             pwk::reference::Options lost;
             lost.damage = pwk::reference::Damage::BlockInNoRegion;
             return pwk::reference::BuildFile(entries, lost).bytes;
         }},
        {"root page inside a block",
         [&] {
             // The value must be too large for one 256-byte unit. Only in a block of two or more
             // units does rootPage + 1 point into the middle of a block and not at the next one.
             Bytes value(700);
             for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
             std::vector<pwk::reference::Entry> large = {{B("k"), value}};
             pwk::reference::FileImage image = pwk::reference::BuildFile(large);
             EXPECT_GE(image.committed.pages[0].sizeClass, 2u);
             pwk::StoreLE32(image.bytes.data() + 0x1c, static_cast<uint32_t>(image.committed.rootPage + 1));
             return image.bytes;
         }},
    };
    for (const Case& c : cases) {
        WriteFileBytes(name, c.image());
        PwkFile file;
        // Calls Open directly, because the OpenFile helper expects success.
        EXPECT_EQ(file.Open(name.c_str(), kSharedMode, nullptr), 36u) << c.name;
        EXPECT_FALSE(file.osFile->IsOpen()) << c.name;
    }
}

// Reads a file that the engine did not write itself, in two ways: CheckTree goes through the pages
// from the root, ReadAll steps from entry to entry with NextEntry. Both must give the same
// contents.
TEST_F(FileTest, OpensAFileOfTheReferenceWriter) {
    std::vector<pwk::reference::Entry> entries;
    Model expected;
    for (int i = 0; i < 3000; ++i) {
        char key[16];
        // The padding to five digits makes the order of the loop the byte order of the keys:
        // key00009 comes before key00010.
        snprintf(key, sizeof key, "key%05d", i);
        // The fill byte wraps at 256, so entry 300 holds 40 bytes of value 44.
        entries.push_back({B(key), Bytes(40, static_cast<uint8_t>(i))});
        expected.emplace(B(key), Bytes(40, static_cast<uint8_t>(i)));
    }
    auto image = pwk::reference::BuildFile(entries);
    // With a single level there would be no separators or child pages for CheckTree to verify.
    ASSERT_GT(image.committed.levels, 1);
    WriteFileBytes(name, image.bytes);
    auto file = OpenFile(name);
    Model contents;
    TreeShape shape = CheckTree(*file, &contents);
    EXPECT_EQ(contents, expected);
    EXPECT_EQ(shape.levels, image.committed.levels);
    EXPECT_EQ(ReadAll(*file), expected);
}

TEST_F(FileTest, DamagedBlocksRaiseTheirChecks) {
    using pwk::reference::Damage;
    struct Case {
        Damage damage;
        // Holds every code that counts as a right answer for the damage; an undecodable page may
        // be noticed by any one of several checks.
        std::vector<int32_t> codes;
    };
    const Case cases[] = {
        {Damage::StoredLengthMismatch, {1477}},
        {Damage::UndecodablePage, {1602, 2400, 2402, 2403, 2405}},
        {Damage::KeysOutOfOrder, {2422}},
    };
    std::vector<pwk::reference::Entry> entries;
    for (int i = 0; i < 400; ++i) entries.push_back({B("k" + std::to_string(1000 + i)), Bytes(30, 1)});
    for (const Case& c : cases) {
        pwk::reference::Options options;
        options.damage = c.damage;
        options.damagedLeaf = 1;
        WriteFileBytes(name, pwk::reference::BuildFile(entries, options).bytes);
        // The open itself must succeed, since OpenFile expects no error. The damage sits in a leaf
        // and is to be raised by the walk in ReadAll.
        auto file = OpenFile(name);
        int32_t code = InternalErrorOf([&] { ReadAll(*file); });
        // No list contains 0, so a walk that ends without an internal error fails here as well.
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end())
            << static_cast<int>(c.damage) << " raised " << code;
    }
}

// Whatever bytes a damaged file holds, reading it ends, either with its
// entries or with an internal error: it never reads out of bounds or loops.
// Every call of the walk answers: an entry beyond the one before, none at the
// end, or one of the engine's numbered checks; the walk takes no more calls
// than there are entries.
TEST_F(FileTest, RandomDamageNeverCrashes) {
    {
        auto file = OpenFile(name);
        file->EnterWriteMode();
        std::mt19937 random(5);
        // Random keys can repeat, and Put then replaces the entry, so 1500 is an upper limit for
        // the number of entries besides the empty key. Every seventh value has 900 bytes, which
        // mixes large entries with small ones.
        for (int i = 0; i < 1500; ++i)
            Put(*file, RandomKey(random, 10), RandomValue(random, i % 7 == 0 ? 900 : 30));
        ASSERT_EQ(file->EndOperation(), 0u);
        file->Close();
    }
    const Bytes image = ReadFileBytes(name);
    const size_t dataEnd = pwk::HeaderDataEnd(pwk::DecodeHeader(image.data()));
    std::mt19937 random(11);
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        Bytes damaged = image;
        int flips = std::uniform_int_distribution<int>(1, 8)(random);
        for (int i = 0; i < flips; ++i) {
            // The damage stays behind the 512-byte header and before the end of the data. The
            // header remains whole, as OpenFile expects an open without error.
            size_t at = std::uniform_int_distribution<size_t>(512, dataEnd - 1)(random);
            // The new byte can equal the old one, so a round may change nothing; code 0 is
            // therefore a valid result.
            damaged[at] = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(random));
        }
        WriteFileBytes(name, damaged);
        auto file = OpenFile(name);
        size_t calls = 0;
        const int32_t code = InternalErrorOf([&] {
            const pwk::TreeEntry* entry = pwk::FindExact(*file, nullptr, 0);
            Bytes last;
            // From the empty key, 1500 entries take 1500 calls plus one that returns null, 1501 in
            // all. The condition lets one more call through, so a walk that is too long reaches
            // 1502 and fails the check after it instead of looping on.
            while (entry != nullptr && calls <= 1501) {
                entry = pwk::NextEntry(*file, entry);
                ++calls;
                if (entry == nullptr) break;
                Bytes key(entry->Key(), entry->Key() + entry->keyLength);
                // last starts out empty, equal to the key the walk begins at, so the first key
                // found must already be greater.
                EXPECT_LT(last, key) << "round " << round << ": a walk that does not advance";
                last = std::move(key);
            }
        });
        EXPECT_LE(calls, 1501u) << "round " << round << ": a walk longer than the entries";
        EXPECT_TRUE(code == 0 || IsStorageCheck(code)) << "round " << round << ": " << code;
        if (code != 0) ++refused;
    }
    // Guards the test itself: if no round raised a check, the damage would not have reached
    // anything the engine verifies.
    EXPECT_GT(refused, 0);
}

TEST_F(FileTest, EncipheredFileNeedsItsPassword) {
    {
        PwkFile file;
        ASSERT_EQ(file.Open(name.c_str(), kSharedMode, "secret"), 0u);
        file.EnterWriteMode();
        Put(file, B("k"), B("hidden value"));
        ASSERT_EQ(file.EndOperation(), 0u);
        file.Close();
    }
    const Bytes bytes = ReadFileBytes(name);
    const Bytes plain = B("hidden");
    // Searches the entire file, header and shadow area included, for the start of the value in
    // plain text.
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), plain.begin(), plain.end()), bytes.end());
    struct Case {
        const char* password;
        uint32_t result;
    };
    // A password that differs only in the case of one letter gets the same result as no password
    // at all.
    for (const Case& c : {Case{"secret", 0u}, Case{"Secret", 36u}, Case{nullptr, 36u}}) {
        PwkFile file;
        EXPECT_EQ(file.Open(name.c_str(), kSharedMode, c.password), c.result)
            << (c.password ? c.password : "none");
        // A refused open leaves nothing to read; the entries are compared only for the right
        // password.
        if (c.result == 0) {
            file.EndOperation();
            EXPECT_EQ(ReadAll(file), (Model{{B("k"), B("hidden value")}}));
        }
    }
}

TEST_F(FileTest, NumberCounterCarriesAndEnds) {
    auto file = OpenFile(name);
    uint8_t number[4];
    // A number may be drawn in write mode only; before EnterWriteMode the call raises internal
    // error 1163.
    EXPECT_EQ(InternalErrorOf([&] { file->NextNumber(number); }), 1163) << "read mode";
    file->EnterWriteMode();
    // The counter is big-endian: adding 1 to 00 00 00 FF carries into the third byte and gives 00
    // 00 01 00.
    const uint8_t start[4] = {0x00, 0x00, 0x00, 0xFF};
    file->SetTableNumber(start);
    file->NextNumber(number);
    const uint8_t next[4] = {0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(number, next, 4), 0);
    EXPECT_TRUE(file->changed);

    // One number is left: the first call gives FD FF FF FF, the second finds the counter at its
    // end.
    const uint8_t nearEnd[4] = {0xFD, 0xFF, 0xFF, 0xFE};
    file->SetTableNumber(nearEnd);
    EXPECT_EQ(file->NextNumber(number), 0u);
    EXPECT_EQ(number[0], 0xFD);
    // Exhausted: an ordinary error that changes nothing.
    EXPECT_EQ(file->NextNumber(number), pwk::kErrorNumbersExhausted);
    // After the refused call the caller's buffer and the counter both still hold the last number
    // given out.
    EXPECT_EQ(std::memcmp(number, file->header.numberCounter, 4), 0);
    const uint8_t last[4] = {0xFD, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(file->header.numberCounter, last, 4), 0);
}

TEST_F(FileTest, NumberCounterIsCommittedBigEndian) {
    {
        auto file = OpenFile(name);
        file->EnterWriteMode();
        pwk::InsertEntry(*file, MakeEntry(B("x"), B("")));
        uint8_t number[4];
        for (int i = 0; i < 300; ++i) file->NextNumber(number);
        EXPECT_EQ(file->EndOperation(), 0u);
        file->Close();
    }
    Bytes bytes = ReadFileBytes(name);
    // 300 is 0x12C, stored as 00 00 01 2C. The size matters: it needs two bytes, so a wrong byte
    // order would be seen.
    EXPECT_EQ(pwk::LoadBE32(bytes.data() + 0x14), 300u);
}

// Two handles on one path stand for two users of the file. A hold excludes the other handle from
// the same number only, and is free again once released.
TEST_F(FileTest, LocksBetweenTwoHandles) {
    auto a = OpenFile(name);
    auto b = OpenFile(name);
    EXPECT_EQ(a->Hold(5), 0u);
    EXPECT_NE(b->Hold(5), 0u) << "hold 5 is taken";
    EXPECT_EQ(b->Hold(6), 0u);
    a->ReleaseHold(5);
    EXPECT_EQ(b->Hold(5), 0u);
    EXPECT_EQ(a->Hold(0xFFFFFFFFu), 0u) << "the largest hold lies above the writer byte";
    // Succeeds while the hold 0xFFFFFFFF is still taken, which shows that the two do not fall on
    // the same byte.
    EXPECT_EQ(a->Lock(0, PwkFile::kWriterLock, false), 0u);

    // Two readers side by side take different slots.
    a->Unlock(0, PwkFile::kWriterLock);
    // Makes both handles prefer the same slot, so that the second one has to move on to another
    // instead of failing.
    b->osFile->readerSlot = a->osFile->readerSlot;
    EXPECT_EQ(a->Lock(0, PwkFile::kReaderSlotLock, true), 0u);
    EXPECT_EQ(b->Lock(0, PwkFile::kReaderSlotLock, true), 0u);
    EXPECT_NE(a->osFile->readerSlot, b->osFile->readerSlot);
    // Neither reader has given up its slot yet, and the lock on all slots needs every one of them
    // free.
    EXPECT_NE(a->Lock(0, PwkFile::kAllSlotsLock, false), 0u) << "a reader is inside an operation";

    // These two kinds of lock are used with 0 as first argument elsewhere in the tests; with 3,
    // Lock raises 2328 and Unlock raises 2352.
    EXPECT_EQ(InternalErrorOf([&] { a->Lock(3, PwkFile::kReaderSlotLock, false); }), 2328);
    EXPECT_EQ(InternalErrorOf([&] { a->Unlock(3, PwkFile::kAllSlotsLock); }), 2352);
}

// A committer that waits at the commit gate holds back a reader within a
// bounded number of its operations, although the reader does not test the gate
// at every one; while the gate is held, every try tests it again.
TEST_F(FileTest, ReaderTestsTheCommitGateEveryFewOperations) {
    auto reader = OpenFile(name);
    auto committer = OpenFile(name);
    reader->EndOperation();
    committer->EndOperation();
    // One complete try: the slot is given back at once, so the reader is never left inside an
    // operation between tries. The error goes back to the loops, which run until the gate stops
    // them.
    const auto takeSlot = [&] {
        const uint32_t error = reader->Lock(0, PwkFile::kReaderSlotLock, false);
        if (error == 0) reader->Unlock(0, PwkFile::kReaderSlotLock);
        return error;
    };
    // Takes the gate byte directly, which puts the committer in its waiting state without a real
    // commit.
    ASSERT_EQ(committer->osFile->LockRange(pwk::kCommitGate, 1), 0u);
    // Starts at 1 to count the try that fails too. If the interval were 8, at most 7 slots could
    // be taken before the eighth try meets the gate.
    uint32_t tries = 1;
    while (takeSlot() == 0) ASSERT_LE(++tries, pwk::kGateProbeInterval) << "the reader never tested the gate";
    EXPECT_EQ(takeSlot(), 33u) << "a reader that found the gate held tests it again";
    committer->osFile->UnlockRange(pwk::kCommitGate, 1);
    // This lock tests the gate, finds it open and so starts a new interval. The count further down
    // depends on it being the last test before the gate closes again.
    ASSERT_EQ(reader->Lock(0, PwkFile::kReaderSlotLock, false), 0u) << "the gate is open again";
    EXPECT_NE(committer->Lock(0, PwkFile::kAllSlotsLock, false), 0u) << "the reader holds its slot";
    reader->Unlock(0, PwkFile::kReaderSlotLock);

    // From a test that found the gate open, the reader takes its next slots
    // without a test, and finds the gate at the test after them.
    ASSERT_EQ(committer->osFile->LockRange(pwk::kCommitGate, 1), 0u);
    uint32_t untested = 0;
    while (takeSlot() == 0) ASSERT_LE(++untested, pwk::kGateProbeInterval);
    EXPECT_GT(untested, 0u) << "a reader tests the gate only now and then";
    // Exactly one try in each interval tests the gate: with an interval of 8, seven slots are
    // taken untested and the eighth try is refused.
    EXPECT_EQ(untested, pwk::kGateProbeInterval - 1);
    committer->osFile->UnlockRange(pwk::kCommitGate, 1);
    // The refused try must not have left a slot locked, or this lock on all slots would fail.
    EXPECT_EQ(committer->Lock(0, PwkFile::kAllSlotsLock, false), 0u) << "no reader holds a slot";
    committer->Unlock(0, PwkFile::kAllSlotsLock);
}

TEST_F(FileTest, SharedFileReloadsAfterAnotherCommit) {
    auto writer = OpenFile(name);
    auto reader = OpenFile(name);
    writer->EnterWriteMode();
    Put(*writer, B("one"), B("1"));
    EXPECT_EQ(writer->EndOperation(), 0u);
    EXPECT_EQ(ReadAll(*reader), (Model{{B("one"), B("1")}}));
    // Ends the reader's operation before the writer commits again: a reader inside one holds a
    // slot and bars the lock on all slots. The next ReadAll then starts a new operation, in which
    // the other commit has to be noticed.
    reader->EndOperation();

    // The writer is still in write mode; EndOperation commits but does not switch back to reading.
    Put(*writer, B("two"), B("2"));
    EXPECT_EQ(writer->EndOperation(), 0u);
    EXPECT_EQ(ReadAll(*reader), (Model{{B("one"), B("1")}, {B("two"), B("2")}}));
    reader->EndOperation();
    // The committing process's counter in memory stays one below the disk's,
    // so that its next operation loads the header its commit left.
    EXPECT_EQ(ReadAll(*writer).size(), 2u);
    const Bytes onDisk = ReadFileBytes(name);
    uint8_t inMemory[512];
    pwk::EncodeHeader(writer->header, inMemory);
    EXPECT_EQ(0, std::memcmp(onDisk.data(), inMemory, 512)) << "the writer reloads after its own commit";
    writer->EndOperation();
}

// A header written by this engine carries the format's home position and
// block length, whatever the header it read held: the recovery finds the
// header copy of a shadow area by them.
TEST_F(FileTest, HeadersAreWrittenWithTheFormatsHomeAndLength) {
    Bytes image = pwk::reference::BuildFile({{B("old"), B("1")}}).bytes;
    // Puts wrong values into the home position and the block length. The file must still open, and
    // the next header written must not carry them on.
    pwk::StoreLE32(image.data() + 0x00, 0x1234);
    pwk::StoreLE16(image.data() + 0x04, 0x300);
    WriteFileBytes(name, image);
    {
        // A process that stops after marking its commit.
        auto stopped = OpenFile(name);
        stopped->EnterWriteMode();
        Put(*stopped, B("new"), B("2"));
        // Only the first phase runs. The handle goes out of scope without finishing the commit, so
        // the file keeps the mark and the shadow area for the next open.
        ASSERT_EQ(pwk::PrepareCommit(*stopped), 0u);
        const Bytes bytes = ReadFileBytes(name);
        // Looks at the header at the start of the file and at its copy in the last 512 bytes of
        // the shadow area. In an area that ends at 1280, the copy is at 768.
        for (uint32_t at : {0u, pwk::DecodeHeader(bytes.data()).shadowEnd - 512}) {
            EXPECT_EQ(pwk::LoadLE32(bytes.data() + at), 0u) << at;
            EXPECT_EQ(pwk::LoadLE16(bytes.data() + at + 4), 0x200u) << at;
        }
    }
    // Its shadow area is whole: the commit is rolled forward.
    auto file = OpenFile(name);
    EXPECT_EQ(ReadAll(*file), (Model{{B("new"), B("2")}, {B("old"), B("1")}}));
    file->EndOperation();
    file->EnterWriteMode();
    // Writes the header without a changed entry, so the rule is checked for this way of writing
    // too and not just for a commit.
    ASSERT_EQ(file->SyncHeader(), 0u);
    file->EndOperation();
    const Bytes bytes = ReadFileBytes(name);
    EXPECT_EQ(pwk::LoadLE32(bytes.data()), 0u);
    EXPECT_EQ(pwk::LoadLE16(bytes.data() + 4), 0x200u);
}

// A file without a record tree: an empty one (its first commit has not
// written its header), and one whose header names a root but no block (the
// state the mark of a new file's first commit leaves when that commit is
// rolled back). Read mode finds nothing there and creates nothing; write
// mode starts the tree, keeping a counter that has moved.
TEST_F(FileTest, ReadModeFindsNothingInAFileWithoutATree) {
    pwk::FileHeader rolledBack;
    pwk::SetSignature(rolledBack);
    rolledBack.changeCounter = 3;
    // Start and end are equal, so there is no shadow area to recover from, and the untouched
    // regions hold no block.
    rolledBack.shadowStart = rolledBack.shadowEnd = pwk::kHeaderLength;
    Bytes header(pwk::kHeaderLength);
    pwk::EncodeHeader(rolledBack, header.data());
    for (const Bytes& image : {Bytes{}, header}) {
        // Names the image in a failure message by its size, 0 or 512.
        SCOPED_TRACE(image.size());
        WriteFileBytes(name, image);
        const uint32_t counter = image.empty() ? 0 : 3;
        {
            auto file = OpenFile(name);
            EXPECT_EQ(Find(*file, B("x")), nullptr);
            EXPECT_EQ(pwk::FindExact(*file, nullptr, 0), nullptr);
            // This entry is never inserted into the tree, so the test has to free it itself. It
            // serves only as a position to step from.
            std::unique_ptr<pwk::TreeEntry, void (*)(pwk::TreeEntry*)> probe(MakeEntry(B("x"), B("")),
                                                                             pwk::FreeEntry);
            EXPECT_EQ(pwk::NextEntry(*file, probe.get()), nullptr);
            EXPECT_EQ(pwk::PreviousEntry(*file, probe.get()), nullptr);
            EXPECT_EQ(file->header.changeCounter, counter) << "read mode creates no tree";
            file->EnterWriteMode();
            EXPECT_EQ(Find(*file, B("x")), nullptr);
            EXPECT_NE(pwk::FindExact(*file, nullptr, 0), nullptr) << "the empty-key entry";
            // An empty file goes from 0 to 1 when the tree is created; the rolled-back one keeps
            // its 3.
            EXPECT_EQ(file->header.changeCounter, std::max(counter, 1u));
            Put(*file, B("x"), B("1"));
            ASSERT_EQ(file->EndOperation(), 0u);
        }
        auto again = OpenFile(name);
        EXPECT_EQ(ReadAll(*again), (Model{{B("x"), B("1")}}));
    }
}

// While joined is set, EnterReadMode returns without touching the mode; once it is cleared, the
// same call switches.
TEST_F(FileTest, EnterReadModeLeavesAJoinedFileAlone) {
    auto file = OpenFile(name);
    file->EnterWriteMode();
    file->joined = true;
    file->EnterReadMode();
    EXPECT_FALSE(file->readMode);
    file->joined = false;
    file->EnterReadMode();
    EXPECT_TRUE(file->readMode);
}

TEST_F(FileTest, TruncateToDataEndCutsOnlyWhatNoStateUses) {
    {
        auto file = OpenFile(name);
        // The file has no bytes yet, while its data end would be at least the 512 of a header;
        // cutting must not turn into growing.
        pwk::TruncateToDataEnd(*file);
        file->EndOperation();
        EXPECT_EQ(ReadFileBytes(name).size(), 0u) << "a new file is not extended";
        file->EnterWriteMode();
        Put(*file, B("k"), B("v"));
        EXPECT_EQ(file->EndOperation(), 0u);
        // After the commit the file has 1280 bytes, of which the last 512 are the used-up header
        // copy. They are cut, leaving 512 for the header and 256 for the leaf, and the entry must
        // still be readable.
        pwk::TruncateToDataEnd(*file);
        file->EndOperation();
        file->Close();
    }
    EXPECT_EQ(ReadFileBytes(name).size(), 768u);
    auto file = OpenFile(name);
    EXPECT_EQ(ReadAll(*file), (Model{{B("k"), B("v")}}));
}

TEST_F(FileTest, RemoveDeletesTheFile) {
    auto file = OpenFile(name);
    file->EndOperation();
    EXPECT_EQ(file->Remove(), 0u);
    EXPECT_EQ(file->Size(), 0u);
}

}  // namespace
}  // namespace engine_test
