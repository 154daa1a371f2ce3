// Tracing of calls as a program switches it on from the user's profile: which
// files trace, to which trace file and with which details, what one line per
// call holds, and that tracing never fails an operation.
#include "boundary/tracing.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "driver_fixture.h"
#include "support/scoped_profile.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr intptr_t kShared = 0x42;

// Reads in binary so that CR LF reaches the checks unchanged on every platform. A file that does
// not exist reads as an empty string, not as an error.
std::string ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a trace file that name the file `name` (other programs that
// read the same profile meanwhile may add lines of their own files).
std::vector<std::string> LinesFor(const std::string& trace, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(trace));
    // getline splits at LF, so the CR of a well-formed line is still its last character. The
    // line-end check runs before the filter and thus covers lines of other files too; a line
    // without CR is reported but still counted, so one bad ending does not also upset the number
    // of lines.
    for (std::string line; std::getline(in, line);) {
        EXPECT_FALSE(line.empty() || line.back() != '\r') << "no CR LF: " << line;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find(name) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Runs the test in a folder of its own, where the default trace file lands.
class InFolder {
public:
    // The old working directory is stored before the switch. The destructor's body runs before the
    // members are destroyed, so the process has left the folder by the time dir_ goes.
    InFolder() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
    ~InFolder() { fs::current_path(previous_); }
    const pwk::test::TempDir& Dir() const { return dir_; }

private:
    pwk::test::TempDir dir_;
    fs::path previous_;
};

// Member order matters here: folder must exist before name is built from it. The settings test
// builds a new declaration for each case, since flags and options differ; the other tests use decl
// as SetUp leaves it.
class Tracing : public LoadedDriver {
protected:
    SmallRecord record;
    hv::FileDecl decl{&record.type};
    InFolder folder;
    std::string name = folder.Dir().File("people.pwk");
    void SetUp() override {
        LoadedDriver::SetUp();
        decl.SetName(name);
        decl.SetFlags(HOSTFILE_CREATE);
        decl.AddKey({"BY_ID", "", {record.id}, 0});
    }
    std::string Get(hv::File& file, const char* number) {
        return file.Call(OP_GET_PROPERTY, {0}, {number}).text.value_or("<none>");
    }
};

// What the profile switches on for a file: its trace switch, trace file name
// and details level, read when the file's block is created.
TEST_F(Tracing, SettingsComeFromTheProfile) {
    const std::string traceName = folder.Dir().File("trace.log");
    // One character over the limit is enough: the case expects the default name, not a shortened
    // one.
    const std::string tooLong(pwk::kTraceNameLimit + 1, 'n');
    // One row holds what the profile and the declaration say, then what the block must hold. Rows
    // are filled by position, so a new field has to be added to every row in the same place.
    struct Case {
        pwk::test::ScopedProfile::Settings settings;
        uint8_t flags;
        std::string options;
        uint8_t traceSwitch;
        const char* traceName;  // null: none
        uint8_t details;
    };
    const char* fallback = pwk::kDefaultTraceFile;
    // Numbers wrap to 8 bits: 258 is kept as 2, -1 as 255 and Details 259 as 3, while 256 becomes
    // 0 and so leaves tracing off. Text that is no number counts as 0.
    const Case cases[] = {
        {{}, 0, "", 0, nullptr, 0},                                            // no section
        {{{"TraceFile", traceName}, {"Details", "3"}}, 0, "", 0, nullptr, 0},  // no switch
        {{{"Profile", "0"}, {"TraceFile", traceName}}, 0, "", 0, nullptr, 0},
        {{{"Profile", "256"}, {"TraceFile", traceName}}, 0, "", 0, nullptr, 0},  // low 8 bits
        {{{"Profile", "abc"}}, 0, "", 0, nullptr, 0},
        {{{"Profile", "1"}, {"TraceFile", traceName}}, 0, "", 1, traceName.c_str(), 0},
        {{{"Profile", "258"}, {"TraceFile", traceName}}, 0, "", 2, traceName.c_str(), 0},
        {{{"Profile", "-1"}, {"TraceFile", traceName}}, 0, "", 255, traceName.c_str(), 0},
        {{{"Profile", "1"}}, 0, "", 1, fallback, 0},
        {{{"Profile", "1"}, {"TraceFile", ""}}, 0, "", 1, fallback, 0},
        {{{"Profile", "1"}, {"TraceFile", tooLong}}, 0, "", 1, fallback, 0},
        {{{"Profile", "1"}, {"Details", "3"}}, 0, "", 1, fallback, 3},
        {{{"Profile", "1"}, {"Details", "259"}}, 0, "", 1, fallback, 3},
        {{{"Details", "3"}}, 0, "", 0, nullptr, 0},  // details only with the switch
        // The gate: a file declared with gated details takes the level only
        // when its driver options allow it.
        {{{"Profile", "1"}, {"Details", "3"}}, HOSTFILE_TRACE_DETAILS, "", 1, fallback, 0},
        {{{"Profile", "1"}, {"Details", "3"}}, HOSTFILE_TRACE_DETAILS, "/OEM", 1, fallback, 0},
        {{{"Profile", "1"}, {"Details", "3"}}, HOSTFILE_TRACE_DETAILS, "/ALLOWDETAILSX", 1, fallback, 0},
        {{{"Profile", "1"}, {"Details", "3"}}, HOSTFILE_TRACE_DETAILS, "/ALLOW/DETAILS", 1, fallback, 0},
        {{{"Profile", "1"}, {"Details", "3"}}, HOSTFILE_TRACE_DETAILS, "/allowdetails", 1, fallback, 3},
        {{{"Profile", "1"}, {"Details", "3"}}, HOSTFILE_TRACE_DETAILS, "/OEM, AllowDetails", 1, fallback, 3},
        {{{"Profile", "1"}}, HOSTFILE_TRACE_DETAILS, "/ALLOWDETAILS", 1, fallback, 0},
    };
    for (const Case& c : cases) {
        const std::string label =
            (c.settings.empty() ? "" : c.settings[0].first + "=" + c.settings[0].second) + " options " +
            c.options;
        // A block that ends traces its last call: the previous case's.
        fs::remove(traceName);
        // The other possible trace file goes as well, so that the line count at the end of the
        // loop starts from zero whichever name the case selects.
        fs::remove(folder.Dir().File(fallback));
        // The profile has to be in place before the file's first call. It is declared before the
        // file and therefore outlives it, so the file also ends under this case's settings.
        pwk::test::ScopedProfile profile(c.settings);
        hv::FileDecl declared(&record.type);
        declared.SetName(name);
        declared.SetFlags(c.flags | HOSTFILE_CREATE);
        declared.SetOptions(c.options);
        hv::File file(Driver(), declared);
        const std::string answer = Get(file, "29443");
        const Drv_FCB* block = file.Block();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(V(block->traceSwitch), c.traceSwitch) << label;
        EXPECT_EQ(V(block->detailsLevel), c.details) << label;
        // This property answers yes or no, not the level itself: level 3 reads as "1" and level 0
        // as an empty text.
        EXPECT_EQ(Get(file, "29481"), c.details != 0 ? "1" : "") << label;
        if (c.traceName == nullptr) {
            EXPECT_EQ(V(block->traceFileName), nullptr) << label;
            EXPECT_EQ(answer, "") << label;
        } else {
            ASSERT_NE(V(block->traceFileName), nullptr) << label;
            EXPECT_STREQ(V(block->traceFileName), c.traceName) << label;
            EXPECT_EQ(answer, c.traceName) << label;
            // The two lines are the two property queries above; the file is still alive, so its
            // end has added nothing yet. Joining paths with an absolute right side yields that
            // side alone, so the same expression serves both the full trace name and the default
            // name, which lies in the test's folder.
            EXPECT_EQ(LinesFor((fs::path(folder.Dir().path()) / c.traceName).string(), name).size(), 2u)
                << label;
        }
    }
}

// One line per call, whatever its result, with the file, the operation and
// the key; never the owner text or anything of a record.
TEST_F(Tracing, OneLinePerCallWithoutOwnerOrRecords) {
    const std::string traceName = folder.Dir().File("calls.log");
    const std::string owner = "Owner-Secret-Text";
    const std::string secret = "Record-Secret-Bytes";
    for (const char* details : {"0", "2"}) {
        fs::remove(traceName);
        // The table of the previous round has to go, so that the create and the single record
        // start afresh.
        fs::remove(name);
        pwk::test::ScopedProfile profile({{"Profile", "1"}, {"TraceFile", traceName}, {"Details", details}});
        decl.SetOwner(owner);
        hv::File file(Driver(), decl);
        ASSERT_EQ(file.Call(OP_CREATE).error, 0);
        ASSERT_EQ(file.Call(OP_OPEN, {kShared}).error, 0);
        const int32_t id = 7;
        std::memcpy(file.Record(), &id, sizeof id);
        std::memcpy(file.Record() + record.type.Offset(record.name), secret.data(), secret.size());
        ASSERT_EQ(file.Call(OP_ADD_RECORD).error, 0);
        // Blanks the 19 characters of the secret, leaving the id 7 in the buffer as the key to
        // look for. The comparison after the read then proves that the secret came back from the
        // file while tracing was on.
        std::memset(file.Record() + record.type.Offset(record.name), ' ', 20);
        ASSERT_EQ(file.CallKey(OP_READ_BY_KEY, 0).error, 0);
        ASSERT_EQ(std::memcmp(file.Record() + record.type.Offset(record.name), secret.data(), secret.size()),
                  0);
        // Shows that the driver does hold the owner text, so its absence from the trace means
        // something.
        EXPECT_EQ(Get(file, "29461"), owner);
        // This code is no operation and the next call asks for a record that does not exist:
        // failing calls must leave a line with their result as well.
        EXPECT_EQ(file.Call(39).error, ERR_NOT_SUPPORTED);
        EXPECT_EQ(file.Call(OP_READ_BY_NUMBER, {999}).error, ERR_RECORD_NOT_FOUND);
        ASSERT_EQ(file.Call(OP_CLOSE).error, 0);

        const std::string text = ReadAll(traceName);
        // Searches the whole text, not just the lines that name this file, so a leak on any other
        // line is found too.
        EXPECT_EQ(text.find(owner), std::string::npos) << text;
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        const std::vector<std::string> lines = LinesFor(traceName, name);
        // In the order of the calls above, one entry each; the parentheses are escaped because
        // these strings become parts of a regular expression. Of these calls, the read by key
        // alone shows a key field.
        const std::vector<std::string> expected = {
            "OP_CREATE\\(10\\) result=0",          "OP_OPEN\\(25\\) result=0",
            "OP_ADD_RECORD\\(1\\) result=0",       "OP_READ_BY_KEY\\(15\\) key=\"BY_ID\" result=0",
            "OP_GET_PROPERTY\\(72\\) result=0",    "OP_UNKNOWN\\(39\\) result=80",
            "OP_READ_BY_NUMBER\\(16\\) result=35", "OP_CLOSE\\(7\\) result=0",
        };
        ASSERT_EQ(lines.size(), expected.size()) << text;
        const std::string time = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d\\dZ";
        // Details level 0 ends the line after the elapsed time and level 2 adds these fields. The
        // pattern accepts either form of the current key on every line, so the test does not
        // settle which call shows which.
        const std::string more =
            details[0] == '0' ? "" : " pid=\\d+ thread=\\d+ state=0x[0-9A-F]{8} current=(-|\"BY_ID\")";
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::regex pattern("^" + time + " PINEWICK \"[^\"]+\" " + expected[i] + " elapsed=\\d+" +
                                     more + "$");
            // regex_match has to cover the entire line, so an additional field fails the test even
            // if all expected ones are there.
            EXPECT_TRUE(std::regex_match(lines[i], pattern)) << lines[i];
        }
    }
}

// A trace file that cannot be written costs its lines, never an operation.
TEST_F(Tracing, UnwritableTraceFileNeverFailsAnOperation) {
    const std::string plainFile = folder.Dir().File("plain");
    pwk::test::ScopedProfile::WriteText(plainFile, "x");
    const std::string readOnly = folder.Dir().File("readonly");
    fs::create_directory(readOnly);
    // Takes write permission away from the folder. The checks below look at the results of
    // operations and hold even where the platform lets a privileged user write anyway.
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    // A path built from an empty leaf ends in the platform's separator; its last character is used
    // to put the three trace names together.
    const std::string separator = folder.Dir().File("");
    for (const std::string& trace :
         {folder.Dir().File("missing") + separator.back() + "t.log", plainFile + separator.back() + "t.log",
          readOnly + separator.back() + "t.log"}) {
        // Each round creates the table anew, which is why the record count below is 1 every time.
        fs::remove(name);
        pwk::test::ScopedProfile profile({{"Profile", "1"}, {"TraceFile", trace}});
        hv::File file(Driver(), decl);
        EXPECT_EQ(file.Call(OP_CREATE).error, 0) << trace;
        EXPECT_EQ(file.Call(OP_OPEN, {kShared}).error, 0) << trace;
        EXPECT_EQ(file.Call(OP_ADD_RECORD).error, 0) << trace;
        EXPECT_EQ(file.Call(OP_SET_PROPERTY, {0}, {"29442", "a line of the program's"}).error, 0) << trace;
        EXPECT_EQ(file.Call(OP_COUNT_RECORDS).value, 1) << trace;
        EXPECT_EQ(file.Call(OP_CLOSE).error, 0) << trace;
        // The plain file stood where a folder was expected; it must be neither replaced nor
        // appended to.
        EXPECT_EQ(ReadAll(plainFile), "x");
    }
    fs::permissions(readOnly, fs::perms::owner_all);
}

}  // namespace
