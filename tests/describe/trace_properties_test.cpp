// The trace properties as a program sets and reads them: the trace file
// (29443), the details level (29481) and lines of the program's own (29442).
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "hvrunx/os_services.h"
#include "support/scoped_profile.h"
#include "support/temp_dir.h"

namespace {

std::string ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TraceProperties : public LoadedDriver {
protected:
    pwk::test::TempDir dir;
    pwk::test::ScopedProfile noProfile{{}};
    SmallRecord record;
    hv::FileDecl decl{&record.type};
    std::unique_ptr<hv::File> file;

    void SetUp() override {
        LoadedDriver::SetUp();
        decl.SetName(dir.File("people.pwk"));
        file = std::make_unique<hv::File>(Driver(), decl);
        file->SetKeepBlock(true);  // settings made before an open must last
    }
    int32_t Set(const char* number, const std::string& value) {
        return file->Call(OP_SET_PROPERTY, {0}, {number, value}).error;
    }
    std::string Get(const char* number) {
        return file->Call(OP_GET_PROPERTY, {0}, {number}).text.value_or("<none>");
    }
    Drv_FCB* Block() { return file->Block(); }
};

TEST_F(TraceProperties, TraceFileSwitchesTracing) {
    const std::string first = dir.File("first.log");
    const std::string second = dir.File("second.log");
    EXPECT_EQ(Get("29443"), "");
    ASSERT_EQ(Set("29443", first), 0);
    EXPECT_EQ(V(Block()->traceSwitch), 1);
    EXPECT_EQ(Get("29443"), first);
    ASSERT_EQ(Set("29443", second), 0);
    EXPECT_EQ(Get("29443"), second);
    ASSERT_EQ(Set("29443", ""), 0);
    EXPECT_EQ(V(Block()->traceSwitch), 0);
    EXPECT_EQ(V(Block()->traceFileName), nullptr);
    EXPECT_EQ(Get("29443"), "");
    // Each call is traced to the file named at its end: a set that switches
    // tracing on or moves it traces itself to the new file, the one that
    // switches it off is not traced.
    auto lines = [](const std::string& name) {
        const std::string text = ReadAll(name);
        size_t count = 0;
        for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++count;
        return count;
    };
    EXPECT_EQ(lines(first), 2u);   // set, get
    EXPECT_EQ(lines(second), 2u);  // set, get
}

TEST_F(TraceProperties, DetailsLevelIsTheLowByteOfTheValue) {
    struct Case {
        const char* value;
        uint8_t level;
    };
    for (const Case& c : {Case{"2", 2}, Case{"0", 0}, Case{"258", 2}, Case{"256", 0}, Case{"-1", 255},
                          Case{"abc", 0}, Case{"7x", 7}, Case{"", 0}, Case{"99999999999999999999999", 255}}) {
        ASSERT_EQ(Set("29481", c.value), 0) << c.value;
        EXPECT_EQ(V(Block()->detailsLevel), c.level) << c.value;
        EXPECT_EQ(Get("29481"), c.level != 0 ? "1" : "") << c.value;
    }
}

TEST_F(TraceProperties, AppendedLinesGoToTheTraceFile) {
    const std::string trace = dir.File("append.log");
    ASSERT_EQ(Set("29442", "while off"), 0);  // tracing off: nothing, and no error
    ASSERT_EQ(Set("29443", trace), 0);
    // The trace file does not exist yet when the line is appended: the line
    // creates it, and the call's own trace line follows.
    std::remove(trace.c_str());
    ASSERT_EQ(Set("29442", "first line"), 0);
    EXPECT_EQ(ReadAll(trace).rfind("first line\r\n", 0), 0u) << ReadAll(trace);
    // A line is the bytes given, NULs and what follows them too.
    const std::string withNul("before\0after", 12);
    ASSERT_EQ(Set("29442", withNul), 0);
    EXPECT_NE(ReadAll(trace).find(withNul + "\r\n"), std::string::npos) << ReadAll(trace);
    ASSERT_EQ(Set("29442", ""), 0);
    const std::string text = ReadAll(trace);
    EXPECT_NE(text.find("\r\n\r\n"), std::string::npos) << text;  // an empty line
    EXPECT_EQ(text.find("while off"), std::string::npos);

    // With a trace file handle held for the block, lines go through it; a new
    // trace file name closes and forgets it.
    const std::string held = dir.File("held.log");
    void* handle = nullptr;
    ASSERT_EQ(__OsCreateFile(held.c_str(), &handle, 0), 0u);
    ASSERT_EQ(__OsWriteFile(handle, "old\r\n", 5), 0u);
    __OsSeekFile(handle, 0, 0);
    Block()->traceFileHandle = handle;
    ASSERT_EQ(Set("29442", "through the handle"), 0);
    EXPECT_EQ(ReadAll(held), "old\r\nthrough the handle\r\n");
    EXPECT_EQ(ReadAll(trace).find("through the handle"), std::string::npos);
    ASSERT_EQ(Set("29443", trace), 0);
    EXPECT_EQ(V(Block()->traceFileHandle), nullptr);
    void* alone = nullptr;  // an open that lets no other be: the handle is closed
    ASSERT_EQ(__OsOpenFile(held.c_str(), &alone, 0x12), 0u);
    __OsCloseFile(alone);
    ASSERT_EQ(Set("29442", "by name again"), 0);
    EXPECT_NE(ReadAll(trace).find("by name again\r\n"), std::string::npos);
    EXPECT_EQ(ReadAll(held), "old\r\nthrough the handle\r\n");

    ASSERT_EQ(Set("29443", ""), 0);
    ASSERT_EQ(Set("29442", "off again"), 0);
    EXPECT_EQ(ReadAll(trace).find("off again"), std::string::npos);
}

// A trace setting on a block that the next open replaces would be lost unseen:
// refused. A line appended keeps nothing in the block and is taken.
TEST_F(TraceProperties, SettingsOnABlockTheOpenReplacesAreRefused) {
    file->SetKeepBlock(false);
    EXPECT_EQ(Set("29443", dir.File("lost.log")), ERR_NOT_SUPPORTED);
    EXPECT_EQ(Set("29481", "1"), ERR_NOT_SUPPORTED);
    EXPECT_EQ(Set("29442", "a line"), 0);
    EXPECT_EQ(Get("29443"), "");
    EXPECT_EQ(Get("29481"), "");
}

}  // namespace
