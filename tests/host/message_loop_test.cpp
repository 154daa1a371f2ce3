// The program API's message loop for deferred key builds, with the real
// driver: a build that the program cancels half way ends with 93 and leaves
// the key pending, and the next one resumes it and ends complete.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "hvrunx/program.h"
#include "support/temp_dir.h"

namespace {

constexpr intptr_t kShared = 0x42;
constexpr int kRecords = 2000;

// ID int32 (unique key BY_ID), NAME string 12 (key BY_NAME with duplicates).
class LoopTest : public LoadedDriver {
protected:
    void SetUp() override {
        LoadedDriver::SetUp();
        decl_.SetName(dir_.File("loop.pwk") + "\\!ITEMS");
        decl_.SetFlags(HOSTFILE_CREATE);
        decl_.AddKey({"BY_ID", "", {id_}, 0});
        decl_.AddKey({"BY_NAME", "", {name_}, HOSTKEY_DUPLICATES});
        file_ = std::make_unique<hv::File>(Driver(), decl_);
        ASSERT_EQ(file_->Call(OP_CREATE).error, 0);
        ASSERT_EQ(file_->Call(OP_OPEN, {kShared}).error, 0);
        for (int i = 0; i < kRecords; ++i) {
            uint8_t* record = file_->Record();
            std::memset(record, ' ', type_.Length());
            const int32_t id = i + 1;
            char name[16];
            std::snprintf(name, sizeof name, "n%05d", (i * 7919) % kRecords);
            std::memcpy(record + type_.Offset(id_), &id, 4);
            std::memcpy(record + type_.Offset(name_), name, std::strlen(name));
            ASSERT_EQ(file_->Call(OP_ADD_WITHOUT_KEYS).error, 0);
        }
    }
    void TearDown() override {
        if (file_ != nullptr) file_->Call(OP_CLOSE);
        file_.reset();
    }
    // The names in BY_NAME order.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        EXPECT_EQ(file_->CallKey(OP_ORDER_KEY, 1).error, 0);
        while (file_->Call(OP_READ_NEXT).error == 0) {
            names.emplace_back(reinterpret_cast<const char*>(file_->Record() + type_.Offset(name_)), 12);
        }
        return names;
    }

    hv::RecordType type_;
    int id_ = type_.Field("ID", hv::FieldType::Int32);
    int name_ = type_.Field("NAME", hv::FieldType::String, 12);
    pwk::test::TempDir dir_;
    hv::FileDecl decl_{type_};
    std::unique_ptr<hv::File> file_;
};

int32_t Unrelated(int32_t, intptr_t) { return 0; }

TEST_F(LoopTest, CancelHalfWayThenResume) {
    std::vector<hv::BuildEvent> seen;
    uint32_t cancelAt = 0;  // the progress event that cancels, 0 = none
    hv::MessageLoop loop([&](const hv::BuildEvent& e) {
        seen.push_back(e);
        return e.end || e.progressEvents != cancelAt;
    });
    loop.Watch(*file_);
    HvHost_SetEventHandler(&Unrelated);

    // 2000 records: a progress event after every 128 read, 15 in a pass.
    cancelAt = 7;
    ASSERT_EQ(hv::ArmDeferredBuild(*file_).error, 0);
    ASSERT_EQ(file_->CallKey(OP_BUILD_ONE_KEY, 1).error, 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(loop.Run().error, 93);
    EXPECT_EQ(loop.BuildsRun(), 1u);
    ASSERT_FALSE(seen.empty());
    // The end event comes from the build and once more from operation 6.
    ASSERT_EQ(seen.size(), 7u + 2u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_FALSE(seen[i].end);
        EXPECT_EQ(seen[i].progressEvents, i + 1);
        EXPECT_EQ(seen[i].file, file_->Host());
    }
    EXPECT_TRUE(seen[7].end);
    EXPECT_EQ(seen[7].error, 93);
    EXPECT_EQ(HvHost_GetEventHandler(), &Unrelated);
    EXPECT_EQ(file_->CallKey(OP_COUNT_KEY_ENTRIES, 1).value, 0);
    EXPECT_EQ(Names(), std::vector<std::string>{});

    seen.clear();
    cancelAt = 0;
    ASSERT_EQ(hv::ArmDeferredBuild(*file_).error, 0);
    ASSERT_EQ(file_->CallKey(OP_BUILD_ONE_KEY, 1).error, 0);
    EXPECT_EQ(loop.Run().error, 0);
    EXPECT_EQ(loop.BuildsRun(), 2u);
    ASSERT_EQ(seen.size(), 15u + 2u);
    EXPECT_EQ(seen[14].progressEvents, 15u);
    EXPECT_TRUE(seen[15].end);
    EXPECT_EQ(seen[15].error, 0);
    const std::vector<std::string> names = Names();
    ASSERT_EQ(names.size(), static_cast<size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "n%05d      ", i);
        EXPECT_EQ(names[i], expected) << i;
    }
    HvHost_SetEventHandler(nullptr);
}

// A message for a file the loop does not watch is dropped: nothing runs and
// the build stays remembered by the driver until an operation 84 comes.
TEST_F(LoopTest, MessagesOfOtherFilesAreDropped) {
    hv::MessageLoop loop;
    ASSERT_EQ(hv::ArmDeferredBuild(*file_).error, 0);
    ASSERT_EQ(file_->CallKey(OP_BUILD_ONE_KEY, 1).error, 0);
    EXPECT_EQ(loop.Run().error, 0);
    EXPECT_EQ(loop.BuildsRun(), 0u);
    EXPECT_EQ(HvHost_TakeMessage(hv::kDeferredBuildMessage, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(file_->CallKey(OP_COUNT_KEY_ENTRIES, 1).value, 0);
    EXPECT_EQ(file_->Call(OP_RUN_DEFERRED).error, 0);
    EXPECT_EQ(file_->CallKey(OP_COUNT_KEY_ENTRIES, 1).value, kRecords);
}

// The rate given is held to 1..100 (the driver keeps 101 - rate), and a
// disarmed table builds at once.
TEST_F(LoopTest, ArmingHoldsTheRateAndDisarms) {
    const auto armed = [&] { return (file_->Block()->stateWord & STATE_DEFER_NEXT) != 0; };
    struct Case {
        int rate;
        uint16_t kept;
    };
    for (const Case& c : {Case{100, 1}, Case{250, 1}, Case{40, 61}, Case{0, 100}, Case{-5, 100}}) {
        ASSERT_EQ(hv::ArmDeferredBuild(*file_, c.rate).error, 0);
        EXPECT_TRUE(armed()) << c.rate;
        EXPECT_EQ(V(file_->Block()->progressRate), c.kept) << c.rate;
        // Disarming sets, where arming again would flip.
        for (int twice = 0; twice < 2; ++twice) {
            ASSERT_EQ(hv::DisarmDeferredBuild(*file_).error, 0);
            EXPECT_FALSE(armed()) << c.rate;
        }
    }
    EXPECT_EQ(file_->CallKey(OP_BUILD_ONE_KEY, 1).error, 0);
    EXPECT_EQ(HvHost_TakeMessage(hv::kDeferredBuildMessage, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(file_->CallKey(OP_COUNT_KEY_ENTRIES, 1).value, kRecords);
}

}  // namespace
