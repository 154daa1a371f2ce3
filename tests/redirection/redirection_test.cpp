// Redirection of a declared file to another Pinewick table: the host's shipped
// remote driver serves it, so every operation that is forwarded runs on that
// table through the driver, and the others are refused or run here.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "hvrunx/remote_files.h"
#include "support/scoped_profile.h"
#include "support/temp_dir.h"

namespace {

constexpr intptr_t kShared = 0x42;  // read-write, others may read and write
constexpr const char* kRemote = "PWKTABLE";
constexpr uint32_t kNoteSize = 16;

struct People {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 12);
};

// A declaration of the people record with a unique key on ID, a key with
// duplicates on NAME and a text memo.
class Declared {
public:
    Declared(const hv::Driver& driver, const std::string& name, uint8_t flags = HOSTFILE_CREATE)
        : decl_(people_.type) {
        decl_.SetName(name);
        decl_.SetFlags(flags);
        decl_.AddKey({"BY_ID", "", {people_.id}, 0});
        decl_.AddKey({"BY_NAME", "", {people_.name}, HOSTKEY_DUPLICATES});
        decl_.AddMemo({"NOTE", "", kNoteSize, 0});
        file_ = std::make_unique<hv::File>(driver, decl_);
    }
    hv::File& File() { return *file_; }
    int32_t Id() {
        int32_t id = 0;
        std::memcpy(&id, file_->Record() + people_.type.Offset(people_.id), sizeof id);
        return id;
    }
    // The memo as the program sees it, without its padding.
    std::string Note() {
        const uint8_t* buffer = V(decl_.Memo(0)->buffer);
        if (buffer == nullptr) return "?";
        std::string note(reinterpret_cast<const char*>(buffer), kNoteSize);
        return note.substr(0, note.find_last_not_of(' ') + 1);
    }
    // A record and its memo in the buffers (the block must exist).
    void Put(int32_t id, const std::string& name) {
        uint8_t* record = file_->Record();
        std::memcpy(record + people_.type.Offset(people_.id), &id, sizeof id);
        std::memset(record + people_.type.Offset(people_.name), ' ', 12);
        std::memcpy(record + people_.type.Offset(people_.name), name.data(), name.size());
        uint8_t* note = V(decl_.Memo(0)->buffer);
        std::memset(note, ' ', kNoteSize);
        const std::string text = "note of " + name;
        std::memcpy(note, text.data(), text.size());
    }
    int32_t Redirect(const std::string& redirectionValue) {
        return file_->Call(OP_SET_PROPERTY, {0}, {"29510", redirectionValue}).error;
    }
    std::string Get(const std::string& number) {
        return file_->Call(OP_GET_PROPERTY, {0}, {number}).text.value_or("?");
    }

private:
    People people_;
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

class Redirection : public LoadedDriver {
protected:
    void SetUp() override {
        LoadedDriver::SetUp();
        auto entry = reinterpret_cast<HostDriverEntry>(Driver().Symbol("PINEWICK"));
        ASSERT_EQ(HvHost_RegisterPinewickRemote(kRemote, entry), 0);
        // The other table: three people.
        Declared other(Driver(), Other());
        ASSERT_EQ(other.File().Call(OP_CREATE).error, 0);
        ASSERT_EQ(other.File().Call(OP_OPEN, {kShared}).error, 0);
        for (auto [id, name] : {std::pair{1, "ANN"}, {2, "BOB"}, {3, "CID"}}) {
            other.Put(id, name);
            ASSERT_EQ(other.File().Call(OP_ADD_RECORD).error, 0);
        }
        ASSERT_EQ(other.File().Call(OP_CLOSE).error, 0);
    }
    void TearDown() override {
        HvHost_UnregisterRemoteDriver(kRemote);
        EXPECT_EQ(HvHost_RemoteFileCount(), 0u);
    }
    std::string Other() const { return dir_.File("other.pwk") + "\\!PEOPLE"; }
    std::string Mine() const { return dir_.File("mine.pwk") + "\\!MINE"; }
    std::string ToOther() const { return std::string(kRemote) + ":" + Other(); }

    pwk::test::TempDir dir_;
};

TEST_F(Redirection, ADeclarationReadsAndWritesTheOtherTable) {
    Declared mine(Driver(), Mine());
    ASSERT_EQ(mine.Redirect(ToOther()), 0);
    EXPECT_EQ(mine.Get("29510"), kRemote);
    ASSERT_EQ(mine.File().Call(OP_OPEN, {kShared}).error, 0);
    ASSERT_EQ(mine.File().CallKey(OP_ORDER_KEY, 0).error, 0);
    std::vector<int32_t> ids;
    std::vector<std::string> notes;
    while (mine.File().Call(OP_READ_NEXT).error == 0) {
        ids.push_back(mine.Id());
        notes.push_back(mine.Note());
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
    // The memos arrive in the declaration's own memo buffers.
    EXPECT_EQ(notes, (std::vector<std::string>{"note of ANN", "note of BOB", "note of CID"}));
    // A write: the table's flags number, a forwarded command.
    EXPECT_EQ(mine.File().Call(OP_COMMAND, {}, {"FLAGS=7"}).error, 0);
    ASSERT_EQ(mine.File().Call(OP_CLOSE).error, 0);
    ASSERT_EQ(mine.Redirect(""), 0);
    EXPECT_EQ(mine.Get("29510"), "");
    EXPECT_EQ(HvHost_RemoteFileCount(), 0u);

    // An independent open of the other table sees the write; the redirected
    // declaration's own file was never made.
    Declared other(Driver(), Other());
    ASSERT_EQ(other.File().Call(OP_OPEN, {kShared}).error, 0);
    EXPECT_EQ(other.File().Call(OP_COMMAND, {}, {"FLAGS"}).text, "7");
    EXPECT_EQ(other.File().Call(OP_CLOSE).error, 0);
    Declared local(Driver(), Mine());
    EXPECT_NE(local.File().Call(OP_OPEN, {kShared}).error, 0);
}

// What each operation does on a redirected file, against the same operation
// on a reference: forwarded operations answer as the other table opened
// locally answers (the same record lands in the buffer), refused ones give 80,
// and those run here answer as the same declaration does while not open.
enum class Rule { Forwarded, Refused, Local };
struct OperationCase {
    int32_t operation;
    int key;  // -1: not a key operation
    std::vector<intptr_t> args;
    std::vector<std::string> strings;
    Rule rule;
};

TEST_F(Redirection, EveryOperationIsForwardedRefusedOrRunHere) {
    // The reference is opened before the redirection: while a file of the
    // process is redirected, local opens are refused.
    Declared reference(Driver(), Other());
    ASSERT_EQ(reference.File().Call(OP_OPEN, {kShared}).error, 0);
    Declared twin(Driver(), Mine());
    Declared mine(Driver(), Mine());
    ASSERT_EQ(mine.Redirect(ToOther()), 0);
    ASSERT_EQ(mine.File().Call(OP_OPEN, {kShared}).error, 0);

    const std::string position = [&] {
        reference.File().Call(OP_ORDER_RECORDS);
        reference.File().Call(OP_READ_NEXT);
        reference.File().Call(OP_READ_NEXT);
        return reference.File().Call(OP_GET_POSITION).text.value_or("");
    }();
    const std::string keyPosition = reference.File().CallKey(OP_GET_KEY_POSITION, 1).text.value_or("");
    const std::vector<OperationCase> cases = {
        {OP_ORDER_RECORDS, -1, {}, {}, Rule::Forwarded},
        {OP_READ_NEXT, -1, {}, {}, Rule::Forwarded},
        {OP_READ_NEXT, -1, {}, {}, Rule::Forwarded},
        {OP_READ_PREVIOUS, -1, {}, {}, Rule::Forwarded},
        {OP_GET_POSITION, -1, {}, {}, Rule::Forwarded},
        {OP_ORDER_KEY, 1, {}, {}, Rule::Forwarded},
        {OP_READ_PREVIOUS, -1, {}, {}, Rule::Forwarded},
        {OP_GET_KEY_POSITION, 1, {}, {}, Rule::Forwarded},
        {OP_GET_KEY_POSITION, 0, {}, {}, Rule::Forwarded},
        {OP_ORDER_RECORDS_FROM_POSITION, -1, {}, {position}, Rule::Forwarded},
        {OP_READ_NEXT, -1, {}, {}, Rule::Forwarded},
        {OP_ORDER_KEY_FROM_POSITION, 1, {}, {keyPosition}, Rule::Forwarded},
        {OP_READ_NEXT, -1, {}, {}, Rule::Forwarded},
        {OP_LOCATE_THEN_KEY, 0, {}, {}, Rule::Forwarded},
        {OP_READ_NEXT, -1, {}, {}, Rule::Forwarded},
        {OP_COMMAND, -1, {}, {"FLAGS"}, Rule::Forwarded},
        {OP_SET_PROPERTY, -1, {0}, {"29232", "1"}, Rule::Forwarded},
        {OP_GET_PROPERTY, -1, {0}, {"29232"}, Rule::Forwarded},
        {OP_ADD_RECORD, -1, {}, {}, Rule::Refused},
        {OP_BUILD_ALL_KEYS, -1, {}, {}, Rule::Refused},
        {OP_COPY_FILE, -1, {}, {"copy.pwk"}, Rule::Refused},
        {OP_DELETE_RECORD, -1, {}, {}, Rule::Refused},
        {OP_REQUEST_HOLD, -1, {}, {}, Rule::Refused},
        {OP_BUILD_AND_SHRINK, -1, {}, {}, Rule::Refused},
        {OP_FLUSH, -1, {}, {}, Rule::Refused},
        {OP_UPDATE_RECORD, -1, {}, {}, Rule::Refused},
        {OP_COUNT_RECORDS, -1, {}, {}, Rule::Refused},
        {OP_RELEASE_HOLD, -1, {}, {}, Rule::Refused},
        {OP_REMOVE, -1, {}, {}, Rule::Refused},
        {OP_IGNORED, -1, {}, {}, Rule::Refused},
        {OP_ADD_WITHOUT_KEYS, -1, {}, {}, Rule::Local},
        {OP_EMPTY_TABLE, -1, {}, {}, Rule::Local},
        {OP_READ_BY_NUMBER, -1, {1}, {}, Rule::Local},
        {OP_READ_BY_KEY, 0, {}, {}, Rule::Local},
        {OP_CURRENT_NUMBER, -1, {}, {}, Rule::Local},
        {OP_COUNT_KEY_ENTRIES, 0, {}, {}, Rule::Local},
        {OP_ORDER_RECORDS_AT, -1, {1}, {}, Rule::Local},
        {OP_SKIP_RECORDS, -1, {1}, {}, Rule::Local},
        {OP_UPDATE_BY_NUMBER, -1, {1}, {}, Rule::Local},
        {OP_JOIN_TRANSACTION, -1, {}, {}, Rule::Local},
        {OP_LOCK_TABLE_WAIT, -1, {0}, {}, Rule::Local},
        {OP_COUNT_EXCEEDS, -1, {0}, {}, Rule::Local},
        {OP_GET_PROPERTY, -1, {0}, {"29455"}, Rule::Local},  // the description answers
        {OP_GET_KEY_PROPERTY, 0, {0}, {"29456"}, Rule::Local},
        {OP_TEST_BEGINNING, -1, {}, {}, Rule::Local},
        {OP_TEST_END, -1, {}, {}, Rule::Local},
        {OP_TEST_DUPLICATE, -1, {}, {}, Rule::Local},
        {OP_TEST_DUPLICATE_KEY, 0, {}, {}, Rule::Local},
        {OP_READ_BY_NUMBER_KEY, 0, {1}, {}, Rule::Local},
        {OP_REQUEST_HOLD_WAIT, -1, {1}, {}, Rule::Local},
        {OP_CURRENT_NUMBER_KEY, 0, {}, {}, Rule::Local},
        {OP_LOCATE_THEN_RECORDS, 0, {}, {}, Rule::Local},
        {OP_ORDER_KEY_AT_RECORD, 0, {1}, {}, Rule::Local},
        {OP_ORDER_KEY_AT_VALUE, 0, {1}, {}, Rule::Local},
        {OP_UNLOCK_TABLE, -1, {}, {}, Rule::Local},
        {OP_SIZE, -1, {}, {}, Rule::Local},
        {OP_REQUEST_WATCH, -1, {}, {}, Rule::Local},
        {OP_REQUEST_NO_MEMOS, -1, {}, {}, Rule::Local},
        {OP_READ_BY_POSITION, -1, {}, {position}, Rule::Local},
        {OP_READ_BY_KEY_POSITION, 1, {}, {keyPosition}, Rule::Local},
        {OP_CURRENT_KEY, -1, {}, {}, Rule::Local},
        {OP_CLEAR_BUFFER, -1, {0}, {}, Rule::Local},
        {OP_BLOB_SIZE, -1, {0}, {}, Rule::Local},
        {OP_BEGIN_BATCH, -1, {}, {}, Rule::Local},
        {OP_END_BATCH, -1, {}, {}, Rule::Local},
        {OP_COMMIT, -1, {}, {}, Rule::Local},
        {OP_ROLLBACK, -1, {}, {}, Rule::Local},
        {OP_SET_KEY_PROPERTY, 0, {0}, {"1", "2"}, Rule::Local},
        {OP_RENAME, -1, {}, {"renamed.pwk"}, Rule::Local},  // no file of its own to rename
    };
    auto call = [](Declared& d, const OperationCase& c) {
        return c.key >= 0 ? d.File().CallKey(c.operation, c.key, c.args, c.strings)
                          : d.File().Call(c.operation, c.args, c.strings);
    };
    for (const OperationCase& c : cases) {
        const hv::Result got = call(mine, c);
        const std::string what = "operation " + std::to_string(c.operation);
        switch (c.rule) {
            case Rule::Forwarded: {
                const hv::Result expected = call(reference, c);
                EXPECT_EQ(got.error, expected.error) << what;
                EXPECT_EQ(got.text, expected.text) << what;
                if (c.operation == OP_READ_NEXT || c.operation == OP_READ_PREVIOUS) {
                    EXPECT_EQ(mine.Id(), reference.Id()) << what;
                }
                break;
            }
            case Rule::Refused:
                EXPECT_EQ(got.error, ERR_NOT_SUPPORTED) << what;
                break;
            case Rule::Local: {
                const hv::Result expected = call(twin, c);
                EXPECT_EQ(got.error, expected.error) << what;
                EXPECT_EQ(got.text, expected.text) << what;
                break;
            }
        }
    }
    // Close and the opens are forwarded too (the reference, a local table,
    // could not open again while the file is redirected).
    for (int32_t open : {OP_OPEN_SECOND, OP_OPEN}) {
        ASSERT_EQ(mine.File().Call(OP_CLOSE).error, 0) << open;
        ASSERT_EQ(mine.File().Call(open, {kShared}).error, 0) << open;
        ASSERT_EQ(mine.File().Call(OP_ORDER_RECORDS).error, 0) << open;
        ASSERT_EQ(mine.File().Call(OP_READ_NEXT).error, 0) << open;
        EXPECT_EQ(mine.Id(), 1) << open;
    }
    // The registration query is this driver's own; nothing refused reached
    // the other table.
    const hv::Result registration = mine.File().Call(OP_COMMAND, {}, {"REGISTER"});
    EXPECT_EQ(registration.error, 0);
    EXPECT_EQ(registration.value, reinterpret_cast<intptr_t>(Driver().Registration()));
    EXPECT_EQ(reference.File().Call(OP_COUNT_RECORDS).value, 3);
    EXPECT_EQ(mine.File().Call(OP_CLOSE).error, 0);
    EXPECT_EQ(mine.Redirect(""), 0);
}

TEST_F(Redirection, ALocalOpenFailsWhileAFileIsRedirected) {
    Declared mine(Driver(), Mine());
    ASSERT_EQ(mine.Redirect(ToOther()), 0);
    Declared other(Driver(), Other());
    EXPECT_EQ(other.File().Call(OP_OPEN, {kShared}).error, ERR_INTERNAL);
    // The redirected file itself opens the other table, through the remote side.
    EXPECT_EQ(mine.File().Call(OP_OPEN, {kShared}).error, 0);
    EXPECT_EQ(mine.File().Call(OP_CLOSE).error, 0);
    ASSERT_EQ(mine.Redirect(""), 0);
    EXPECT_EQ(other.File().Call(OP_OPEN, {kShared}).error, 0);
    EXPECT_EQ(other.File().Call(OP_CLOSE).error, 0);
}

// The positionings that are forwarded set the declaration's current key as
// they set it on a local table (none for the record orders, the operation's
// key for the key orders, unchanged when the positioning fails), so that
// operation 73 answers alike.
TEST_F(Redirection, ForwardedPositioningsSetTheCurrentKey) {
    Declared reference(Driver(), Other());
    ASSERT_EQ(reference.File().Call(OP_OPEN, {kShared}).error, 0);
    Declared mine(Driver(), Mine());
    ASSERT_EQ(mine.Redirect(ToOther()), 0);
    ASSERT_EQ(mine.File().Call(OP_OPEN, {kShared}).error, 0);
    reference.File().Call(OP_ORDER_RECORDS);
    reference.File().Call(OP_READ_NEXT);
    const std::string position = reference.File().Call(OP_GET_POSITION).text.value_or("");
    const std::string keyPosition = reference.File().CallKey(OP_GET_KEY_POSITION, 1).text.value_or("");

    struct Case {
        int32_t operation;
        int key;  // -1: not a key operation
        std::vector<std::string> strings;
        bool succeeds;
        intptr_t currentKey;  // what 73 answers afterwards
    };
    const std::vector<Case> cases = {
        {OP_ORDER_KEY, 1, {}, true, 2},
        {OP_ORDER_RECORDS, -1, {}, true, 0},
        {OP_LOCATE_THEN_KEY, 0, {}, true, 1},
        {OP_ORDER_RECORDS_FROM_POSITION, -1, {position}, true, 0},
        {OP_ORDER_KEY_FROM_POSITION, 1, {keyPosition}, true, 2},
        {OP_ORDER_RECORDS_FROM_POSITION, -1, {"?"}, false, 2},
        {OP_LOCATE_THEN_KEY, 1, {}, true, 2},
        {OP_ORDER_KEY, 0, {}, true, 1},
        {OP_ORDER_KEY_FROM_POSITION, 1, {"?"}, false, 1},
    };
    auto call = [](Declared& d, const Case& c) {
        return c.key >= 0 ? d.File().CallKey(c.operation, c.key, {}, c.strings)
                          : d.File().Call(c.operation, {}, c.strings);
    };
    for (const Case& c : cases) {
        const std::string what =
            "operation " + std::to_string(c.operation) + " on key " + std::to_string(c.key);
        const int32_t expected = call(reference, c).error;
        EXPECT_EQ(expected == 0, c.succeeds) << what;
        EXPECT_EQ(call(mine, c).error, expected) << what;
        EXPECT_EQ(reference.File().Call(OP_CURRENT_KEY).value, c.currentKey) << what;
        EXPECT_EQ(mine.File().Call(OP_CURRENT_KEY).value, c.currentKey) << what;
    }
    EXPECT_EQ(mine.File().Call(OP_CLOSE).error, 0);
    EXPECT_EQ(mine.Redirect(""), 0);
}

constexpr uint32_t kDeferredMessage = 0x2420;

// Takes the message that a deferred build posted for the file; false when
// none waits.
bool TakeDeferralMessage(hv::File& file) {
    void* window = nullptr;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    if (HvHost_TakeMessage(kDeferredMessage, &window, &wParam, &lParam) == 0) return false;
    EXPECT_EQ(lParam, reinterpret_cast<intptr_t>(file.Host()));
    return true;
}

// The builds of a redirected file. An armed table defers its next build, as
// any table does, and operation 84 later runs it here, as it runs for the
// same declaration that is not redirected. Unarmed, building every key (3,
// 26) is refused, and the key builds (5, 6, 34) run here as for that
// declaration.
TEST_F(Redirection, ABuildOfARedirectedFileIsDeferredBeforeItIsRefused) {
    struct Case {
        int32_t operation;
        int key;  // -1: not a key operation
        std::vector<std::string> strings;
        bool refused;  // when not deferred
    };
    const std::vector<Case> cases = {
        {OP_BUILD_ALL_KEYS, -1, {}, true},
        {OP_BUILD_AND_SHRINK, -1, {}, true},
        {OP_BUILD_ONE_KEY, 1, {}, false},
        {OP_BUILD_FROM_COMPONENTS, 1, {"NAME"}, false},
        {OP_BUILD_FROM_COMPONENTS_FILTERED, 1, {"NAME", "ID > 1"}, false},
    };
    // The same declaration, not redirected; both blocks are kept by the
    // program, so that the arming lasts until the build.
    Declared twin(Driver(), Mine());
    Declared mine(Driver(), Mine());
    for (Declared* d : {&twin, &mine}) d->File().SetKeepBlock(true);
    auto call = [](Declared& d, const Case& c) {
        return c.key >= 0 ? d.File().CallKey(c.operation, c.key, {}, c.strings).error
                          : d.File().Call(c.operation, {}, c.strings).error;
    };
    auto runDeferred = [](Declared& d) { return d.File().Call(OP_RUN_DEFERRED).error; };
    for (const Case& c : cases) {
        for (bool armed : {true, false}) {
            const std::string what = "operation " + std::to_string(c.operation) + (armed ? " armed" : "");
            // Armed before the redirection: every other property of a
            // redirected file is the remote driver's.
            if (armed) {
                for (Declared* d : {&twin, &mine})
                    ASSERT_EQ(d->File().Call(OP_SET_PROPERTY, {0}, {"29446", "100"}).error, 0) << what;
            }
            ASSERT_EQ(mine.Redirect(ToOther()), 0) << what;
            const int32_t expected = call(twin, c);
            const int32_t got = call(mine, c);
            EXPECT_EQ(TakeDeferralMessage(twin.File()), armed) << what;
            EXPECT_EQ(TakeDeferralMessage(mine.File()), armed) << what;
            if (armed) {
                EXPECT_EQ(got, 0) << what;
                EXPECT_EQ(V(mine.File().Block()->deferredOperation), static_cast<uint32_t>(c.operation))
                    << what;
                EXPECT_EQ(runDeferred(mine), runDeferred(twin)) << what;
            } else {
                EXPECT_EQ(got, c.refused ? ERR_NOT_SUPPORTED : expected) << what;
            }
            EXPECT_EQ(V(mine.File().Block()->deferredOperation), 0u) << what;
            ASSERT_EQ(mine.Redirect(""), 0) << what;
        }
    }
    EXPECT_EQ(HvHost_RemoteFileCount(), 0u);
}

// Bad redirections leave the file local and nothing attached.
TEST_F(Redirection, BadRedirectionsLeaveTheFileLocal) {
    struct Bad {
        std::string redirectionValue;
        int32_t error;
    };
    const std::vector<Bad> cases = {
        {"NOSUCH:" + Other(), ERR_NO_REMOTE_DRIVER},  // no remote driver of that name
        {Other(), ERR_NO_REMOTE_DRIVER},              // no name at all
        {kRemote, ERR_NO_REMOTE_DRIVER},              // a name without its argument
        {std::string(kRemote) + ":" + dir_.File("missing.pwk") + "\\!PEOPLE", ERR_NO_REMOTE_FILE},
        {std::string(kRemote) + ":" + dir_.File("other.pwk") + "\\!NOBODY", ERR_NO_REMOTE_FILE},
    };
    for (const Bad& bad : cases) {
        Declared mine(Driver(), Other());
        EXPECT_EQ(mine.Redirect(bad.redirectionValue), bad.error) << bad.redirectionValue;
        EXPECT_EQ(mine.File().Host()->redirection & 1, 0) << bad.redirectionValue;
        EXPECT_EQ(HvHost_RemoteFileCount(), 0u) << bad.redirectionValue;
        EXPECT_EQ(mine.Get("29510"), "") << bad.redirectionValue;
        // Local opens still work: the failure set no process-wide flag.
        EXPECT_EQ(mine.File().Call(OP_OPEN, {kShared}).error, 0) << bad.redirectionValue;
        EXPECT_EQ(mine.File().Call(OP_CLOSE).error, 0) << bad.redirectionValue;
    }
    // The empty value on a local file does nothing.
    Declared mine(Driver(), Mine());
    EXPECT_EQ(mine.Redirect(""), 0);
    EXPECT_EQ(mine.File().Host()->redirection & 1, 0);
}

TEST_F(Redirection, TheRegistryRefusesBadRegistrations) {
    auto entry = reinterpret_cast<HostDriverEntry>(Driver().Symbol("PINEWICK"));
    for (const char* name :
         {"", "TWO WORDS", "A:B", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "PWKTABLE", "pwkTable"}) {
        EXPECT_EQ(HvHost_RegisterPinewickRemote(name, entry), -1) << name;
    }
    EXPECT_EQ(HvHost_RegisterPinewickRemote(nullptr, entry), -1);
    EXPECT_EQ(HvHost_RegisterPinewickRemote("OTHER", nullptr), -1);
    EXPECT_EQ(HvHost_RegisterRemoteDriver("OTHER", nullptr, nullptr), -1);
    // The longest name is accepted, and found in any letter case.
    ASSERT_EQ(HvHost_RegisterPinewickRemote("ABCDEFGHIJKLMNOPQRSTUVWXYZ_1234", entry), 0);
    Declared mine(Driver(), Mine());
    EXPECT_EQ(mine.Redirect("abcdefghijklmnopqrstuvwxyz_1234:" + Other()), 0);
    EXPECT_EQ(mine.Redirect(""), 0);
    HvHost_UnregisterRemoteDriver("ABCDEFGHIJKLMNOPQRSTUVWXYZ_1234");
    HvHost_UnregisterRemoteDriver("NEVER");  // nothing
}

TEST_F(Redirection, RedirectingTwiceFailsAndKeepsTheFirst) {
    Declared mine(Driver(), Mine());
    ASSERT_EQ(mine.Redirect(ToOther()), 0);
    EXPECT_EQ(mine.Redirect(ToOther()), ERR_NO_REMOTE_FILE);
    EXPECT_EQ(mine.Redirect("NOSUCH:x"), ERR_NO_REMOTE_FILE);
    EXPECT_EQ(HvHost_RemoteFileCount(), 1u);
    ASSERT_EQ(mine.File().Call(OP_OPEN, {kShared}).error, 0);
    ASSERT_EQ(mine.File().Call(OP_READ_BY_NUMBER, {1}).error, ERR_NOT_OPEN);  // local: nothing open here
    ASSERT_EQ(mine.File().Call(OP_ORDER_RECORDS).error, 0);
    EXPECT_EQ(mine.File().Call(OP_READ_NEXT).error, 0);
    EXPECT_EQ(mine.Id(), 1);
    // A closed table stays redirected; its reads are the remote side's.
    ASSERT_EQ(mine.File().Call(OP_CLOSE).error, 0);
    EXPECT_EQ(mine.File().Call(OP_READ_NEXT).error, ERR_NOT_OPEN);
    EXPECT_EQ(mine.Get("29510"), kRemote);
    EXPECT_EQ(mine.Redirect(""), 0);
    EXPECT_EQ(mine.File().Host()->redirection & 1, 0);
    EXPECT_EQ(HvHost_RemoteFileCount(), 0u);
}

// A remote driver that goes away while a file is redirected: the file's
// calls answer 95, and the redirection can still be removed.
TEST_F(Redirection, AnUnregisteredRemoteDriverIsNotFound) {
    Declared mine(Driver(), Mine());
    ASSERT_EQ(mine.Redirect(ToOther()), 0);
    HvHost_UnregisterRemoteDriver(kRemote);
    EXPECT_EQ(HvHost_RemoteFileCount(), 0u);
    EXPECT_EQ(mine.File().Call(OP_OPEN, {kShared}).error, ERR_NO_REMOTE_DRIVER);
    EXPECT_EQ(mine.File().Call(OP_GET_PROPERTY, {0}, {"29232"}).error, ERR_NO_REMOTE_DRIVER);
    EXPECT_EQ(mine.File().Call(OP_SET_PROPERTY, {0}, {"29232", "1"}).error, ERR_NO_REMOTE_DRIVER);
    EXPECT_EQ(mine.Redirect(ToOther()), ERR_NO_REMOTE_FILE);
    EXPECT_EQ(mine.Redirect(""), 0);
    EXPECT_EQ(mine.File().Host()->redirection & 1, 0);
    // Local again: its own table is made and opens.
    EXPECT_EQ(mine.File().Call(OP_CREATE).error, 0);
    EXPECT_EQ(mine.File().Call(OP_OPEN, {kShared}).error, 0);
    EXPECT_EQ(mine.File().Call(OP_CLOSE).error, 0);
}

// A declaration that ends while redirected ends its redirection and its
// remote file: open, or after an open that failed freed its block.
TEST_F(Redirection, ADeclarationThatEndsEndsItsRedirection) {
    for (intptr_t mode : {kShared, intptr_t{200000}}) {
        {
            Declared mine(Driver(), Mine());
            ASSERT_EQ(mine.Redirect(ToOther()), 0) << mode;
            EXPECT_EQ(mine.File().Call(OP_OPEN, {mode}).error == 0, mode == kShared) << mode;
            EXPECT_EQ(mine.File().Block() != nullptr, mode == kShared) << mode;
            EXPECT_EQ(HvHost_RemoteFileCount(), 1u) << mode;
        }
        EXPECT_EQ(HvHost_RemoteFileCount(), 0u) << mode;
        Declared other(Driver(), Other());
        EXPECT_EQ(other.File().Call(OP_OPEN, {kShared}).error, 0) << mode;  // no redirection is left
        EXPECT_EQ(other.File().Call(OP_CLOSE).error, 0) << mode;
    }
}

// A threaded file is redirected per thread: another thread's instance stays local.
TEST_F(Redirection, AThreadedFileIsRedirectedPerThread) {
    Declared mine(Driver(), Other(), HOSTFILE_CREATE | HOSTFILE_THREADED);
    ASSERT_EQ(mine.Redirect(ToOther()), 0);
    // The second thread and this one take turns, never calling at once.
    std::promise<void> attached;
    std::promise<void> detached;
    std::thread second([&] {
        EXPECT_EQ(mine.File().Call(OP_ORDER_RECORDS).error, ERR_NOT_OPEN);  // local, nothing open
        EXPECT_EQ(mine.Get("29510"), kRemote);   // the block is shared; its text is the first thread's
        EXPECT_EQ(mine.Redirect(ToOther()), 0);  // its own redirection
        EXPECT_EQ(HvHost_RemoteFileCount(), 2u);
        attached.set_value();
        detached.get_future().wait();
        // Still redirected after the first thread's detach.
        EXPECT_EQ(mine.File().Call(OP_OPEN, {kShared}).error, 0);
        EXPECT_EQ(mine.File().Call(OP_ORDER_RECORDS).error, 0);
        EXPECT_EQ(mine.File().Call(OP_READ_NEXT).error, 0);
        EXPECT_EQ(mine.Id(), 1);
        EXPECT_EQ(mine.File().Call(OP_CLOSE).error, 0);
        EXPECT_EQ(mine.Redirect(""), 0);
    });
    attached.get_future().wait();
    EXPECT_EQ(mine.File().Call(OP_OPEN, {kShared}).error, 0);
    EXPECT_EQ(mine.File().Call(OP_ORDER_RECORDS).error, 0);
    EXPECT_EQ(mine.File().Call(OP_CLOSE).error, 0);
    EXPECT_EQ(mine.Redirect(""), 0);
    EXPECT_EQ(mine.File().Host()->redirection & 1, 1);  // the second thread's stays
    detached.set_value();
    second.join();
    EXPECT_EQ(mine.File().Host()->redirection & 1, 0);
    EXPECT_EQ(HvHost_RemoteFileCount(), 0u);
}

std::string ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The operation and result of each trace line that names the file
// ("OP_READ_NEXT(24) result=33").
std::vector<std::string> TracedCalls(const std::string& trace, const std::string& file) {
    std::istringstream text(ReadAll(trace));
    static const std::regex call(" (OP_[A-Z_]+\\(\\d+\\))( key=\"[^\"]*\")? (result=-?\\d+) ");
    std::vector<std::string> calls;
    for (std::string line; std::getline(text, line);) {
        std::smatch match;
        if (line.find(file) != std::string::npos && std::regex_search(line, match, call))
            calls.push_back(match[1].str() + " " + match[3].str());
    }
    return calls;
}

// A call on a redirected file is traced once, by the file the program
// declared and with the result the remote side gave; the remote side's calls
// on its table are traced by that table's own settings (here the profile's),
// and neither trace holds anything of a record or a memo.
TEST_F(Redirection, ARedirectedCallIsTracedOnceWithItsForwardedResult) {
    const std::string mineTrace = dir_.File("mine.log");
    const std::string otherTrace = dir_.File("other.log");
    pwk::test::ScopedProfile profile({{"Profile", "1"}, {"TraceFile", otherTrace}});
    {
        Declared mine(Driver(), Mine());
        mine.File().SetKeepBlock(true);
        ASSERT_EQ(mine.File().Call(OP_SET_PROPERTY, {0}, {"29443", mineTrace}).error, 0);
        ASSERT_EQ(mine.Redirect(ToOther()), 0);
        ASSERT_EQ(mine.File().Call(OP_OPEN, {kShared}).error, 0);
        ASSERT_EQ(mine.File().CallKey(OP_ORDER_KEY, 0).error, 0);
        for (int read = 0; read < 3; ++read) ASSERT_EQ(mine.File().Call(OP_READ_NEXT).error, 0);
        ASSERT_EQ(mine.File().Call(OP_READ_NEXT).error, ERR_NO_RECORD);
        // A write is refused here, never forwarded: traced here alone.
        mine.Put(4, "DAN");
        ASSERT_EQ(mine.File().Call(OP_ADD_RECORD).error, ERR_NOT_SUPPORTED);
        ASSERT_EQ(mine.File().Call(OP_CLOSE).error, 0);
        ASSERT_EQ(mine.Redirect(""), 0);
    }
    const std::vector<std::string> mineCalls = {
        "OP_SET_PROPERTY(71) result=0", "OP_SET_PROPERTY(71) result=0", "OP_OPEN(25) result=0",
        "OP_ORDER_KEY(44) result=0",    "OP_READ_NEXT(24) result=0",    "OP_READ_NEXT(24) result=0",
        "OP_READ_NEXT(24) result=0",    "OP_READ_NEXT(24) result=33",   "OP_ADD_RECORD(1) result=80",
        "OP_CLOSE(7) result=0",         "OP_SET_PROPERTY(71) result=0",
        "OP_CURRENT_KEY(73) result=0",  // the declaration's end
    };
    EXPECT_EQ(TracedCalls(mineTrace, "mine.pwk"), mineCalls) << ReadAll(mineTrace);
    EXPECT_TRUE(TracedCalls(mineTrace, "other.pwk").empty()) << ReadAll(mineTrace);
    // The remote side ran the forwarded calls on the other table, each traced
    // there with its own result (around them it opens and closes that table
    // as its driver sees fit).
    const std::vector<std::string> otherCalls = TracedCalls(otherTrace, "other.pwk");
    const std::vector<std::string> forwarded(mineCalls.begin() + 3, mineCalls.begin() + 8);
    EXPECT_NE(std::search(otherCalls.begin(), otherCalls.end(), forwarded.begin(), forwarded.end()),
              otherCalls.end())
        << ReadAll(otherTrace);
    EXPECT_EQ(std::count(otherCalls.begin(), otherCalls.end(), "OP_ADD_RECORD(1) result=80"), 0);
    EXPECT_TRUE(TracedCalls(otherTrace, "mine.pwk").empty()) << ReadAll(otherTrace);
    for (const std::string& trace : {mineTrace, otherTrace}) {
        const std::string text = ReadAll(trace);
        for (const char* content : {"ANN", "BOB", "CID", "DAN", "note of"})
            EXPECT_EQ(text.find(content), std::string::npos) << content << " in\n" << text;
    }
}

// A remote driver that records what reaches it, to see each operation's
// argument list as the remote side receives it.
struct Recorder {
    struct Seen {
        HostRemoteRequest request;
        std::string text;
        std::string value;
        uint32_t stateWord;
    };
    std::string driverName;
    std::string argument;
    bool refuseOpen = false;
    int closes = 0;
    int32_t result = 0;
    std::vector<Seen> seen;

    static void* Open(void* context, const char* driverName, const char* argument, HostFile*, uintptr_t) {
        auto* self = static_cast<Recorder*>(context);
        if (self->refuseOpen) return nullptr;
        self->driverName = driverName;
        self->argument = argument;
        return self;
    }
    static int32_t Call(void* context, void*, const HostRemoteRequest* request) {
        auto* self = static_cast<Recorder*>(context);
        Seen seen{*request, {}, {}, 0};
        if (request->text != nullptr)
            seen.text.assign(request->text, static_cast<size_t>(request->textLength));
        if (request->value != nullptr)
            seen.value.assign(request->value, static_cast<size_t>(request->valueLength));
        if (request->stateWord != nullptr) {
            seen.stateWord = *request->stateWord;
            *request->stateWord = 0x5A5A0000u | seen.stateWord;
        }
        if (request->resultText != nullptr) {
            *request->resultText = "ANSWER";
            *request->resultLength = 6;
        }
        self->seen.push_back(seen);
        return self->result;
    }
    static void Close(void* context, void*) { ++static_cast<Recorder*>(context)->closes; }
};
const HostRemoteDriver kRecorder = {&Recorder::Open, &Recorder::Call, &Recorder::Close};

struct Forwarded {
    int32_t operation;
    int key;  // -1: not a key operation
    std::vector<intptr_t> args;
    std::vector<std::string> strings;
    int32_t number;  // what the remote side gets
    int32_t index;
    std::string text;
    std::string value;
    bool answers;  // a string result comes back
};

TEST_F(Redirection, ForwardedOperationsCarryTheirArguments) {
    Recorder recorder;
    ASSERT_EQ(HvHost_RegisterRemoteDriver("REC", &kRecorder, &recorder), 0);
    Declared mine(Driver(), Mine());
    ASSERT_EQ(mine.Redirect("rec:some argument"), 0);
    EXPECT_EQ(recorder.driverName, "PINEWICK");
    EXPECT_EQ(recorder.argument, "some argument");
    EXPECT_EQ(mine.Get("29510"), "REC");

    const std::string position("P\0S", 3);  // a position is bytes, NULs too
    const std::vector<Forwarded> cases = {
        {OP_OPEN, -1, {0x22}, {}, 0x22, 0, "", "", false},
        {OP_OPEN_SECOND, -1, {0x12}, {}, 0x12, 0, "", "", false},
        {OP_SET_PROPERTY, -1, {7}, {"29232", "on"}, 29232, 7, "29232", "on", false},
        {OP_SET_PROPERTY, -1, {-2}, {"29232x", ""}, -1, -2, "29232x", "", false},
        {OP_CLOSE, -1, {}, {}, 0, 0, "", "", false},
        {OP_CREATE, -1, {}, {}, 0, 0, "", "", false},
        {OP_READ_NEXT, -1, {}, {}, 0, 0, "", "", false},
        {OP_READ_PREVIOUS, -1, {}, {}, 0, 0, "", "", false},
        {OP_ORDER_RECORDS, -1, {}, {}, 0, 0, "", "", false},
        {OP_ORDER_KEY, 1, {}, {}, 1, 0, "", "", false},
        {OP_LOCATE_THEN_KEY, 1, {}, {}, 1, 0, "", "", false},
        {OP_LOCATE_THEN_KEY, 0, {}, {}, 0, 0, "", "", false},
        {OP_COMMAND, -1, {}, {"FLAGS=3"}, 0, 0, "FLAGS=3", "", true},
        {OP_GET_POSITION, -1, {}, {}, 0, 0, "", "", true},
        {OP_GET_KEY_POSITION, 1, {}, {}, 1, 0, "", "", true},
        {OP_ORDER_RECORDS_FROM_POSITION, -1, {}, {position}, 0, 0, position, "", false},
        {OP_ORDER_KEY_FROM_POSITION, 1, {}, {position}, 1, 0, position, "", false},
        {OP_GET_PROPERTY, -1, {5}, {"40000"}, 0, 5, "40000", "", true},
    };
    for (const Forwarded& c : cases) {
        recorder.seen.clear();
        const uint32_t state = mine.File().Block() != nullptr ? mine.File().Block()->stateWord : 0;
        const hv::Result got = c.key >= 0 ? mine.File().CallKey(c.operation, c.key, c.args, c.strings)
                                          : mine.File().Call(c.operation, c.args, c.strings);
        const std::string what = "operation " + std::to_string(c.operation);
        ASSERT_EQ(recorder.seen.size(), 1u) << what;
        const Recorder::Seen& seen = recorder.seen[0];
        EXPECT_EQ(got.error, 0) << what;
        EXPECT_EQ(seen.request.operation, c.operation) << what;
        EXPECT_EQ(seen.request.number, c.number) << what;
        EXPECT_EQ(seen.request.index, c.index) << what;
        EXPECT_EQ(seen.text, c.text) << what;
        EXPECT_EQ(seen.value, c.value) << what;
        EXPECT_EQ(got.text, c.answers ? std::optional<std::string>("ANSWER") : std::nullopt) << what;
        if (c.operation == OP_SET_PROPERTY) {
            // The remote side sees the block's state word (the open one's: 71 on a
            // block that is not open starts from a fresh one) and may replace it.
            EXPECT_EQ(seen.stateWord, state) << what;
            EXPECT_EQ(V(mine.File().Block()->stateWord), 0x5A5A0000u | state) << what;
        }
    }
    // The remote result is the operation's result.
    recorder.result = ERR_NO_RECORD;
    EXPECT_EQ(mine.File().Call(OP_READ_NEXT).error, ERR_NO_RECORD);
    recorder.result = 0;
    // An open without a file name fails before anything is forwarded; a
    // create without the create attribute too.
    Declared unnamed(Driver(), "", 0);
    ASSERT_EQ(unnamed.Redirect("REC:x"), 0);
    recorder.seen.clear();
    EXPECT_EQ(unnamed.File().Call(OP_OPEN, {kShared}).error, ERR_NO_FILE_NAME);
    EXPECT_EQ(unnamed.File().Call(OP_CREATE).error, ERR_CREATE_NOT_ALLOWED);
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_EQ(unnamed.Redirect(""), 0);
    EXPECT_EQ(recorder.closes, 1);  // its remote file went with the redirection

    // A remote file that can no longer be found: 96, and the redirection can
    // still be removed.
    HvHost_UnregisterRemoteDriver("REC");
    EXPECT_EQ(recorder.closes, 2);  // the remote files go with their driver
    ASSERT_EQ(HvHost_RegisterRemoteDriver("REC", &kRecorder, &recorder), 0);
    recorder.refuseOpen = true;
    recorder.seen.clear();
    EXPECT_EQ(mine.File().Call(OP_READ_NEXT).error, ERR_NO_REMOTE_FILE);
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_EQ(mine.Redirect(""), 0);
    EXPECT_EQ(mine.File().Host()->redirection & 1, 0);
    HvHost_UnregisterRemoteDriver("REC");
}

}  // namespace
