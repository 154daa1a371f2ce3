// Values a program stored that pwk's own import would refuse (a real that is
// no number or infinite, a decimal with a nibble above 9, a date after
// 9999-12-31, a time of 24 hours or more): export shows each as it is, never
// as another valid value, in CSV and JSON alike.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "blocks/control_blocks.h"
#include "hvrunx/program.h"
#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

using json = nlohmann::ordered_json;

TEST(PwkProgramValues, ExportShowsWhatAProgramStored) {
    TempDir dir;
    const std::string name = dir.File("stored.pwk") + "\\!VALUES";
    {
        hv::Driver driver;
        ASSERT_TRUE(driver.Load(hv::Driver::DefaultPath()));
        hv::RecordType type;
        type.Field("ID", hv::FieldType::Int32);
        type.Field("SINGLE", hv::FieldType::Real32);
        type.Field("DOUBLE", hv::FieldType::Real64);
        hv::FieldOptions three;
        three.digits = 3;
        type.Field("AMOUNT", hv::FieldType::Decimal, 2, three);
        type.Field("DAY", hv::FieldType::Date);
        type.Field("AT", hv::FieldType::Time);
        hv::FileDecl decl(type);
        decl.SetName(name);
        decl.SetFlags(HOSTFILE_CREATE);
        hv::File file(driver, decl);
        ASSERT_EQ(file.Call(OP_CREATE).error, 0);
        ASSERT_EQ(file.Call(OP_OPEN, {0x42}).error, 0);
        uint8_t* record = file.Record();
        const int32_t id = 1;
        const float single = std::numeric_limits<float>::infinity();
        const double dbl = std::numeric_limits<double>::quiet_NaN();
        const uint8_t amount[2] = {0x01, 0x2A};  // 12 and a nibble of 10
        const uint32_t day = 4000000;            // beyond 9999-12-31
        const uint32_t at = 8640000;             // 24:00:00.00
        std::memcpy(record, &id, 4);
        std::memcpy(record + 4, &single, 4);
        std::memcpy(record + 8, &dbl, 8);
        std::memcpy(record + 16, amount, 2);
        std::memcpy(record + 18, &day, 4);
        std::memcpy(record + 22, &at, 4);
        ASSERT_EQ(file.Call(OP_ADD_RECORD).error, 0);
        ASSERT_EQ(file.Call(OP_CLOSE).error, 0);
    }
    const ProgramResult csv = RunPwk({"export", name});
    ASSERT_EQ(csv.exitCode, 0) << csv.errors;
    EXPECT_EQ(csv.output, "ID,SINGLE,DOUBLE,AMOUNT,DAY,AT\n1,inf,nan,0x012A,4000000,8640000\n");
    const ProgramResult asJson = RunPwk({"export", name, "--format", "json"});
    ASSERT_EQ(asJson.exitCode, 0) << asJson.errors;
    const json records = json::parse(asJson.output);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].dump(),
              R"({"ID":1,"SINGLE":"inf","DOUBLE":"nan","AMOUNT":"0x012A","DAY":"4000000","AT":"8640000"})");

    // Read back, each is refused with its field rather than stored as
    // another value.
    const std::string copy = dir.File("copy.pwk") + "\\!VALUES";
    std::ofstream(dir.File("schema.json"), std::ios::binary) << RunPwk({"describe", name, "--json"}).output;
    std::ofstream(dir.File("values.csv"), std::ios::binary) << csv.output;
    ASSERT_EQ(RunPwk({"create", copy, "--schema", dir.File("schema.json")}).exitCode, 0);
    const ProgramResult imported = RunPwk({"import", copy, dir.File("values.csv")});
    EXPECT_EQ(imported.exitCode, 1);
    EXPECT_TRUE(Contains(imported.errors, "SINGLE: 'inf' is not a finite number")) << imported.errors;
    EXPECT_EQ(RunPwk({"count", copy}).output, "0\n");
}

}  // namespace
}  // namespace pwk::test
