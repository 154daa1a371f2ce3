// The data commands of pwk run as a user runs them: create a table from a
// schema, import CSV, describe, export, count, get, copy, rename, empty and
// remove, with their exit codes and what they print.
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

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Every kind of column: fixed numbers, a real, a decimal, the three string
// types, an array, a memo and a BLOB; a unique key, a descending key with
// duplicates, a key that leaves out blank cities and one with duplicates.
constexpr const char* kSchema = R"({
  "fields": [
    {"name": "ID", "type": "int32"},
    {"name": "NAME", "type": "string", "size": 12},
    {"name": "CITY", "type": "cstring", "size": 10},
    {"name": "CODE", "type": "pstring", "size": 6},
    {"name": "SMALL", "type": "byte"},
    {"name": "TEMP", "type": "int16"},
    {"name": "SCORE", "type": "real64"},
    {"name": "RATIO", "type": "real32"},
    {"name": "PRICE", "type": "decimal", "digits": 7},
    {"name": "MARKS", "type": "uint16", "dimensions": [3]}
  ],
  "keys": [
    {"name": "BY_ID", "components": ["ID"], "unique": true},
    {"name": "BY_NAME", "components": ["-NAME", "ID"], "nocase": true},
    {"name": "BY_CITY", "components": ["CITY"], "unique": true, "exclude_null": true},
    {"name": "BY_SMALL", "components": ["SMALL"]}
  ],
  "memos": [{"name": "NOTES", "size": 300}],
  "blobs": [{"name": "PHOTO"}],
  "oem": false
})";

constexpr const char* kHeader =
    "ID,NAME,CITY,CODE,SMALL,TEMP,SCORE,RATIO,PRICE,MARKS[1],MARKS[2],MARKS[3],NOTES,PHOTO\n";

// Three records as export writes them: strings without padding, memos without
// trailing spaces, quoting only where a value needs it.
constexpr const char* kRows =
    "1,Ann,Rome,A1,255,-40,1.5,0.25,-1234567,1,2,3,\"first, \"\"quoted\"\"\nand a second line\",aGVsbG8=\n"
    "2,bob,,,7,0,0,0,0,0,0,0,,\n"
    "3,Bob,Oslo,Z,7,32767,-2.0000000000000004,3.5,42,65535,0,9,short,AAEC/w==\n";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class PwkData : public ::testing::Test {
protected:
    PwkData() {
        WriteFile(dir_.File("schema.json"), kSchema);
        table_ = dir_.File("data.pwk") + "\\!PEOPLE";
    }

    std::string Path(const std::string& leaf) const { return dir_.File(leaf); }
    // A table created from the schema and filled with the rows.
    void CreateAndImport(const std::string& table, const std::string& rows = kRows) {
        ASSERT_EQ(RunPwk({"create", table, "--schema", Path("schema.json")}).exitCode, 0);
        WriteFile(Path("rows.csv"), kHeader + rows);
        const ProgramResult imported = RunPwk({"import", table, Path("rows.csv")});
        ASSERT_EQ(imported.exitCode, 0) << imported.errors;
    }

    TempDir dir_;
    std::string table_;
};

TEST_F(PwkData, ImportThenExportGivesBackTheValues) {
    CreateAndImport(table_);
    const ProgramResult exported = RunPwk({"export", table_});
    ASSERT_EQ(exported.exitCode, 0) << exported.errors;
    EXPECT_EQ(exported.output, std::string(kHeader) + kRows);
    EXPECT_TRUE(exported.errors.empty()) << exported.errors;

    // The same records to a file, as JSON, backwards in the order of a key.
    const ProgramResult toFile = RunPwk({"export", table_, "--key", "by_name", "--reverse", "--format",
                                         "json", "--output", Path("out.json")});
    ASSERT_EQ(toFile.exitCode, 0) << toFile.errors;
    EXPECT_TRUE(toFile.output.empty());
    const json records = json::parse(ReadFile(Path("out.json")));
    ASSERT_EQ(records.size(), 3u);
    // BY_NAME is descending and case-insensitive, ties by ID: the two
    // spellings of Bob by ID, then Ann; backwards Ann comes first.
    EXPECT_EQ(records[0]["ID"], 1);
    EXPECT_EQ(records[1]["ID"], 3);
    EXPECT_EQ(records[2]["ID"], 2);
    EXPECT_EQ(records[0]["NAME"], "Ann");
    EXPECT_EQ(records[0]["SCORE"], 1.5);
    EXPECT_EQ(records[0]["PRICE"], "-1234567");
    EXPECT_EQ(records[0]["MARKS[3]"], 3);
    EXPECT_EQ(records[0]["NOTES"], "first, \"quoted\"\nand a second line");
    EXPECT_EQ(records[0]["PHOTO"], "aGVsbG8=");
    EXPECT_EQ(records[1]["TEMP"], 32767);

    // Records ended by CRLF read the same; a line end inside quotes is data.
    const std::string crlf = Path("data.pwk") + "\\!CRLF";
    std::string rows = std::string(kHeader) + kRows;
    for (size_t at = rows.find('\n'); at != std::string::npos; at = rows.find('\n', at + 2)) {
        if (rows.compare(at + 1, 3, "and") != 0) rows.replace(at, 1, "\r\n");
    }
    ASSERT_EQ(RunPwk({"create", crlf, "--schema", Path("schema.json")}).exitCode, 0);
    WriteFile(Path("crlf.csv"), rows);
    ASSERT_EQ(RunPwk({"import", crlf, Path("crlf.csv")}).exitCode, 0);
    EXPECT_EQ(RunPwk({"export", crlf}).output, std::string(kHeader) + kRows);

    struct {
        std::vector<std::string> args;
        const char* output;
    } const counts[] = {
        {{"count", table_}, "3\n"},
        {{"count", table_, "--key", "BY_ID"}, "3\n"},
        {{"count", table_, "--key", "BY_CITY"}, "2\n"},  // the blank city has no entry
    };
    for (const auto& c : counts) {
        const ProgramResult counted = RunPwk(c.args);
        EXPECT_EQ(counted.exitCode, 0) << counted.errors;
        EXPECT_EQ(counted.output, c.output) << c.args.back();
    }
}

// The options that choose driver settings take whole numbers the driver
// accepts and change nothing in what the commands read or store; anything
// else is refused before the command does its work.
// A UTF-8 byte-order mark at the start of the file (as many editors write
// one) is no part of the first column's name; the same bytes anywhere else are
// data.
TEST_F(PwkData, AByteOrderMarkAtTheStartIsSkipped) {
    ASSERT_EQ(RunPwk({"create", table_, "--schema", Path("schema.json")}).exitCode, 0);
    WriteFile(Path("rows.csv"), "\xEF\xBB\xBF" + std::string(kHeader) + kRows);
    const ProgramResult imported = RunPwk({"import", table_, Path("rows.csv")});
    ASSERT_EQ(imported.exitCode, 0) << imported.errors;
    EXPECT_EQ(RunPwk({"export", table_}).output, std::string(kHeader) + kRows);

    // Only the whole mark is skipped: a file starting with part of it names a
    // column that does not exist.
    WriteFile(Path("part.csv"), "\xEF\xBB" + std::string(kHeader) + kRows);
    const ProgramResult part = RunPwk({"import", table_, Path("part.csv")});
    EXPECT_EQ(part.exitCode, 2);
    EXPECT_NE(part.errors.find("'\xEF\xBBID'"), std::string::npos) << part.errors;
}

TEST_F(PwkData, SettingOptionsTakeNumbersOnly) {
    ASSERT_EQ(RunPwk({"create", table_, "--schema", Path("schema.json")}).exitCode, 0);
    WriteFile(Path("rows.csv"), std::string(kHeader) + kRows);
    const ProgramResult imported = RunPwk({"import", table_, Path("rows.csv")});
    ASSERT_EQ(imported.exitCode, 0) << imported.errors;
    const ProgramResult exported = RunPwk({"export", table_, "--cache-mb", "256"});
    EXPECT_EQ(exported.exitCode, 0) << exported.errors;
    EXPECT_EQ(exported.output, std::string(kHeader) + kRows);
    EXPECT_EQ(RunPwk({"count", table_, "--cache-mb=0"}).output, "3\n");
    EXPECT_EQ(RunPwk({"get", table_, "--key", "BY_ID", "--cache-mb", "1", "2"}).exitCode, 0);

    const std::vector<std::string> refused[] = {
        {"count", table_, "--cache-mb", "x"},
        {"count", table_, "--cache-mb", "-1"},
        {"count", table_, "--cache-mb", "TCF=taken"},  // a command word of its own
        {"count", table_, "--cache-mb", "99999999999999999999"},
        {"export", table_, "--cache-mb", ""},
    };
    for (const auto& args : refused) {
        const ProgramResult result = RunPwk(args);
        EXPECT_EQ(result.exitCode, 2) << args.back();
        EXPECT_NE(result.errors.find("not a value the driver takes"), std::string::npos) << result.errors;
        EXPECT_TRUE(result.output.empty()) << result.output;
    }
    EXPECT_EQ(RunPwk({"count", table_}).output, "3\n") << "the refused imports added nothing";
}

TEST_F(PwkData, DescribeShowsTheStoredLayout) {
    CreateAndImport(table_);
    const ProgramResult described = RunPwk({"describe", table_, "--json"});
    ASSERT_EQ(described.exitCode, 0) << described.errors;
    const json layout = json::parse(described.output);
    const json schema = json::parse(kSchema);
    EXPECT_EQ(layout["records"], 3);
    EXPECT_EQ(layout["record_length"], 4 + 12 + 10 + 6 + 1 + 2 + 8 + 4 + 4 + 6);
    ASSERT_EQ(layout["fields"].size(), schema["fields"].size());
    for (size_t i = 0; i < schema["fields"].size(); ++i) {
        for (const auto& [item, value] : schema["fields"][i].items())
            EXPECT_EQ(layout["fields"][i][item], value) << i << " " << item;
    }
    EXPECT_EQ(layout["fields"][9]["offset"], 51);
    ASSERT_EQ(layout["keys"].size(), 4u);
    EXPECT_EQ(layout["keys"][1]["components"], json::array({"-NAME", "ID"}));
    EXPECT_EQ(layout["keys"][1]["unique"], false);
    EXPECT_EQ(layout["keys"][1]["nocase"], true);
    EXPECT_EQ(layout["keys"][0]["unique"], true);
    EXPECT_EQ(layout["keys"][2]["exclude_null"], true);
    EXPECT_EQ(layout["memos"], schema["memos"]);
    EXPECT_EQ(layout["blobs"], schema["blobs"]);

    // The description is a schema: a table created from it describes the same.
    WriteFile(Path("again.json"), described.output);
    const std::string again = Path("again.pwk") + "\\!COPY";
    ASSERT_EQ(RunPwk({"create", again, "--schema", Path("again.json")}).exitCode, 0);
    json second = json::parse(RunPwk({"describe", again, "--json"}).output);
    EXPECT_EQ(second["records"], 0);
    second["records"] = layout["records"];
    second["table"] = layout["table"];
    EXPECT_EQ(second, layout);

    const ProgramResult text = RunPwk({"describe", table_});
    EXPECT_EQ(text.exitCode, 0);
    for (const char* part : {"record length: 57", "records: 3", "MARKS uint16 offset 51 size 6 dimensions 3",
                             "BY_NAME (-NAME, ID) duplicates case-insensitive",
                             "BY_CITY (CITY) unique null-excluding", "NOTES size 300", "blobs: 1"}) {
        EXPECT_TRUE(Contains(text.output, part)) << part << "\n" << text.output;
    }
}

TEST_F(PwkData, BadRowsAreReportedWithTheirLineAndNotStored) {
    CreateAndImport(table_);
    const std::string rows =
        "10,Good,,,,,,,,,,,,\n"
        "11,Too few\n"                          // line 3
        "12,Ok,,,256,,,,,,,,,\n"                // line 4: a byte above 255
        "13,A name far too long,,,,,,,,,,,,\n"  // line 5
        "1,Taken id,,,,,,,,,,,,\n"              // line 6: unique key
        "14,\"two\nlines\",Rome,,,,,,,,,,,\n"   // lines 7-8: Rome is taken in BY_CITY
        "15,Blob,,,,,,,,,,,,not base64!\n"      // line 9
        "16,Price,,,,,,,12345678,,,,,\n"        // line 10: eight digits
        "18,Memo,,,,,,,,,,," +
        std::string(301, 'x') +
        ",\n"                     // line 11: the memo holds 300 bytes
        "17,Last,,,,,,,,,,,,\n";  // stored
    WriteFile(Path("bad.csv"), std::string(kHeader) + rows);
    // Eight refused rows allowed: the others are stored.
    const ProgramResult imported = RunPwk({"import", table_, Path("bad.csv"), "--max-errors", "8"});
    EXPECT_EQ(imported.exitCode, 1);
    for (const char* line :
         {"line 3:", "line 4: SMALL", "line 5: NAME", "line 6:", "line 7:", "line 9: PHOTO", "line 10: PRICE",
          "line 11: NOTES", "2 rows stored, 8 refused"}) {
        EXPECT_TRUE(Contains(imported.errors, line)) << line << "\n" << imported.errors;
    }
    EXPECT_EQ(RunPwk({"count", table_}).output, "5\n");
    EXPECT_EQ(RunPwk({"count", table_, "--key", "BY_CITY"}).output, "2\n");

    struct {
        const char* what;
        std::string csv;
        const char* inErrors;
    } const refused[] = {
        {"unknown column", "ID,COLOUR\n1,red\n", "no field or memo named 'COLOUR'"},
        {"column twice", "ID,id\n1,1\n", "named twice"},
        {"unclosed quote", "ID,NAME\n20,\"open\n21,x\n", "never closed"},
    };
    for (const auto& c : refused) {
        WriteFile(Path("refused.csv"), c.csv);
        const ProgramResult result = RunPwk({"import", table_, Path("refused.csv")});
        EXPECT_NE(result.exitCode, 0) << c.what;
        EXPECT_TRUE(Contains(result.errors, c.inErrors)) << c.what << "\n" << result.errors;
    }
    EXPECT_EQ(RunPwk({"count", table_}).output, "5\n");
}

TEST_F(PwkData, GetReadsByKeyValue) {
    CreateAndImport(table_);
    const ProgramResult one = RunPwk({"get", table_, "--key", "BY_ID", "3"});
    ASSERT_EQ(one.exitCode, 0) << one.errors;
    EXPECT_EQ(one.output, std::string(kHeader) +
                              "3,Bob,Oslo,Z,7,32767,-2.0000000000000004,3.5,42,65535,0,9,short,AAEC/w==\n");

    // A case-insensitive key: the value's letter case does not matter.
    const ProgramResult bob = RunPwk({"get", table_, "--key", "BY_NAME", "BOB", "2", "--format", "json"});
    ASSERT_EQ(bob.exitCode, 0) << bob.errors;
    const json records = json::parse(bob.output);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["NAME"], "bob");

    // A key with duplicates gives every record with the value, in key order.
    const ProgramResult both = RunPwk({"get", table_, "--key", "BY_SMALL", "7", "--format", "json"});
    ASSERT_EQ(both.exitCode, 0) << both.errors;
    const json sevens = json::parse(both.output);
    ASSERT_EQ(sevens.size(), 2u);
    EXPECT_EQ(sevens[0]["ID"], 2);
    EXPECT_EQ(sevens[1]["ID"], 3);

    struct {
        std::vector<std::string> args;
        int exitCode;
        const char* inErrors;
    } const failures[] = {
        {{"get", table_, "--key", "BY_ID", "9"}, 1, "no record"},
        {{"get", table_, "--key", "BY_ID", "x"}, 2, "not a whole number"},
        {{"get", table_, "--key", "BY_NAME", "Bob", "2", "3"}, 2, "2 components; 3 values"},
        {{"get", table_, "--key", "NONE", "1"}, 2, "no key named 'NONE'"},
    };
    for (const auto& c : failures) {
        const ProgramResult result = RunPwk(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[3];
        EXPECT_TRUE(Contains(result.errors, c.inErrors)) << result.errors;
    }
}

// Orders of two customers, read through a key on customer and date (the
// date descending) and a unique key on the order number.
constexpr const char* kOrderSchema = R"({
  "fields": [{"name": "ORDER", "type": "int32"}, {"name": "CUSTOMER", "type": "int32"},
             {"name": "DAY", "type": "date"}, {"name": "WHO", "type": "string", "size": 10}],
  "keys": [{"name": "BY_CUSTOMER", "components": ["CUSTOMER", "-DAY"]},
           {"name": "BY_ORDER", "components": ["ORDER"], "unique": true},
           {"name": "BY_WHO", "components": ["WHO", "ORDER"], "nocase": true}]
})";

constexpr const char* kOrderRows =
    "ORDER,CUSTOMER,DAY,WHO\n"
    "1,9000,2024-01-05,Åsa\n"
    "2,8999,2024-01-06,bo\n"
    "3,9000,2024-03-15,Åsa\n"
    "4,9001,2024-01-01,cy\n"
    "5,9000,2024-02-10,åsa\n"
    "6,9000,2024-02-10,Bo\n"
    "7,-1,2023-12-31,\n";

class PwkOrders : public PwkData {
protected:
    void CreateOrders(const std::string& orders) {
        WriteFile(Path("orders.json"), kOrderSchema);
        WriteFile(Path("orders.csv"), kOrderRows);
        ASSERT_EQ(RunPwk({"create", orders, "--schema", Path("orders.json")}).exitCode, 0);
        ASSERT_EQ(RunPwk({"import", orders, Path("orders.csv")}).exitCode, 0);
    }
};

// The order numbers in the CSV that a command wrote, one a line.
std::string OrdersOf(const std::string& csv) {
    std::string orders;
    for (size_t line = csv.find('\n'); line != std::string::npos && line + 1 < csv.size();
         line = csv.find('\n', line + 1))
        orders += (orders.empty() ? "" : " ") + csv.substr(line + 1, csv.find(',', line) - line - 1);
    return orders;
}

// get with the first components of a key gives every record that has them,
// --from and --to a stretch of the next component, --limit the first few;
// export takes the range and the limit on its key as well.
TEST_F(PwkOrders, GetAndExportReadPrefixesRangesAndLimits) {
    const std::string orders = Path("orders.pwk") + "\\!ORDERS";
    ASSERT_NO_FATAL_FAILURE(CreateOrders(orders));

    struct {
        std::vector<std::string> args;
        const char* orders;  // in the order written
    } const reads[] = {
        {{"get", orders, "--key", "BY_CUSTOMER", "9000"}, "3 5 6 1"},  // the days descending
        {{"get", orders, "--key", "BY_CUSTOMER", "9000", "--reverse"}, "1 6 5 3"},
        {{"get", orders, "--key", "BY_CUSTOMER", "9000", "2024-02-10"}, "5 6"},
        {{"get", orders, "--key", "BY_CUSTOMER", "9000", "--limit", "2"}, "3 5"},
        {{"get", orders, "--key", "BY_CUSTOMER", "9000", "--from", "2024-02-10"}, "5 6 1"},
        {{"get", orders, "--key", "BY_CUSTOMER", "9000", "--to", "2024-02-10"}, "3 5 6"},
        {{"get", orders, "--key", "BY_CUSTOMER", "9000", "--from", "2024-03-20", "--to", "2024-01-06"},
         "3 5 6"},
        {{"get", orders, "--key", "BY_CUSTOMER", "--from", "8999", "--to", "9000"}, "2 3 5 6 1"},
        {{"get", orders, "--key", "BY_CUSTOMER", "--from", "9000"}, "3 5 6 1 4"},
        {{"get", orders, "--key", "BY_CUSTOMER", "--to", "8999"}, "7 2"},
        {{"get", orders, "--key", "BY_CUSTOMER", "--from", "9000", "--reverse", "--limit", "3"}, "4 1 6"},
        {{"get", orders, "--key", "BY_ORDER", "--from", "2", "--to", "4"}, "2 3 4"},
        {{"get", orders, "--key", "BY_ORDER", "6"}, "6"},
        {{"get", orders, "--key", "BY_WHO", "ÅSA"}, "1 3 5"},  // nocase, in UTF-8
        {{"get", orders, "--key", "BY_WHO", "bo", "--from", "3"}, "6"},
        {{"export", orders, "--key", "BY_ORDER", "--from", "3", "--to", "5"}, "3 4 5"},
        {{"export", orders, "--key", "BY_ORDER", "--from", "6", "--reverse"}, "7 6"},
        {{"export", orders, "--key", "BY_CUSTOMER", "--from", "9001", "--to", "9001"}, "4"},
        {{"export", orders, "--limit", "3"}, "1 2 3"},
        {{"export", orders, "--key", "BY_ORDER", "--limit", "0"}, ""},
    };
    for (const auto& c : reads) {
        const ProgramResult result = RunPwk(c.args);
        std::string command;
        for (size_t i = 2; i < c.args.size(); ++i) command += c.args[i] + " ";
        EXPECT_EQ(result.exitCode, 0) << command << result.errors;
        EXPECT_EQ(OrdersOf(result.output), c.orders) << command;
    }

    struct {
        std::vector<std::string> args;
        int exitCode;
        const char* inErrors;
    } const failures[] = {
        {{"get", orders, "--key", "BY_CUSTOMER", "9002"}, 1, "no record with that value in key BY_CUSTOMER"},
        {{"get", orders, "--key", "BY_CUSTOMER", "9000", "--to", "2025-01-01"}, 1, "a value in that range"},
        {{"get", orders, "--key", "BY_ORDER", "1", "--from", "2"},
         2,
         "1 components; 1 values given and a range"},
        {{"get", orders, "--key", "BY_CUSTOMER", "9000", "--from", "March"}, 2, "DAY: 'March' is not"},
        {{"get", orders, "--key", "BY_CUSTOMER", "--limit", "x", "9000"}, 2, "--limit takes a whole number"},
        {{"export", orders, "--from", "1"}, 2, "name it with --key"},
        {{"export", orders, "--limit", "-1"}, 2, "--limit takes a whole number"},
    };
    for (const auto& c : failures) {
        const ProgramResult result = RunPwk(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.inErrors << result.errors;
        EXPECT_TRUE(Contains(result.errors, c.inErrors)) << result.errors;
    }
}

// --order and --filter choose the records and their order at run time, for
// any table: a dynamic index from component text with a filter over the
// fields by name. Wrong texts are refused naming the position, and nothing of
// the scratch work stays behind.
TEST_F(PwkOrders, OrderAndFilterChooseTheRecordsAndTheirOrder) {
    const std::string orders = Path("orders.pwk") + "\\!ORDERS";
    ASSERT_NO_FATAL_FAILURE(CreateOrders(orders));
    const std::string scratch = Path("scratch");
    fs::create_directory(scratch);
    const std::vector<std::string> environment = {"TMPDIR=" + scratch, "TMP=" + scratch, "TEMP=" + scratch};

    struct {
        std::vector<std::string> options;
        const char* orders;  // in the order written
    } const reads[] = {
        {{"--order", "-DAY,ORDER"}, "3 5 6 2 1 4 7"},
        {{"--order", "WHO,-ORDER"}, "7 3 1 5 6 2 4"},  // in the collating order, the empty name first
        {{"--order", "-DAY", "--filter", "CUSTOMER = 9000"}, "3 5 6 1"},
        {{"--order", "CUSTOMER,-ORDER", "--filter", "DAY >= 738886 AND NOT (ORDER = 3 OR ORDER = 7)"},
         "2 6 5 1 4"},
        {{"--filter", "CUSTOMER > 9000 OR CUSTOMER < 0"}, "4 7"},  // record order
        {{"--order", "-ORDER", "--filter", "CUSTOMER = 9000", "--limit", "2"}, "6 5"},
        {{"--order", "-ORDER", "--filter", "CUSTOMER = 9000", "--reverse"}, "1 3 5 6"},
        {{"--filter", "WHO = \"bo\""}, "2"},
        {{"--filter", "ORDER * 2 - 1 > 9"}, "6 7"},
        {{"--filter", "CUSTOMER = 1"}, ""},
    };
    for (const auto& c : reads) {
        std::vector<std::string> args = {"export", orders};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProgramResult exported = RunPwk(args, environment);
        EXPECT_EQ(exported.exitCode, 0) << c.options[1] << exported.errors;
        EXPECT_EQ(OrdersOf(exported.output), c.orders) << c.options[1];
    }
    // count gives the number the filter keeps.
    EXPECT_EQ(RunPwk({"count", orders, "--filter", "CUSTOMER = 9000"}, environment).output, "4\n");
    EXPECT_EQ(RunPwk({"count", orders, "--order", "-DAY"}, environment).output, "7\n");
    // Memos come with the records, JSON too.
    const ProgramResult asJson = RunPwk(
        {"export", orders, "--order", "-ORDER", "--filter", "ORDER < 3", "--format", "json"}, environment);
    ASSERT_EQ(asJson.exitCode, 0) << asJson.errors;
    const json records = json::parse(asJson.output);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["WHO"], "bo");
    EXPECT_EQ(records[1]["DAY"], "2024-01-05");

    struct {
        std::vector<std::string> options;
        const char* inErrors;
    } const refused[] = {
        {{"--order", "DAY,COLOUR"}, "--order \"DAY,COLOUR\": position 5: no field named 'COLOUR'"},
        {{"--order", "DAY,,ORDER"}, "position 5: a field name is missing"},
        {{"--order", "DAY ,ORDER"}, "position 1: no field named 'DAY '"},
        {{"--order", "-"}, "position 2: a field name is missing"},
        {{"--filter", "ORDER > (2"}, "--filter \"ORDER > (2\": Filter error at position"},
        {{"--filter", "COLOUR = 1"}, "position 1"},
        {{"--filter", "WHO > 1"}, "position"},
        {{"--order", "DAY", "--key", "BY_ORDER"}, "leave out --key"},
    };
    for (const auto& c : refused) {
        for (const char* command : {"export", "count"}) {
            std::vector<std::string> args = {command, orders};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const ProgramResult result = RunPwk(args, environment);
            EXPECT_EQ(result.exitCode, 2) << command << " " << c.options[1];
            EXPECT_TRUE(Contains(result.errors, c.inErrors)) << c.options[1] << "\n" << result.errors;
            EXPECT_TRUE(result.output.empty() || std::string(command) == "export") << result.output;
        }
    }
    EXPECT_TRUE(fs::is_empty(scratch)) << "the scratch folders are removed";

    // Without a temporary folder there is no order, and the command says why.
    const std::string missing = Path("missing");
    const ProgramResult noFolder = RunPwk({"export", orders, "--order", "DAY"},
                                          {"TMPDIR=" + missing, "TMP=" + missing, "TEMP=" + missing});
    EXPECT_EQ(noFolder.exitCode, 1);
    EXPECT_TRUE(Contains(noFolder.errors, "no folder for temporary files")) << noFolder.errors;
    EXPECT_TRUE(noFolder.output.empty()) << noFolder.output;
}

TEST_F(PwkData, CopyRenameEmptyAndRemoveTables) {
    CreateAndImport(table_);
    const std::string copy = Path("other.pwk") + "\\!COPY";
    const std::string moved = Path("data.pwk") + "\\!MOVED";
    ASSERT_EQ(RunPwk({"copy", table_, copy}).exitCode, 0);
    EXPECT_EQ(RunPwk({"export", copy}).output, std::string(kHeader) + kRows);
    ASSERT_EQ(RunPwk({"rename", copy, moved}).exitCode, 0);
    EXPECT_EQ(RunPwk({"count", moved}).output, "3\n");
    EXPECT_EQ(RunPwk({"count", copy}).exitCode, 2);
    // Renaming onto a table that exists is refused.
    const ProgramResult onto = RunPwk({"rename", moved, table_});
    EXPECT_EQ(onto.exitCode, 1);
    EXPECT_TRUE(Contains(onto.errors, "the table exists, and a rename replaces no table")) << onto.errors;

    ASSERT_EQ(RunPwk({"empty", moved}).exitCode, 0);
    EXPECT_EQ(RunPwk({"count", moved}).output, "0\n");
    EXPECT_EQ(RunPwk({"export", moved}).output, kHeader);
    ASSERT_EQ(RunPwk({"remove", moved}).exitCode, 0);
    const ProgramResult gone = RunPwk({"describe", moved});
    EXPECT_EQ(gone.exitCode, 2);
    EXPECT_TRUE(Contains(gone.errors, "error 2")) << gone.errors;
    EXPECT_EQ(RunPwk({"count", table_}).output, "3\n");
    EXPECT_EQ(RunPwk({"remove", Path("nothing.pwk") + "\\!T"}).exitCode, 2);
}

// The bytes of a file, as text.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(PwkData, TablesListsTheNamesOfAFile) {
    const std::string file = Path("many.pwk");
    for (const char* table : {"\\!ORDERS", "\\!people", "\\!A"})
        ASSERT_EQ(RunPwk({"create", file + table, "--schema", Path("schema.json")}).exitCode, 0) << table;
    // Without a default table the names are read from the file: listing
    // writes nothing, so a second walk sees the same names and bytes.
    const std::string before = FileText(file);
    for (int walk = 0; walk < 2; ++walk) {
        const ProgramResult listed = RunPwk({"tables", file});
        EXPECT_EQ(listed.exitCode, 0) << listed.errors;
        EXPECT_EQ(listed.output, "A\nORDERS\nPEOPLE\n");
        EXPECT_TRUE(FileText(file) == before) << "the walk changed the file";
    }
    // A file without tables (here one whose first commit never wrote its
    // header) lists nothing and stays as it was.
    const std::string empty = Path("empty.pwk");
    std::ofstream(empty, std::ios::binary).close();
    const ProgramResult none = RunPwk({"tables", empty});
    EXPECT_EQ(none.exitCode, 0) << none.errors;
    EXPECT_EQ(none.output, "");
    EXPECT_TRUE(std::ifstream(empty).good()) << "the file is still there";
    EXPECT_EQ(FileText(empty), "");
    ASSERT_EQ(RunPwk({"create", file, "--schema", Path("schema.json")}).exitCode, 0);
    EXPECT_EQ(RunPwk({"tables", file}).output, "A\nORDERS\nPEOPLE\nUNNAMED\n");
    EXPECT_EQ(RunPwk({"check", file}).exitCode, 0);
    const ProgramResult missing = RunPwk({"tables", Path("missing.pwk")});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_TRUE(Contains(missing.errors, "no such file")) << missing.errors;
    EXPECT_FALSE(std::ifstream(Path("missing.pwk")).good());
}

// The owner comes from the environment and is never printed; without it an
// enciphered file cannot be opened.
TEST_F(PwkData, OwnerFromTheEnvironment) {
    const std::string owner = "PWK_OWNER=s3cret-owner";
    ASSERT_EQ(RunPwk({"create", table_, "--schema", Path("schema.json")}, {owner}).exitCode, 0);
    WriteFile(Path("rows.csv"), std::string(kHeader) + kRows);
    const ProgramResult imported = RunPwk({"import", table_, Path("rows.csv")}, {owner});
    ASSERT_EQ(imported.exitCode, 0) << imported.errors;
    EXPECT_EQ(ReadFile(Path("data.pwk")).find("Rome"), std::string::npos);
    const ProgramResult withOwner = RunPwk({"export", table_}, {owner});
    EXPECT_EQ(withOwner.output, std::string(kHeader) + kRows);
    const ProgramResult without = RunPwk({"export", table_});
    EXPECT_EQ(without.exitCode, 2);
    EXPECT_TRUE(Contains(without.errors, "error 36")) << without.errors;
    for (const ProgramResult* result : {&imported, &withOwner, &without}) {
        EXPECT_FALSE(Contains(result->output + result->errors, "s3cret")) << result->errors;
    }
}

TEST_F(PwkData, BadUsageAndFilesThatCannotBeOpened) {
    CreateAndImport(table_);
    // Not a Pinewick file, and a Pinewick file whose pages are overwritten.
    WriteFile(Path("junk.pwk"), std::string(4096, 'j'));
    std::string damaged = ReadFile(Path("data.pwk"));
    for (size_t i = 512; i < damaged.size(); ++i) damaged[i] = static_cast<char>(i * 7);
    WriteFile(Path("damaged.pwk"), damaged);
    const std::string junk = Path("junk.pwk") + "\\!PEOPLE";
    const std::string broken = Path("damaged.pwk") + "\\!PEOPLE";
    WriteFile(Path("schema-bad.json"), R"({"fields": [{"name": "X", "type": "text"}]})");

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* inErrors;
    };
    const Case cases[] = {
        {{"export"}, 2, "usage: pwk export"},
        {{"export", table_, "--format", "xml"}, 2, "csv or json"},
        {{"export", table_, "--sideways"}, 2, "unknown option '--sideways'"},
        {{"export", table_, "--key"}, 2, "needs a value"},
        {{"export", table_, "--key", "NONE"}, 2, "no key named"},
        {{"count", table_, "extra"}, 2, "name one table"},
        {{"create", table_}, 2, "--schema"},
        {{"create", table_, "--schema", Path("missing.json")}, 2, "cannot be read"},
        {{"create", table_, "--schema", Path("schema-bad.json")}, 2, "unknown type 'text'"},
        {{"import", table_, Path("missing.csv")}, 2, "cannot be read"},
        {{"tables", table_}, 2, "name a file"},
        {{"describe", junk}, 2, "error 36"},
        {{"export", junk}, 2, "error 36"},
        {{"count", broken}, 2, "cannot open"},
        {{"export", broken}, 2, "cannot open"},
        {{"empty", broken}, 2, ""},
        {{"tables", Path("junk.pwk")}, 2, "error 36"},
        {{"import", broken, Path("rows.csv")}, 2, "cannot open"},
        {{"get", broken, "--key", "BY_ID", "1"}, 2, "cannot open"},
        {{"copy", broken, Path("x.pwk") + "\\!X"}, 1, "error 90"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ProgramResult result = RunPwk(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.errors;
        EXPECT_TRUE(Contains(result.errors, c.inErrors)) << result.errors;
    }
    EXPECT_EQ(RunPwk({"count", table_}).output, "3\n");
}

}  // namespace
}  // namespace pwk::test
