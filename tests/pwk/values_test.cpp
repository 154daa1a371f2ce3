// Values as pwk reads and writes them: numbers exact or refused, never
// changed into another value on the way in.
#include <gtest/gtest.h>

#include <filesystem>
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
    {"name": "SMALL", "type": "int16"},
    {"name": "SINGLE", "type": "real32"},
    {"name": "DOUBLE", "type": "real64"},
    {"name": "AT", "type": "time"},
    {"name": "DAY", "type": "date"},
    {"name": "PRICE", "type": "decimal", "digits": 7, "places": 2},
    {"name": "COUNT", "type": "decimal", "digits": 5}
  ],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true}]
})";

constexpr const char* kHeader = "ID,SMALL,SINGLE,DOUBLE,AT,DAY,PRICE,COUNT\n";

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class PwkValues : public ::testing::Test {
protected:
    PwkValues() : table_(dir_.File("values.pwk") + "\\!VALUES") {
        WriteFile(dir_.File("schema.json"), kSchema);
        const ProgramResult created = RunPwk({"create", table_, "--schema", dir_.File("schema.json")});
        EXPECT_EQ(created.exitCode, 0) << created.errors;
    }

    // Imports the rows (after the header); the result of the import.
    ProgramResult Import(const std::string& rows) {
        WriteFile(dir_.File("rows.csv"), kHeader + rows);
        // Every row is tried: the refusals' tests show the rows around one stored.
        return RunPwk({"import", "--max-errors", "100", table_, dir_.File("rows.csv")});
    }

    TempDir dir_;
    std::string table_;
};

// A number the field cannot hold is refused with its line and field, never
// stored as an infinity, as zero or cut to fit; the rows around it are stored.
TEST_F(PwkValues, NumbersTheFieldCannotHoldAreRefused) {
    struct {
        const char* row;
        const char* reason;
    } const refused[] = {
        {"1,32768,,,", "SMALL: '32768' is not a whole number from -32768 to 32767"},
        {"1,-32769,,,", "SMALL: '-32769' is not"},
        {"1,,3.5e38,,", "SINGLE: '3.5e38' is beyond the range of real32 (largest magnitude 3.4028235e+38)"},
        {"1,,-1e39,,", "SINGLE: '-1e39' is beyond the range of real32"},
        {"1,,,1e309,", "DOUBLE: '1e309' is beyond the range of real64"},
        {"1,,1e-46,,", "SINGLE: '1e-46' is too small for real32 (smallest magnitude 1e-45)"},
        {"1,,,-2e-325,", "DOUBLE: '-2e-325' is too small for real64"},
        {"1,,nan,,", "SINGLE: 'nan' is not a finite number"},
        {"1,,,-inf,", "DOUBLE: '-inf' is not a finite number"},
        {"1,,,Infinity,", "DOUBLE: 'Infinity' is not a finite number"},
        {"1,,,0x10,", "DOUBLE: '0x10' is not a number"},
        {"1,,,1.5e,", "DOUBLE: '1.5e' is not a number"},
        {"1,,,,8640000", "AT: '8640000' is not a whole number from 0 to 8639999"},
    };
    for (const auto& c : refused) {
        const ProgramResult imported = Import("7,1,1,1,1,,,\n"s + c.row + ",,,\n8,2,2,2,2,,,\n");
        EXPECT_EQ(imported.exitCode, 1) << c.row;
        EXPECT_TRUE(Contains(imported.errors, "line 3: "s + c.reason)) << c.row << "\n" << imported.errors;
        EXPECT_TRUE(Contains(imported.errors, "2 rows stored, 1 refused")) << imported.errors;
        EXPECT_EQ(RunPwk({"count", table_}).output, "2\n") << c.row;
        ASSERT_EQ(RunPwk({"empty", table_}).exitCode, 0);
    }

    // The extremes themselves are values: the largest magnitudes, the
    // smallest subnormals, zero written small, and the last hundredth of a day.
    const std::string extremes =
        "1,-32768,3.4028235e+38,1.7976931348623157e+308,8639999,,,\n"
        "2,32767,1e-45,5e-324,0,,,\n"
        "3,0,-0,0e-999,1,,,\n";
    const ProgramResult imported = Import(extremes);
    ASSERT_EQ(imported.exitCode, 0) << imported.errors;
    const ProgramResult exported = RunPwk({"export", table_, "--output", "-"});
    ASSERT_EQ(exported.exitCode, 0) << exported.errors;
    EXPECT_EQ(exported.output, kHeader +
                                   "1,-32768,3.4028235e+38,1.7976931348623157e+308,23:59:59.99,,0.00,0\n"
                                   "2,32767,1e-45,5e-324,00:00:00.00,,0.00,0\n"
                                   "3,0,-0,0,00:00:00.01,,0.00,0\n"s);
    EXPECT_FALSE(std::filesystem::exists("-")) << "no file named - is written";
}

// Dates and times read and write their ISO forms, decimals their places; the
// numbers are still taken, and what is exported imports back the same.
TEST_F(PwkValues, DatesTimesAndDecimalsInTheirOwnForms) {
    struct {
        const char* in;   // AT,DAY,PRICE,COUNT as imported
        const char* out;  // as exported
    } const values[] = {
        {"13:45:30.25,2024-03-15,123.45,-42", "13:45:30.25,2024-03-15,123.45,-42"},
        {"4953025,738960,-0.5,00042", "13:45:30.25,2024-03-15,-0.50,42"},
        {"00:00,0001-01-01,.07,0", "00:00:00.00,0001-01-01,0.07,0"},
        {"23:59:59.9,9999-12-31,99999.99,99999", "23:59:59.90,9999-12-31,99999.99,99999"},
        {"08:05:03,2000-02-29,+7.500,-0", "08:05:03.00,2000-02-29,7.50,0"},
        {"12:00:00.00,1970-01-01,-99999.99,", "12:00:00.00,1970-01-01,-99999.99,0"},
        {"0,1,0,1", "00:00:00.00,0001-01-01,0.00,1"},
        {",,,", "00:00:00.00,,0.00,0"},                // day 0 is no date
        {",3652060,,", "00:00:00.00,3652060,0.00,0"},  // after 9999-12-31: the number
    };
    std::string rows;
    std::string expected = kHeader;
    for (size_t i = 0; i < std::size(values); ++i) {
        const std::string id = std::to_string(i + 1);
        rows += id + ",,,," + values[i].in + "\n";
        expected += id + ",0,0,0," + values[i].out + "\n";
    }
    const ProgramResult imported = Import(rows);
    ASSERT_EQ(imported.exitCode, 0) << imported.errors;
    const ProgramResult exported = RunPwk({"export", table_});
    ASSERT_EQ(exported.exitCode, 0) << exported.errors;
    EXPECT_EQ(exported.output, expected);

    // JSON gives dates, times and decimals as strings, exactly as CSV does.
    const ProgramResult asJson = RunPwk({"export", table_, "--format", "json"});
    ASSERT_EQ(asJson.exitCode, 0) << asJson.errors;
    const json records = json::parse(asJson.output);
    EXPECT_EQ(records[0]["DAY"], "2024-03-15");
    EXPECT_EQ(records[0]["AT"], "13:45:30.25");
    EXPECT_EQ(records[0]["PRICE"], "123.45");
    EXPECT_EQ(records[1]["COUNT"], "42");
    EXPECT_EQ(records[0]["SMALL"], 0);

    // The export reads back into a table of the same schema as the same values.
    const std::string copy = dir_.File("values.pwk") + "\\!COPY";
    ASSERT_EQ(RunPwk({"create", copy, "--schema", dir_.File("schema.json")}).exitCode, 0);
    WriteFile(dir_.File("exported.csv"), exported.output);
    ASSERT_EQ(RunPwk({"import", copy, dir_.File("exported.csv")}).exitCode, 0);
    EXPECT_EQ(RunPwk({"export", copy}).output, expected);

    // The places are kept with the table and come back from describe.
    const json layout = json::parse(RunPwk({"describe", table_, "--json"}).output);
    EXPECT_EQ(layout["fields"][6]["digits"], 7);
    EXPECT_EQ(layout["fields"][6]["places"], 2);
    EXPECT_EQ(layout["fields"][6]["size"], 4);
    EXPECT_EQ(layout["fields"][7]["digits"], 5);
    EXPECT_FALSE(layout["fields"][7].contains("places"));
}

TEST_F(PwkValues, DatesTimesAndDecimalsThatAreNoValuesAreRefused) {
    struct {
        const char* columns;  // AT,DAY,PRICE,COUNT
        const char* reason;
    } const refused[] = {
        {"24:00,,,", "AT: '24:00' is not a time of day from 00:00:00.00 to 23:59:59.99"},
        {"12:60:00,,,", "AT: '12:60:00' is not a time of day"},
        {"12:00:60,,,", "AT: '12:00:60' is not a time of day"},
        {"12:00:00.123,,,", "AT: '12:00:00.123' is not a time of day"},
        {"12:00:0,,,", "AT: '12:00:0' is not a time of day"},
        {"1:00,,,", "AT: '1:00' is not a time of day"},
        {"12:00:00.,,,", "AT: '12:00:00.' is not a time of day"},
        {"12:00x00,,,", "AT: '12:00x00' is not a time of day"},
        {",2023-02-29,,", "DAY: '2023-02-29' is not a date from 0001-01-01 to 9999-12-31"},
        {",1900-02-29,,", "DAY: '1900-02-29' is not a date"},
        {",2024-04-31,,", "DAY: '2024-04-31' is not a date"},
        {",2024-01-32,,", "DAY: '2024-01-32' is not a date"},
        {",2024-13-01,,", "DAY: '2024-13-01' is not a date"},
        {",2024-00-10,,", "DAY: '2024-00-10' is not a date"},
        {",2024-01-00,,", "DAY: '2024-01-00' is not a date"},
        {",0000-12-31,,", "DAY: '0000-12-31' is not a date"},
        {",2024-3-15,,", "DAY: '2024-3-15' is not a date"},
        {",15-03-2024,,", "DAY: '15-03-2024' is not a date"},
        {",-1,,", "DAY: '-1' is not a whole number from 0 to 4294967295"},
        {",,123.456,",
         "PRICE: '123.456' is not a number of at most 5 digits before the point and 2 after it"},
        {",,123456,", "PRICE: '123456' is not a number of at most 5"},
        {",,1.2.3,", "PRICE: '1.2.3' is not a number"},
        {",,-,", "PRICE: '-' is not a number"},
        {",,.,", "PRICE: '.' is not a number"},
        {",,1e3,", "PRICE: '1e3' is not a number"},
        {",,,123456", "COUNT: '123456' is not a whole number of at most 5 digits"},
        {",,,1.5", "COUNT: '1.5' is not a whole number of at most 5 digits"},
    };
    for (const auto& c : refused) {
        const ProgramResult imported = Import("1,,,,"s + c.columns + "\n");
        EXPECT_EQ(imported.exitCode, 1) << c.columns;
        EXPECT_TRUE(Contains(imported.errors, "line 2: "s + c.reason)) << c.columns << "\n"
                                                                       << imported.errors;
    }
    EXPECT_EQ(RunPwk({"count", table_}).output, "0\n");
}

// A decimal takes places only where they can be kept with the table.
TEST_F(PwkValues, PlacesTheTableCannotKeepAreRefused) {
    struct {
        const char* field;
        const char* reason;
    } const refused[] = {
        {R"({"name": "P", "type": "decimal", "digits": 9, "places": 8})", "at most 7 places"},
        {R"({"name": "P", "type": "decimal", "digits": 32, "places": 2})", "at most 31 \"digits\""},
        {R"({"name": "P", "type": "decimal", "digits": 3, "places": 4})", "no more places than digits"},
        {R"({"name": "P", "type": "decimal", "digits": 5, "size": 6, "places": 2})", "the size they need"},
        {R"({"name": "P", "type": "int32", "places": 2})", "only a decimal takes \"places\""},
    };
    for (const auto& c : refused) {
        WriteFile(dir_.File("bad.json"), "{\"fields\": ["s + c.field + "]}");
        const ProgramResult created =
            RunPwk({"create", dir_.File("values.pwk") + "\\!BAD", "--schema", dir_.File("bad.json")});
        EXPECT_NE(created.exitCode, 0) << c.field;
        EXPECT_TRUE(Contains(created.errors, c.reason)) << c.field << "\n" << created.errors;
    }
}

// Text tables: a string key, a zero-terminated string, a memo, and a raw memo
// (whose bytes the driver never converts); once as a plain table and once as
// one that stores its text in the OEM character set.
constexpr const char* kTextSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "TOWN", "type": "string", "size": 12},
             {"name": "TAG", "type": "cstring", "size": 8}],
  "keys": [{"name": "BY_TOWN", "components": ["TOWN"]}],
  "memos": [{"name": "NOTE", "size": 300}, {"name": "DATA", "size": 100, "raw": true}],
  "oem": OEM
})";

class PwkText : public PwkValues {
protected:
    // A table of the text schema, plain or OEM.
    std::string TextTable(const std::string& name, bool oem) {
        std::string schema = kTextSchema;
        schema.replace(schema.find("OEM"), 3, oem ? "true" : "false");
        WriteFile(dir_.File(name + ".json"), schema);
        const std::string table = dir_.File("text.pwk") + "\\!" + name;
        const ProgramResult created = RunPwk({"create", table, "--schema", dir_.File(name + ".json")});
        EXPECT_EQ(created.exitCode, 0) << created.errors;
        return table;
    }
    ProgramResult ImportText(const std::string& table, const std::string& rows,
                             const std::vector<std::string>& options = {}) {
        WriteFile(dir_.File("text.csv"), "ID,TOWN,TAG,NOTE,DATA\n" + rows);
        std::vector<std::string> args = {"import", table, dir_.File("text.csv")};
        args.insert(args.end(), options.begin(), options.end());
        return RunPwk(args);
    }
};

// UTF-8 outside, code page 1252 inside: accented text, the euro sign, a zero
// byte and every other character of the code page come back as they went in.
TEST_F(PwkText, TextIsUtf8OutsideAndComesBackTheSame) {
    const std::string rows =
        "1,Zürich,été,\"café, crème\",€ œ Ÿ\n"
        "2,Ærösköbing,—…,\"a\0b\",‘’“”\n"
        "3,,,,\n"s;
    for (const bool oem : {false, true}) {
        const std::string table = TextTable(oem ? "OEM" : "PLAIN", oem);
        // The OEM set lacks some of these; there the test keeps to what it holds.
        const std::string kept = oem ? "1,Zürich,été,café,€ œ Ÿ\n"
                                       "2,Ærösköbing,,\"a\0b\",‘’“”\n"
                                       "3,,,,\n"s
                                     : rows;
        const ProgramResult imported = ImportText(table, kept);
        ASSERT_EQ(imported.exitCode, 0) << imported.errors;
        const ProgramResult exported = RunPwk({"export", table});
        ASSERT_EQ(exported.exitCode, 0) << exported.errors;
        EXPECT_EQ(exported.output, "ID,TOWN,TAG,NOTE,DATA\n" + kept) << oem;

        // The program's bytes are code page 1252, as --encoding cp1252 shows them.
        const ProgramResult raw = RunPwk({"export", table, "--encoding", "cp1252"});
        ASSERT_EQ(raw.exitCode, 0) << raw.errors;
        EXPECT_TRUE(Contains(raw.output, "1,Z\xFCrich,\xE9t\xE9,")) << raw.output;

        // JSON is UTF-8 with every character, the zero byte escaped.
        const ProgramResult asJson = RunPwk({"export", table, "--format", "json", "--key", "BY_TOWN"});
        ASSERT_EQ(asJson.exitCode, 0) << asJson.errors;
        const json records = json::parse(asJson.output);
        EXPECT_EQ(records[2]["TOWN"], "Zürich");
        EXPECT_EQ(records[1]["NOTE"], "a\0b"s);
        EXPECT_EQ(records[2]["DATA"], "€ œ Ÿ");

        // A key value given in UTF-8 finds its record.
        const ProgramResult got = RunPwk({"get", table, "--key", "BY_TOWN", "Ærösköbing"});
        EXPECT_EQ(got.exitCode, 0) << got.errors;
        EXPECT_TRUE(Contains(got.output, "2,Ærösköbing,")) << got.output;
    }

    // Every byte of code page 1252 (the undefined ones too) goes out as a
    // character and comes back as the same byte.
    std::string every;
    for (int b = 0x20; b < 0x100; ++b)
        if (b != '"' && b != ',') every.push_back(static_cast<char>(b));
    const std::string all = TextTable("ALL", false);
    ASSERT_EQ(ImportText(all, "1,,,\"" + every + "\",\n", {"--encoding", "cp1252"}).exitCode, 0);
    const ProgramResult asUtf8 = RunPwk({"export", all});
    ASSERT_EQ(asUtf8.exitCode, 0) << asUtf8.errors;
    const std::string again = TextTable("AGAIN", false);
    WriteFile(dir_.File("again.csv"), asUtf8.output);
    const ProgramResult reimported = RunPwk({"import", again, dir_.File("again.csv")});
    ASSERT_EQ(reimported.exitCode, 0) << reimported.errors;
    EXPECT_TRUE(Contains(RunPwk({"export", again, "--encoding", "cp1252"}).output, every));
    EXPECT_NO_THROW(json::parse(RunPwk({"export", all, "--format", "json"}).output));

    // A length-prefixed string converts as the others do.
    WriteFile(dir_.File("code.json"), R"({"fields": [{"name": "CODE", "type": "pstring", "size": 8}]})");
    const std::string codes = dir_.File("text.pwk") + "\\!CODES";
    ASSERT_EQ(RunPwk({"create", codes, "--schema", dir_.File("code.json")}).exitCode, 0);
    WriteFile(dir_.File("codes.csv"), "CODE\nÅrø\nŁ\n");
    const ProgramResult coded = RunPwk({"import", "--max-errors", "1", codes, dir_.File("codes.csv")});
    EXPECT_TRUE(Contains(coded.errors, "line 3: CODE: 'Ł' (U+0141)")) << coded.errors;
    EXPECT_EQ(RunPwk({"export", codes}).output, "CODE\nÅrø\n");
    EXPECT_EQ(RunPwk({"export", codes, "--encoding", "cp1252"}).output, "CODE\n\xC5r\xF8\n");
}

// What the table's character set cannot hold is refused with its line and
// field, never stored as another character.
TEST_F(PwkText, TextTheTableCannotHoldIsRefused) {
    const std::string plain = TextTable("PLAIN", false);
    const std::string oem = TextTable("OEM", true);
    struct {
        const char* row;
        bool oemOnly;  // code page 1252 holds it, the OEM set does not
        const char* reason;
    } const refused[] = {
        {"1,Łódź,,,", false, "TOWN: 'Ł' (U+0141) is not a character of code page 1252"},
        {"1,,,日本,", false, "NOTE: '日' (U+65E5) is not a character of code page 1252"},
        {"1,,\xF0\x9F\x98\x80,,", false,
         "TAG: '\xF0\x9F\x98\x80' (U+1F600) is not a character of code page 1252"},
        {"1,Z\xFCrich,,,", false, "TOWN: not UTF-8 (byte 0xFC at byte 2)"},
        {"1,,,\xC0\xAF,", false, "NOTE: not UTF-8 (byte 0xC0 at byte 1)"},      // overlong
        {"1,,,\xED\xA0\x80,", false, "NOTE: not UTF-8 (byte 0xED at byte 1)"},  // a surrogate
        {"1,,,\xED\xBF\xBF,", false, "NOTE: not UTF-8 (byte 0xED at byte 1)"},  // the last one
        {"1,,,a\xC3(,", false, "NOTE: not UTF-8 (byte 0xC3 at byte 2)"},        // no continuation
        {"1,,,\x80,", false, "NOTE: not UTF-8 (byte 0x80 at byte 1)"},          // a continuation alone
        {"1,,,\xC2\x80,", false, "NOTE: '\xC2\x80' (U+0080) is not a character of code page 1252"},
        {"1,,,ab\xE2\x82,", false, "NOTE: not UTF-8 (byte 0xE2 at byte 3)"},  // cut short
        {"1,,,,\xFF", false, "DATA: not UTF-8"},
        {"1,5 €,,,", true, "TOWN: '€' (U+20AC) is not a character of the table's OEM character set"},
        {"1,,,œuvre,", true, "NOTE: 'œ' (U+0153) is not a character of the table's OEM character set"},
    };
    for (const auto& c : refused) {
        for (const std::string& table : {plain, oem}) {
            const bool refusedHere = !c.oemOnly || table == oem;
            const ProgramResult imported = ImportText(table, "9,,,,\n"s + c.row + "\n");
            EXPECT_EQ(imported.exitCode, refusedHere ? 1 : 0) << c.row << "\n" << imported.errors;
            if (refusedHere) {
                EXPECT_TRUE(Contains(imported.errors, "line 3: "s + c.reason)) << c.row << "\n"
                                                                               << imported.errors;
            }
            ASSERT_EQ(RunPwk({"empty", table}).exitCode, 0);
        }
    }
    // A raw memo keeps its bytes in either table, the euro sign too.
    ASSERT_EQ(ImportText(oem, "1,,,,5 €\n").exitCode, 0);
    EXPECT_TRUE(Contains(RunPwk({"export", oem}).output, "1,,,,5 €\n"));

    // Bytes taken as they are, but JSON is UTF-8 only.
    EXPECT_EQ(ImportText(plain, "1,Z\xFCrich,,,\n", {"--encoding", "cp1252"}).exitCode, 0);
    EXPECT_TRUE(Contains(RunPwk({"export", plain}).output, "1,Zürich,"));
    const ProgramResult json = RunPwk({"export", plain, "--format", "json", "--encoding", "cp1252"});
    EXPECT_EQ(json.exitCode, 2);
    EXPECT_TRUE(Contains(json.errors, "JSON is UTF-8")) << json.errors;
    const ProgramResult unknown = ImportText(plain, "2,,,,\n", {"--encoding", "latin9"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(Contains(unknown.errors, "the encoding is utf8 or cp1252")) << unknown.errors;
}

}  // namespace
}  // namespace pwk::test
