// pwk describe --json on a table that a program declared with every kind of
// field, key, memo and BLOB: each is shown as declared, read through the
// driver's properties as a host reads them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "blocks/control_blocks.h"
#include "hvrunx/program.h"
#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

using json = nlohmann::ordered_json;

hv::FieldOptions Options(const std::string& label, const std::string& picture = {},
                         std::vector<uint32_t> dimensions = {}, uint8_t digits = 0) {
    hv::FieldOptions options;
    options.label = label;
    options.picture = picture;
    options.dimensions = std::move(dimensions);
    options.digits = digits;
    return options;
}

// ID int32 (labelled), NAME group of FIRST string 8 (picture) and LAST cstring
// 10, PRICE decimal 9 digits, MARKS uint16[2][3], CODE overlaying ID.
void CreateTable(const std::string& name) {
    hv::Driver driver;
    ASSERT_TRUE(driver.Load(hv::Driver::DefaultPath()));
    hv::RecordType type;
    const int id = type.Field("ID", hv::FieldType::Int32, 0, Options("Number"));
    type.BeginGroup("NAME", Options("Full name"));
    const int first = type.Field("FIRST", hv::FieldType::String, 8, Options("", "@s8"));
    const int last = type.Field("LAST", hv::FieldType::CString, 10);
    type.EndGroup();
    const int price = type.Field("PRICE", hv::FieldType::Decimal, 0, Options("", "", {}, 9));
    type.Field("MARKS", hv::FieldType::UInt16, 0, Options("", "", {2, 3}));
    type.Overlay(id, "CODE", hv::FieldType::UInt32);
    hv::FileDecl decl(type);
    decl.SetName(name);
    decl.SetFlags(HOSTFILE_CREATE | HOSTFILE_OEM);
    decl.AddKey({"BY_ID", "By number", {id}, 0});
    decl.AddKey({"BY_NAME", "", {-last, first}, HOSTKEY_DUPLICATES | HOSTKEY_NOCASE});
    decl.AddKey({"BY_FIRST", "", {first}, HOSTKEY_EXCLUDE_NULL});
    decl.AddKey({"IX_PRICE", "", {-price}, HOSTKEY_INDEX});
    decl.AddKey({"IX_ANY", "", {}, HOSTKEY_INDEX});
    decl.AddMemo({"PHOTO", "", 0, MEMO_BLOB});
    decl.AddMemo({"NOTES", "Remarks", 40, 0});
    decl.AddMemo({"RAW", "", 8, MEMO_RAW});
    decl.AddMemo({"SCAN", "Scanned", 0, MEMO_BLOB | MEMO_RAW});
    hv::File file(driver, decl);
    ASSERT_EQ(file.Call(OP_CREATE).error, 0);
}

TEST(PwkDescribe, JsonShowsEveryFieldKeyAndMemoAsDeclared) {
    TempDir dir;
    const std::string name = dir.File("shop.pwk") + "\\!SHOP";
    CreateTable(name);
    const std::string trace = dir.File("trace.log");
    const ProgramResult described = RunPwk({"describe", name, "--json", "--trace", trace});
    ASSERT_EQ(described.exitCode, 0) << described.errors;
    // A field's label is the declaring program's: the file keeps the names of
    // fields, and the labels of keys, memos and BLOBs.
    json expected = json::parse(R"({
      "table": "",
      "record_length": 39, "records": 0, "oem": true,
      "fields": [
        {"name": "ID", "type": "int32", "offset": 0},
        {"name": "NAME", "type": "group", "size": 18, "offset": 4},
        {"name": "FIRST", "type": "string", "size": 8, "picture": "@s8", "offset": 4},
        {"name": "LAST", "type": "cstring", "size": 10, "offset": 12},
        {"name": "PRICE", "type": "decimal", "size": 5, "digits": 9, "offset": 22},
        {"name": "MARKS", "type": "uint16", "dimensions": [6], "offset": 27},
        {"name": "CODE", "type": "uint32", "overlaid": true, "over": "ID", "offset": 0}
      ],
      "keys": [
        {"name": "BY_ID", "components": ["ID"], "label": "By number", "unique": true, "nocase": false,
         "exclude_null": false, "index": false},
        {"name": "BY_NAME", "components": ["-LAST", "FIRST"], "unique": false, "nocase": true,
         "exclude_null": false, "index": false},
        {"name": "BY_FIRST", "components": ["FIRST"], "unique": true, "nocase": false,
         "exclude_null": true, "index": false},
        {"name": "IX_PRICE", "components": ["-PRICE"], "unique": true, "nocase": false,
         "exclude_null": false, "index": true},
        {"name": "IX_ANY", "components": [], "unique": true, "nocase": false, "exclude_null": false,
         "index": true}
      ],
      "memos": [{"name": "NOTES", "label": "Remarks", "size": 40}, {"name": "RAW", "raw": true, "size": 8}],
      "blobs": [{"name": "PHOTO"}, {"name": "SCAN", "label": "Scanned", "raw": true}]
    })");
    expected["table"] = name;
    const json got = json::parse(described.output);
    EXPECT_EQ(got, expected) << got.dump(2);

    // What describe showed, it asked the driver: the file, field and memo
    // properties and the key properties, as a host asks them.
    std::ifstream in(trace, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Contains(text, " OP_GET_PROPERTY(72) result=0 ")) << text;
    EXPECT_TRUE(Contains(text, " OP_GET_KEY_PROPERTY(86) key=\"IX_PRICE\" result=0 ")) << text;
    EXPECT_TRUE(Contains(text, " OP_SIZE(52) result=0 ")) << text;
}

}  // namespace
}  // namespace pwk::test
