// The registration record and the library's exports, as a host reads them.
#include <cstring>
#include <vector>

#include "blocks/control_blocks.h"
#include "driver_fixture.h"

namespace {

// Offsets of the 32-bit layout. On a build with 8-byte pointers every field
// after EntryPoint (106) moves by 4 and ServerDllName by 4 more.
size_t Shifted(size_t offset) {
    // Zero with 4-byte pointers, so the offsets stand as written; 4 with 8-byte pointers, so 110
    // becomes 114 and 174 becomes 182.
    const size_t extra = sizeof(void*) - 4;
    // The higher bound has to be tested first, since 174 also passes the test for 110. The list
    // pointer at 170 lies before this bound and moves by one step only.
    if (offset >= 174) return offset + 2 * extra;
    if (offset >= 110) return offset + extra;
    return offset;
}

struct Bytes {
    size_t offset;
    std::vector<uint8_t> bytes;
};

// The rest of the width stays zero, so a comparison also checks the padding: "PINEWICK" in 21
// bytes is followed by 13 NULs. The text must not be longer than the width, or the copy runs past
// the vector.
std::vector<uint8_t> Text(const char* text, size_t width) {
    std::vector<uint8_t> bytes(width, 0);
    std::memcpy(bytes.data(), text, std::strlen(text));
    return bytes;
}

// Low byte first: 15000 is 0x3A98 and gives 0x98, 0x3A.
std::vector<uint8_t> U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// Offsets here are those of the 32-bit layout and must go through Shifted before use. The gaps at
// 34, 106, 142 and 170 are checked separately by the tests below.
const std::vector<Bytes> kFixedFields = {
    {0, Text("PINEWICK", 21)},
    {21, Text("HVPWK.DLL", 13)},
    {75, Text("Pinewick (PWK)", 31)},
    {110, {0xBF, 0xEF, 0xBD, 0x01}},
    {114, {0}},
    {115, U16(15000)},
    {117, U16(14999)},
    {119, U16(15000)},
    {121, U16(15000)},
    {123, U16(0)},
    {125, U16(14999)},
    {127, U16(0)},
    {129, U16(15000)},
    {131, U16(0)},
    {133, {4}},
    {134, {240}},
    {135, {255}},
    {136, {0}},
    {137, U16(250)},
    {139, U16(250)},
    {141, {0}},
    {158, std::vector<uint8_t>(12, 0)},
    {174, Text("HVPWKS.DLL", 14)},
};

// The order counts as well as the content, because the lists are compared element by element.
const std::vector<uint8_t> kOperations = {
    70, 1,  4,  2,  5,  3,  6,  52, 14, 7,  8,  9,  10, 11, 12, 57, 13, 29, 15, 16, 17, 72, 86, 18,
    19, 20, 21, 22, 23, 24, 65, 25, 26, 27, 28, 61, 62, 31, 30, 54, 32, 33, 66, 67, 36, 37, 38, 63,
    64, 40, 60, 41, 42, 43, 44, 47, 45, 46, 71, 85, 48, 49, 56, 50, 58, 34, 75, 76, 77, 78, 79};
const std::vector<uint8_t> kTypes = {17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 19, 20, 21, 27, 22, 24};

template <typename T>
T Read(const uint8_t* at) {
    // Copied bytewise because a field of the record, such as the pointer at 106, need not be
    // aligned for its type.
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

using Registration = LoadedDriver;

TEST_F(Registration, FixedFieldsMatchTheLayout) {
    const uint8_t* reg = Driver().Registration();
    for (const Bytes& field : kFixedFields) {
        std::vector<uint8_t> actual(reg + Shifted(field.offset),
                                    reg + Shifted(field.offset) + field.bytes.size());
        EXPECT_EQ(actual, field.bytes) << "at offset " << field.offset;
    }
    // The notice is the maker's own: some text, NUL-terminated within its 41 bytes.
    EXPECT_NE(reg[34], 0);
    // Byte 74 is the last of the notice, just before the field at 75.
    EXPECT_EQ(reg[34 + 40], 0);
}

TEST_F(Registration, EntryPointAndBlockSizes) {
    const uint8_t* reg = Driver().Registration();
    // No shift here: 106 is where the first pointer itself starts, and only what follows it moves.
    EXPECT_EQ(Read<void*>(reg + 106), Driver().Symbol("PINEWICK"));
#if defined(_WIN32) && !defined(_WIN64)
    const uint32_t expected[] = {50, 45, 45, 187};
#else
    const uint32_t expected[] = {sizeof(FieldDesc), sizeof(Drv_KCB), sizeof(MemoDesc), sizeof(Drv_FCB)};
#endif
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Read<uint32_t>(reg + Shifted(142 + 4 * i)), expected[i]) << i;
}

TEST_F(Registration, CapabilityListsFollowEachOther) {
    const uint8_t* reg = Driver().Registration();
    const uint8_t* lists = Read<const uint8_t*>(reg + Shifted(170));
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(lists, lists + kOperations.size()), kOperations);
    // The types start right after the last operation, so a change in the length of kOperations
    // also moves the place where they are looked for.
    const uint8_t* types = lists + kOperations.size();
    EXPECT_EQ(std::vector<uint8_t>(types, types + kTypes.size()), kTypes);
}

TEST_F(Registration, OnlyTheTwoNamesAreExported) {
    EXPECT_NE(Driver().Symbol("PINEWICK"), nullptr);
    EXPECT_NE(Driver().Symbol("PWK_DrvReg"), nullptr);
    for (const char* internal : {"DllMain", "ITMLIST", "_ZN3pwk12ActivateFileEP8HostFilePKv",
                                 "_ZN3pwk17CatchInternalErrorEP7Drv_FCBi"}) {
        EXPECT_EQ(Driver().Symbol(internal), nullptr) << internal;
    }
}

}  // namespace
