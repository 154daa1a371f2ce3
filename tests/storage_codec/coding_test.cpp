#include "storage/coding.h"

#include <gtest/gtest.h>

#include <vector>

namespace pwk {
namespace {

TEST(CodingTest, FixedWidthByteOrder) {
    uint8_t b[4];
    StoreLE16(b, 0x1234);
    EXPECT_EQ(b[0], 0x34);
    EXPECT_EQ(b[1], 0x12);
    EXPECT_EQ(LoadLE16(b), 0x1234);
    StoreLE32(b, 0x89ABCDEF);
    EXPECT_EQ((std::vector<uint8_t>(b, b + 4)), (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0x89}));
    EXPECT_EQ(LoadLE32(b), 0x89ABCDEFu);
    StoreBE32(b, 0x89ABCDEF);
    EXPECT_EQ((std::vector<uint8_t>(b, b + 4)), (std::vector<uint8_t>{0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(LoadBE32(b), 0x89ABCDEFu);
}

TEST(CodingTest, Base128KnownForms) {
    struct Case {
        uint32_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const Case& c : cases) {
        uint8_t out[kMaxBase128Length];
        int n = StoreBase128(out, c.value);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.value;
        EXPECT_EQ(Base128Length(c.value), n) << c.value;
        uint64_t back = 0;
        EXPECT_EQ(LoadBase128(c.bytes.data(), c.bytes.data() + c.bytes.size(), &back),
                  c.bytes.data() + c.bytes.size());
        EXPECT_EQ(back, c.value);
    }
}

TEST(CodingTest, Base128RefusesTruncatedAndOverlongCounts) {
    const std::vector<uint8_t> truncated{0x80, 0x80};
    const std::vector<uint8_t> sixBytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    const std::vector<uint8_t> fiveBytesMax{0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    uint64_t v = 0;
    EXPECT_EQ(LoadBase128(truncated.data(), truncated.data() + truncated.size(), &v), nullptr);
    EXPECT_EQ(LoadBase128(truncated.data(), truncated.data(), &v), nullptr);
    EXPECT_EQ(LoadBase128(sixBytes.data(), sixBytes.data() + sixBytes.size(), &v), nullptr);
    // Five bytes may carry more than 32 bits; the caller sees the whole value.
    EXPECT_NE(LoadBase128(fiveBytesMax.data(), fiveBytesMax.data() + 5, &v), nullptr);
    EXPECT_EQ(v, (uint64_t{1} << 35) - 1);
}

}  // namespace
}  // namespace pwk
