// A table with every kind of value a user keeps (dates, times, decimals with
// places, reals of both widths, an array, keys, memos, a BLOB; accented text,
// zero bytes and empty values), taken through pwk as a user takes it: the
// values come back exactly, and filters read them as the user wrote them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::string_literals;

constexpr const char* kSchema = R"({
  "fields": [
    {"name": "ID", "type": "int32"},
    {"name": "CUSTOMER", "type": "int32"},
    {"name": "DAY", "type": "date"},
    {"name": "AT", "type": "time"},
    {"name": "PRICE", "type": "decimal", "digits": 9, "places": 2},
    {"name": "RATE", "type": "decimal", "digits": 7, "places": 4},
    {"name": "WEIGHT", "type": "real32"},
    {"name": "SCORE", "type": "real64"},
    {"name": "PARTS", "type": "uint16", "dimensions": [2]},
    {"name": "CITY", "type": "string", "size": 12},
    {"name": "CODE", "type": "cstring", "size": 8}
  ],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true},
           {"name": "BY_CUSTOMER", "components": ["CUSTOMER", "-DAY"]},
           {"name": "BY_CITY", "components": ["CITY", "ID"], "nocase": true}],
  "memos": [{"name": "NOTES", "size": 200}],
  "blobs": [{"name": "PHOTO"}]
})";

constexpr const char* kHeader =
    "ID,CUSTOMER,DAY,AT,PRICE,RATE,WEIGHT,SCORE,PARTS[1],PARTS[2],CITY,CODE,NOTES,PHOTO\n";

// Cities in UTF-8; every one but the empty one is in code page 1252.
const char* const kCities[] = {"Orléans", "Zürich", "Cork", "Ærø", ""};
const char* const kNotes[] = {"", "café crème", "a,b", "quote \"x\"", "line\nbreak", "x\0y"};

std::string Quoted(const std::string& value) {
    if (value.find_first_of(",\"\n"s + '\0') == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) quoted += c == '"' ? "\"\"" : std::string(1, c);
    return quoted + "\"";
}

// Row i in the form export writes it, so that an export of the imported rows
// gives the same bytes back.
std::string Row(int i) {
    const bool empty = i % 7 == 0;
    char price[32];
    std::snprintf(price, sizeof price, "%s%d.%02d", i % 5 == 0 ? "-" : "", i * 37 % 100000, i % 100);
    char rate[32];
    std::snprintf(rate, sizeof rate, "0.%04d", i * 31 % 10000);
    char day[16];
    std::snprintf(day, sizeof day, "2024-%02d-%02d", i % 12 + 1, i % 28 + 1);
    char at[16];
    std::snprintf(at, sizeof at, "%02d:%02d:%02d.%02d", i % 24, i % 60, i * 7 % 60, i % 100);
    const char* const weights[] = {"0.125", "52.493", "1", "-3.4028235e+38", "1e-45"};
    const char* const scores[] = {"52.493", "0.1", "-1e+300", "5e-324", "123456789.125"};
    std::string notes(kNotes[i % 6], i % 6 == 5 ? 3 : std::strlen(kNotes[i % 6]));
    if (!notes.empty()) notes += " #" + std::to_string(i);
    const std::vector<std::string> fields = {
        std::to_string(i),
        std::to_string(9000 + i % 3),
        empty ? "" : day,
        at,
        price,
        rate,
        weights[i % 5],
        scores[i % 5],
        std::to_string(i * 211 % 65536),
        empty ? "0" : "7",
        kCities[i % 5],
        empty ? "" : "C" + std::to_string(i),
        notes,
        i % 4 == 0 ? "AAEC/w==" : "",
    };
    std::string row;
    for (const std::string& field : fields) row += (row.empty() ? "" : ",") + Quoted(field);
    return row + "\n";
}

class PwkRichTable : public ::testing::Test {
protected:
    PwkRichTable() : table_(dir_.File("rich.pwk") + "\\!ORDERS") {
        std::ofstream(dir_.File("schema.json"), std::ios::binary) << kSchema;
        csv_ = kHeader;
        for (int i = 1; i <= kRows; ++i) csv_ += Row(i);
        std::ofstream(dir_.File("rows.csv"), std::ios::binary) << csv_;
        const ProgramResult created = RunPwk({"create", table_, "--schema", dir_.File("schema.json")});
        EXPECT_EQ(created.exitCode, 0) << created.errors;
        const ProgramResult imported = RunPwk({"import", table_, dir_.File("rows.csv")});
        EXPECT_EQ(imported.exitCode, 0) << imported.errors;
    }

    static constexpr int kRows = 300;
    TempDir dir_;
    std::string table_;
    std::string csv_;
};

// Import then export gives back the CSV byte for byte; the export imported
// into a second table exports the same again; JSON carries the same values.
TEST_F(PwkRichTable, ValuesComeBackExactly) {
    const ProgramResult exported = RunPwk({"export", table_, "--output", "-"});
    ASSERT_EQ(exported.exitCode, 0) << exported.errors;
    EXPECT_EQ(exported.output, csv_);

    const std::string second = dir_.File("second.pwk") + "\\!ORDERS";
    std::ofstream(dir_.File("exported.csv"), std::ios::binary) << exported.output;
    ASSERT_EQ(RunPwk({"create", second, "--schema", dir_.File("schema.json")}).exitCode, 0);
    ASSERT_EQ(RunPwk({"import", second, dir_.File("exported.csv")}).exitCode, 0);
    EXPECT_EQ(RunPwk({"export", second, "--output", "-"}).output, csv_);

    const ProgramResult asJson = RunPwk({"export", table_, "--format", "json", "--output", "-"});
    ASSERT_EQ(asJson.exitCode, 0) << asJson.errors;
    // JSON imported into a third table exports the same CSV again.
    const std::string third = dir_.File("third.pwk") + "\\!ORDERS";
    std::ofstream(dir_.File("exported.json"), std::ios::binary) << asJson.output;
    ASSERT_EQ(RunPwk({"create", third, "--schema", dir_.File("schema.json")}).exitCode, 0);
    const ProgramResult fromJson = RunPwk({"import", "--format", "json", third, dir_.File("exported.json")});
    ASSERT_EQ(fromJson.exitCode, 0) << fromJson.errors;
    EXPECT_EQ(RunPwk({"export", third, "--output", "-"}).output, csv_);

    const json records = json::parse(asJson.output);
    ASSERT_EQ(records.size(), static_cast<size_t>(kRows));
    const json& fifth = records[4];  // row 5: a negative price, a NUL in its memo
    EXPECT_EQ(fifth["PRICE"], "-185.05");
    EXPECT_EQ(fifth["RATE"], "0.0155");
    EXPECT_EQ(fifth["NOTES"], "x\0y #5"s);
    EXPECT_EQ(records[0]["CITY"], "Zürich");
    EXPECT_EQ(records[1]["SCORE"], -1e300);
    EXPECT_EQ(records[6]["DAY"], "");  // row 7: no date
    EXPECT_EQ(records[3]["PHOTO"], "AAEC/w==");
    EXPECT_EQ(records[3]["WEIGHT"], 1e-45);  // the smallest real32, in its shortest form
}

// A filter reads decimals with their places and compares strings written in
// UTF-8 with the stored text; an error's position is a byte of the text as
// the user wrote it.
TEST_F(PwkRichTable, FiltersReadValuesAsWritten) {
    // What the rows hold, counted from the rows themselves.
    int overHundred = 0, exact = 0, smallRate = 0;
    for (int i = 1; i <= kRows; ++i) {
        const double price = (i * 37 % 100000 + (i % 100) / 100.0) * (i % 5 == 0 ? -1 : 1);
        overHundred += price > 100.5 ? 1 : 0;
        exact += i * 37 % 100000 == 185 && i % 100 == 5 ? 1 : 0;
        smallRate += i * 31 % 10000 < 100 ? 1 : 0;
    }
    struct {
        const char* filter;
        int count;
    } const cases[] = {
        {"PRICE > 100.5", overHundred},
        {"PRICE = -185.05", exact},
        {"RATE < 0.01", smallRate},
        {"CITY = 'Orléans'", kRows / 5},
        {"CITY = 'Ærø' OR CITY = 'Zürich'", 2 * kRows / 5},
    };
    for (const auto& c : cases) {
        const ProgramResult counted = RunPwk({"count", table_, "--filter", c.filter});
        EXPECT_EQ(counted.exitCode, 0) << c.filter << counted.errors;
        EXPECT_EQ(counted.output, std::to_string(c.count) + "\n") << c.filter;
    }
    // 'é' is two bytes of UTF-8: NOSUCH starts at byte 17 of the text.
    const ProgramResult unknown = RunPwk({"count", table_, "--filter", "CITY = 'é' AND NOSUCH = 1"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(Contains(unknown.errors, "Filter error at position 17: unknown field NOSUCH"))
        << unknown.errors;
    // With --encoding cp1252 the text is the program's bytes as they are.
    const ProgramResult raw = RunPwk({"export", table_, "--encoding", "cp1252", "--filter",
                                      "CITY = 'Orl\xE9"
                                      "ans' AND ID < 20"});
    EXPECT_EQ(raw.exitCode, 0) << raw.errors;
    EXPECT_TRUE(Contains(raw.output, "\n10,9001,2024-11-11") && Contains(raw.output,
                                                                         "Orl\xE9"
                                                                         "ans"))
        << raw.output;
    const ProgramResult rawUnknown =
        RunPwk({"export", table_, "--encoding", "cp1252", "--filter", "CITY = '\xE9' AND NOSUCH = 1"});
    EXPECT_TRUE(Contains(rawUnknown.errors, "Filter error at position 16: unknown field NOSUCH"))
        << rawUnknown.errors;
    // A character the program's character set lacks cannot match anything.
    const ProgramResult foreign = RunPwk({"count", table_, "--filter", "CITY = 'Łódź'"});
    EXPECT_EQ(foreign.exitCode, 2);
    EXPECT_TRUE(Contains(foreign.errors, "--filter \"CITY = 'Łódź'\"")) << foreign.errors;
}

// What the data leaves out is empty, a raw memo too (clearing the buffer
// fills it with zero bytes, which were stored as its content); a name given
// twice in a JSON object, in any letter case, refuses the row rather than
// keep one of the values unseen.
TEST(PwkImportColumns, LeftOutIsEmptyAndTwiceIsRefused) {
    TempDir dir;
    const std::string table = dir.File("t.pwk") + "\\!T";
    std::ofstream(dir.File("schema.json"), std::ios::binary)
        << R"({"fields": [{"name": "ID", "type": "int32"}], "memos": [{"name": "RAW", "size": 20, "raw": true},
              {"name": "NOTE", "size": 20}]})";
    ASSERT_EQ(RunPwk({"create", table, "--schema", dir.File("schema.json")}).exitCode, 0);
    std::ofstream(dir.File("ids.csv"), std::ios::binary) << "ID\n1\n";
    std::ofstream(dir.File("ids.json"), std::ios::binary) << "{\"ID\": 2}\n{\"ID\": 3}\n";
    EXPECT_EQ(RunPwk({"import", table, dir.File("ids.csv")}).exitCode, 0);
    EXPECT_EQ(RunPwk({"import", "--format", "json", table, dir.File("ids.json")}).exitCode, 0);
    EXPECT_EQ(RunPwk({"export", table}).output, "ID,RAW,NOTE\n1,,\n2,,\n3,,\n");

    for (const char* twice :
         {R"([{"ID": 4, "ID": 5}])", R"([{"ID": 4, "id": 5}])", R"([{"ID": 4}, {"ID": 5, "Id": 6}])",
          R"({"ID": 4, "NOTE": "x", "note": "y"})"}) {
        std::ofstream(dir.File("twice.json"), std::ios::binary) << twice;
        const ProgramResult imported = RunPwk({"import", "--format", "json", table, dir.File("twice.json")});
        EXPECT_NE(imported.exitCode, 0) << twice;
        EXPECT_TRUE(Contains(imported.errors, "is named twice")) << twice << "\n" << imported.errors;
    }
    EXPECT_EQ(RunPwk({"count", table}).output, "3\n");
}

}  // namespace
}  // namespace pwk::test
