// The operation sweep: random calls of every code, with random argument slots
// and strings, on tables in every state a program can leave them in (no block
// yet, a block on a table that was never opened, open with records, failed
// to open, closed, redirected through the host's shipped remote driver to
// another table with records, redirected to a remote driver that was then
// unregistered), two blocks on one table. Run under the sanitizers and under
// valgrind it shows that no call crashes, leaks, hangs or reads memory that
// nothing wrote; every answer is a result a program can act on, and nothing
// of a redirection outlives its declarations.
//
// PWK_SWEEP_CALLS sets the number of calls (default 6000) and PWK_SWEEP_SEED
// the first seed (default 1); a failure names the seed and the call.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "driver_fixture.h"
#include "hvrunx/remote_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

uint32_t Setting(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                            : fallback;
}

// Runs the sweep inside its folder: every name a call makes up (copies,
// renames, control files, trace files) is a name without a folder, so every
// file the sweep creates lands there.
struct InFolder {
    explicit InFolder(const std::string& folder) : before(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before); }
    fs::path before;
};

// ID int32, NAME string 24, AMOUNT decimal 9, WHEN date, TAGS int16[3], NOTE
// cstring 12; a unique key, a key with duplicates and no case, an index that
// leaves nulls out; a memo and a BLOB.
struct SweepRecord {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 24);
    int amount = type.Field("AMOUNT", hv::FieldType::Decimal, 0, Digits(9));
    int when = type.Field("WHEN", hv::FieldType::Date);
    int tags = type.Field("TAGS", hv::FieldType::Int16, 0, Dimensions({3}));
    int note = type.Field("NOTE", hv::FieldType::CString, 12);
};

void Declare(hv::FileDecl& decl, const SweepRecord& record, const std::string& name) {
    decl.SetName(name);
    decl.SetFlags(HOSTFILE_CREATE);
    decl.AddKey({"BY_ID", "", {record.id}, 0});
    decl.AddKey({"BY_NAME", "", {record.name, -record.amount}, HOSTKEY_DUPLICATES | HOSTKEY_NOCASE});
    decl.AddKey({"BY_WHEN", "", {record.when}, HOSTKEY_INDEX | HOSTKEY_EXCLUDE_NULL | HOSTKEY_DUPLICATES});
    decl.AddMemo({"NOTES", "", 300, 0});
    decl.AddMemo({"PHOTO", "", 0, MEMO_BLOB});
}

// Every code the entry function knows, a few that it refuses, and the
// operations that change or walk a table once more, so that the calls meet
// tables with records in every position.
std::vector<int32_t> Codes() {
    std::vector<int32_t> codes = {-1, 0, 35, 97, 255, 300, 1 << 20};
    for (int32_t code = 1; code <= 96; ++code) codes.push_back(code);
    for (int32_t code :
         {OP_ADD_RECORD, OP_ADD_RECORD, OP_UPDATE_RECORD, OP_DELETE_RECORD, OP_READ_NEXT, OP_READ_PREVIOUS,
          OP_ORDER_KEY, OP_ORDER_RECORDS, OP_READ_BY_KEY, OP_BLOB_WRITE, OP_OPEN, OP_CREATE})
        codes.push_back(code);
    return codes;
}

// Slot 0 of these is the host's key, which the host always passes as it
// declared it (or null).
const std::set<int32_t> kKeyOperations = {5,  6,  15, 17, 28, 33, 34, 42, 44, 45,
                                          46, 47, 57, 62, 64, 67, 85, 86, 89};

const intptr_t kSlotValues[] = {0,     1,     2,      3,     7,      -1,         -2,
                                100,   512,   4096,   65535, 65536,  0x7FFFFFFF, -0x7FFFFFFF - 1,
                                0x12,  0x22,  0x40,   0x42,  0x102,  0x112,      29440,
                                29446, 31745, 200000, 0x1FF, 0x2420, 40000};

const char* const kWords[] = {"FULLBUILD",
                              "PNM=",
                              "PNM=PEOPLE",
                              "TCF=",
                              "TCF=sweep.tcf",
                              "REGISTER",
                              "BATCHPAGES=4000",
                              "BATCHOPS=1",
                              "PAGESTORE=1",
                              "29446",
                              "29443",
                              "29481",
                              "29442",
                              "29510",
                              "31745",
                              "29232x",
                              "ID",
                              "NAME, -AMOUNT",
                              "+ID,",
                              " ,",
                              "ID > 3 AND NAME = 'x'",
                              "((",
                              "1/0",
                              "copy.pwk",
                              "other.pwk\\!T",
                              "\\!",
                              "people.pwk\\!SECOND",
                              "-",
                              "+",
                              "?",
                              "ALLOWDETAILS",
                              "SWEEPREMOTE:remote.pwk\\!R",
                              "SWEEPREMOTE:people.pwk\\!T0"};

// The states of the tables a round sweeps.
enum State : uint32_t {
    kNoBlock,
    kNeverOpened,
    kOpen,
    kFailedOpen,
    kClosed,
    kRedirected,
    kRemoteGone,  // redirected, then its remote driver was unregistered
    kStateCount
};

// The remote driver of the redirected rounds, registered for one round; the
// remote table that its redirections name.
constexpr char kRemoteDriver[] = "SWEEPREMOTE";
constexpr char kRemoteTable[] = "remote.pwk\\!R";

// Registers the shipped remote driver for the round and unregisters it when
// the round ends, whatever stopped it (unregistering twice does nothing).
struct RemoteDriverForRound {
    explicit RemoteDriverForRound(const hv::Driver& driver) {
        auto entry = reinterpret_cast<HostDriverEntry>(driver.Symbol("PINEWICK"));
        registered = HvHost_RegisterPinewickRemote(kRemoteDriver, entry) == 0;
    }
    ~RemoteDriverForRound() { HvHost_UnregisterRemoteDriver(kRemoteDriver); }
    bool registered;
};

class Sweep : public LoadedDriver {
protected:
    std::mt19937 random_;

    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

    // A string of the kinds that reach the driver: empty, a word it knows,
    // bytes of every value (NULs, accents, none of the folder separators),
    // digits, or long.
    std::string RandomString() {
        switch (Below(7)) {
            case 0:
                return "";
            case 1:
            case 2:
                return kWords[Below(sizeof kWords / sizeof kWords[0])];
            case 3: {
                std::string text(Below(24), '\0');
                for (char& c : text) {
                    c = static_cast<char>(Below(256));
                    if (c == '/' || c == '\\' || c == ':') c = '_';
                }
                return text;
            }
            case 4:
                return std::to_string(static_cast<int32_t>(random_()));
            case 5:
                return std::string(Below(2) == 0 ? 300 : 70000, static_cast<char>('a' + Below(26)));
            default:
                return std::string(1 + Below(12), static_cast<char>(Below(2) == 0 ? '\0' : '\xFF'));
        }
    }

    // Random bytes in the record buffer now and then: the host hands the
    // driver whatever the program left there.
    void Scribble(hv::File& file) {
        if (Below(4) != 0) return;
        uint8_t* record = file.Record();
        const uint32_t length = file.Decl().RecordLength();
        for (uint32_t i = Below(8); i > 0; --i) record[Below(length)] = static_cast<uint8_t>(random_());
    }

    hv::Result RandomCall(hv::File& file, hv::File& other, int32_t code) {
        std::vector<intptr_t> args(4);
        for (intptr_t& slot : args) slot = kSlotValues[Below(sizeof kSlotValues / sizeof kSlotValues[0])];
        std::vector<std::string> strings(Below(3));
        for (std::string& text : strings) text = RandomString();
        Scribble(file);
        // Slot 0 of a key operation is the host's key: one of the file's own,
        // none, or another block's (the host never passes anything else).
        switch (Below(4)) {
            case 0:
                if (kKeyOperations.count(code) != 0) args[0] = 0;
                return file.Call(code, args, strings);
            case 1:
                args[0] = reinterpret_cast<intptr_t>(other.Decl().Key(static_cast<int>(Below(3))));
                return file.Call(code, args, strings);
            default:
                return file.CallKey(code, static_cast<int>(Below(3)), {args[1], args[2], args[3]}, strings);
        }
    }
};

// A file that is not a table file: opening it fails.
void WriteNotATable(const std::string& name) {
    std::ofstream out(name, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(i * 37));
}

// Thirty records, numbered from 1, added to an open table.
void AddRecords(hv::File& file, const SweepRecord& record) {
    for (int32_t id = 1; id <= 30; ++id) {
        std::memcpy(file.Record() + record.type.Offset(record.id), &id, 4);
        file.Call(OP_ADD_RECORD);
    }
}

TEST_F(Sweep, RandomCallsOnTablesInEveryStateAnswerWithoutHarm) {
    pwk::test::TempDir dir;
    InFolder folder(dir.path());
    const uint32_t calls = Setting("PWK_SWEEP_CALLS", 6000);
    const uint32_t firstSeed = Setting("PWK_SWEEP_SEED", 1);
    const std::vector<int32_t> codes = Codes();
    const std::string redirection = std::string(kRemoteDriver) + ":" + kRemoteTable;
    constexpr uint32_t kCallsPerRound = 150;
    for (uint32_t round = 0; round * kCallsPerRound < calls; ++round) {
        // The seed alone chooses the round's state and table, so that a
        // failing round runs again by itself (its seed as the first, the
        // calls of one round).
        const uint32_t seed = firstSeed + round;
        random_.seed(seed);
        const uint32_t state = (seed - 1) % kStateCount;
        const bool redirected = state == kRedirected || state == kRemoteGone;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", state " + std::to_string(state));
        if (redirected) {
            // The table the redirected files are served from, made afresh
            // before the redirection (while a file of the process is
            // redirected, local opens are refused).
            std::filesystem::remove("remote.pwk");
            SweepRecord record;
            hv::FileDecl decl(&record.type);
            Declare(decl, record, kRemoteTable);
            hv::File remote(Driver(), decl);
            ASSERT_EQ(remote.Call(OP_CREATE).error, 0);
            ASSERT_EQ(remote.Call(OP_OPEN, {0x42}).error, 0);
            AddRecords(remote, record);
            ASSERT_EQ(remote.Call(OP_CLOSE).error, 0);
        }
        {
            RemoteDriverForRound remoteDriver(Driver());
            ASSERT_TRUE(remoteDriver.registered);
            const std::string name =
                state == kFailedOpen ? "broken.pwk" : "people.pwk\\!T" + std::to_string((seed - 1) % 3);
            if (state == kFailedOpen) WriteNotATable(name);
            SweepRecord record;
            hv::FileDecl decl(&record.type);
            hv::FileDecl secondDecl(&record.type);
            Declare(decl, record, name);
            Declare(secondDecl, record, name);
            hv::File file(Driver(), decl);
            hv::File second(Driver(), secondDecl);
            if (state != kNoBlock) file.Call(OP_CURRENT_KEY);
            if (state == kOpen || state == kClosed) {
                file.Call(OP_CREATE);
                file.Call(OP_OPEN, {0x42});
                second.Call(OP_OPEN, {0x42});
                AddRecords(file, record);
            }
            if (state == kFailedOpen) file.Call(OP_OPEN, {0x42});
            if (state == kClosed) file.Call(OP_CLOSE);
            if (redirected) {
                // The first block is redirected and open on the remote table;
                // the second every other time too, else it stays local.
                ASSERT_EQ(file.Call(OP_SET_PROPERTY, {0}, {"29510", redirection}).error, 0);
                ASSERT_EQ(file.Call(OP_OPEN, {0x42}).error, 0);
                if ((seed - 1) / kStateCount % 2 == 0) {
                    ASSERT_EQ(second.Call(OP_SET_PROPERTY, {0}, {"29510", redirection}).error, 0);
                }
                if (state == kRemoteGone) HvHost_UnregisterRemoteDriver(kRemoteDriver);
            }
            for (uint32_t n = 0; n < kCallsPerRound; ++n) {
                const int32_t code = codes[Below(static_cast<uint32_t>(codes.size()))];
                hv::File& caller = Below(4) == 0 ? second : file;
                hv::File& otherBlock = &caller == &file ? second : file;
                const hv::Result result = RandomCall(caller, otherBlock, code);
                // Results are small numbers or -1; an internal error (90) comes
                // with the file error that says what broke, but for the refusal
                // of a local open while a file of the process is redirected.
                ASSERT_GE(result.error, -1) << "call " << n << ", code " << code;
                ASSERT_LT(result.error, 10000) << "call " << n << ", code " << code;
                if (result.error == ERR_INTERNAL &&
                    !((code == OP_OPEN || code == OP_OPEN_SECOND) && result.fileErrorCode.empty())) {
                    EXPECT_FALSE(result.fileErrorCode.empty()) << "call " << n << ", code " << code;
                }
            }
        }
        // The declarations ended, and their redirections with them: no remote
        // file is left, and a local table opens again (90 while a file of the
        // process is redirected). The probe is a table of its own: the round's
        // tables may be gone, as an open whose mode word asks for it
        // truncates its file.
        EXPECT_EQ(HvHost_RemoteFileCount(), 0u);
        if (redirected) {
            SweepRecord record;
            hv::FileDecl decl(&record.type);
            Declare(decl, record, "probe.pwk\\!P" + std::to_string(seed));
            hv::File local(Driver(), decl);
            EXPECT_EQ(local.Call(OP_CREATE).error, 0);
            EXPECT_EQ(local.Call(OP_OPEN, {0x42}).error, 0);
            EXPECT_EQ(local.Call(OP_CLOSE).error, 0);
        }
    }
}

}  // namespace
