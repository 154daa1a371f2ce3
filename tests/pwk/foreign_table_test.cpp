// pwk on a table that a program declared itself, with a group, an overlay and
// an array, as no schema of pwk create makes them: describe learns the layout
// from the file and export reads the records with it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "blocks/control_blocks.h"
#include "hvrunx/program.h"
#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

// Builds a one-record table through the hvrunx driver, then runs pwk on the file it leaves. The
// record is filled by raw byte offsets, so the declaration order, the memcpy calls and the offsets
// expected from describe must change together. Describe is checked line by line, export as one
// exact text.
TEST(PwkForeignTable, DescribeAndExportATableAProgramDeclared) {
    TempDir dir;
    const std::string name = dir.File("foreign.pwk") + "\\!STAFF";
    {
        // This block ends the driver, declaration and file objects before pwk opens the table.
        hv::Driver driver;
        ASSERT_TRUE(driver.Load(hv::Driver::DefaultPath()));
        hv::RecordType type;
        const int id = type.Field("ID", hv::FieldType::Int32);
        type.BeginGroup("NAME");
        type.Field("FIRST", hv::FieldType::String, 8);
        type.Field("LAST", hv::FieldType::String, 10);
        type.EndGroup();
        // The overlay shares the bytes of ID and adds no length: 4 + 18 + 3 = 25.
        type.Overlay(id, "ID_BYTES", hv::FieldType::UInt16);
        hv::FieldOptions three;
        three.dimensions = {3};
        type.Field("HOURS", hv::FieldType::Byte, 0, three);
        hv::FileDecl decl(type);
        decl.SetName(name);
        decl.SetFlags(HOSTFILE_CREATE);
        decl.AddKey({"BY_ID", "", {id}, 0});
        decl.AddMemo({"CV", "", 50, 0});
        hv::File file(driver, decl);
        ASSERT_EQ(file.Call(OP_CREATE).error, 0);
        ASSERT_EQ(file.Call(OP_OPEN, {0x42}).error, 0);
        uint8_t* record = file.Record();
        const int32_t number = 7;
        std::memcpy(record, &number, 4);
        // Strings are padded with blanks, without a terminator: 8 bytes for FIRST, then 10 for
        // LAST.
        std::memcpy(record + 4, "Ann     Smith     ", 18);
        const uint8_t hours[3] = {8, 0, 4};
        std::memcpy(record + 22, hours, 3);
        uint8_t* cv = decl.Memo(0)->buffer;
        // Blanks fill all 50 bytes first, so nothing undefined follows the text.
        std::memset(cv, ' ', 50);
        std::memcpy(cv, "pilot", 5);
        ASSERT_EQ(file.Call(OP_ADD_RECORD).error, 0);
        ASSERT_EQ(file.Call(OP_CLOSE).error, 0);
    }
    const ProgramResult described = RunPwk({"describe", name});
    ASSERT_EQ(described.exitCode, 0) << described.errors;
    // The leading newline and indentation pin the nesting: members of NAME sit two spaces deeper.
    for (const char* line :
         {"record length: 25", "records: 1", "\n  ID int32 offset 0 size 4\n",
          "\n  NAME group offset 4 size 18\n", "\n    FIRST string offset 4 size 8\n",
          "\n    LAST string offset 12 size 10\n", "\n  ID_BYTES uint16 offset 0 size 2 overlaid over ID\n",
          "\n  HOURS byte offset 22 size 3 dimensions 3\n", "BY_ID (ID) unique", "CV size 50"}) {
        EXPECT_TRUE(Contains(described.output, line)) << line << "\n" << described.output;
    }
    const ProgramResult exported = RunPwk({"export", name});
    ASSERT_EQ(exported.exitCode, 0) << exported.errors;
    // The group and overlay get no column, array elements count from 1, and padding is dropped.
    EXPECT_EQ(exported.output, "ID,FIRST,LAST,HOURS[1],HOURS[2],HOURS[3],CV\n7,Ann,Smith,8,0,4,pilot\n");
}

}  // namespace
}  // namespace pwk::test
