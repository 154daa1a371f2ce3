// The redirection's own records: the entry of RemoteFileTable, the block's
// remote text and the redirected bits, after attaches that fail and succeed
// and after a detach.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "blocks/operations.h"
#include "boundary/dispatcher.h"
#include "boundary/redirection.h"
#include "hvrunx/remote_files.h"

namespace {

struct Unit {
    bool refuse = false;
    int closes = 0;
};

void* OpenUnit(void* context, const char*, const char*, HostFile*, uintptr_t) {
    return static_cast<Unit*>(context)->refuse ? nullptr : context;
}
int32_t CallUnit(void*, void*, const HostRemoteRequest*) { return 0; }
void CloseUnit(void* context, void*) { ++static_cast<Unit*>(context)->closes; }
const HostRemoteDriver kUnit = {&OpenUnit, &CallUnit, &CloseUnit};

class RedirectionRecords : public ::testing::Test {
protected:
    void SetUp() override {
        pwk::CreateRemoteFileTable();
        ASSERT_EQ(HvHost_RegisterRemoteDriver("UNIT", &kUnit, &unit_), 0);
        block_ = static_cast<Drv_FCB*>(std::calloc(1, sizeof(Drv_FCB)));
        file_.block = block_;
        call_.file = &file_;
        call_.block = block_;
        call_.operation = OP_SET_PROPERTY;
    }
    void TearDown() override {
        HvHost_UnregisterRemoteDriver("UNIT");
        std::free(block_->remoteText);
        std::free(block_);
        pwk::DestroyRemoteFileTable();
    }
    // The block's remote text, read by value (the block is packed).
    const char* RemoteText() const { return block_->remoteText; }
    const pwk::RemoteFileEntry* Entry() {
        const uintptr_t key[2] = {reinterpret_cast<uintptr_t>(&file_), 0};
        return static_cast<const pwk::RemoteFileEntry*>(pwk::RemoteFileTable()->HFind(key));
    }

    Unit unit_;
    HostFile file_{};
    Drv_FCB* block_ = nullptr;
    pwk::CallContext call_;
};

TEST_F(RedirectionRecords, AFailedAttachLeavesNothing) {
    struct Case {
        const char* value;
        bool refuse;
        int32_t error;
    };
    for (const Case& c :
         {Case{"NOSUCH:x", false, ERR_NO_REMOTE_DRIVER}, Case{"UNIT:x", true, ERR_NO_REMOTE_FILE}}) {
        unit_.refuse = c.refuse;
        EXPECT_EQ(pwk::SetRedirection(call_, c.value), c.error) << c.value;
        EXPECT_EQ(Entry(), nullptr) << c.value;
        EXPECT_EQ(RemoteText(), nullptr) << c.value;
        EXPECT_EQ(file_.redirection, 0) << c.value;
        EXPECT_FALSE(pwk::RedirectionFlag()) << c.value;
    }
}

TEST_F(RedirectionRecords, AttachThenDetach) {
    ASSERT_EQ(pwk::SetRedirection(call_, "UNIT:x"), 0);
    const pwk::RemoteFileEntry* entry = Entry();
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->remoteValue, "UNIT:x");
    EXPECT_STREQ(entry->driverName, "PINEWICK");
    ASSERT_NE(RemoteText(), nullptr);
    EXPECT_STREQ(RemoteText(), "UNIT");
    EXPECT_EQ(file_.redirection, 1);
    EXPECT_TRUE(pwk::RedirectionFlag());
    intptr_t handle = 0;
    EXPECT_EQ(pwk::FindRemoteHandle(&file_, &handle), 0);
    EXPECT_NE(handle, 0);

    call_.redirected = true;
    call_.remoteHandle = handle;
    EXPECT_EQ(pwk::SetRedirection(call_, "UNIT:y"), ERR_NO_REMOTE_FILE);
    EXPECT_EQ(Entry(), entry);
    EXPECT_EQ(pwk::SetRedirection(call_, ""), 0);
    EXPECT_EQ(Entry(), nullptr);
    EXPECT_EQ(unit_.closes, 1);
    EXPECT_EQ(RemoteText(), nullptr);
    EXPECT_EQ(file_.redirection, 0);
    EXPECT_FALSE(pwk::RedirectionFlag());
    EXPECT_EQ(pwk::FindRemoteHandle(&file_, &handle), 0);
    EXPECT_EQ(handle, 0);
}

// A host that lets a redirected HostFile go without ending its redirection
// leaves its entry; a new HostFile at the same address (not redirected) that
// redirects takes the entry over with its own texts, and the old ones are
// released (the address sanitizer sees a leak otherwise).
TEST_F(RedirectionRecords, AnAttachOverALeftEntryTakesItOver) {
    ASSERT_EQ(pwk::SetRedirection(call_, "UNIT:old"), 0);
    file_.redirection = 0;  // the memory is a new declaration's
    // A failed attach removes the entry left behind; a later one starts afresh.
    EXPECT_EQ(pwk::SetRedirection(call_, "NOSUCH:x"), ERR_NO_REMOTE_DRIVER);
    EXPECT_EQ(Entry(), nullptr);
    ASSERT_EQ(pwk::SetRedirection(call_, "UNIT:old"), 0);
    file_.redirection = 0;
    ASSERT_EQ(pwk::SetRedirection(call_, "UNIT:new"), 0);
    ASSERT_NE(Entry(), nullptr);
    EXPECT_STREQ(Entry()->remoteValue, "UNIT:new");
    EXPECT_STREQ(Entry()->driverName, "PINEWICK");
    call_.redirected = true;
    EXPECT_EQ(pwk::SetRedirection(call_, ""), 0);
    EXPECT_EQ(Entry(), nullptr);
    EXPECT_EQ(file_.redirection, 0);
}

}  // namespace
