// The command that makes tables: create.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "arguments.h"
#include "blocks/control_blocks.h"
#include "commands.h"
#include "table_access.h"

namespace pwk::tool {
namespace {

using json = nlohmann::ordered_json;

// Used to compare names without regard to case; the spelling given in the schema is what gets
// declared. The cast is needed because toupper is undefined for negative char values.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// ------------------------------------------------------------------ create

constexpr const char* kCreateHelp =
    "Creates a table from a schema, a JSON file such as\n"
    "\n"
    "  {\"fields\": [{\"name\": \"ID\", \"type\": \"int32\"},\n"
    "              {\"name\": \"NAME\", \"type\": \"string\", \"size\": 30}],\n"
    "   \"keys\": [{\"name\": \"BY_ID\", \"components\": [\"ID\"], \"unique\": true},\n"
    "            {\"name\": \"BY_NAME\", \"components\": [\"-NAME\", \"ID\"], \"nocase\": true,\n"
    "             \"exclude_null\": true}],\n"
    "   \"memos\": [{\"name\": \"NOTES\", \"size\": 2000}],\n"
    "   \"blobs\": [{\"name\": \"PHOTO\"}],\n"
    "   \"oem\": false}\n"
    "\n"
    "Field types and their sizes in bytes: byte 1, int16 2, uint16 2, uint32 4, int32 4, date 4 (a day\n"
    "number, 1 on 0001-01-01), time 4 (hundredths of a second since midnight), real32 4, real64 8;\n"
    "string, cstring and pstring take \"size\" (a cstring keeps one byte for its terminator, a pstring\n"
    "one for its length); decimal takes \"digits\" (its size is (digits + 2) / 2) and may take\n"
    "\"places\", the digits after the point (1 to 7, with at most 31 digits). A field may give\n"
    "\"dimensions\" (an array, e.g. [3]), a \"label\", a string \"picture\", or \"over\": the name of\n"
    "an earlier field it overlays. A key component is a field name, with \"-\" in front for\n"
    "descending order; a key is unique only with \"unique\": true; \"index\": true makes it an index\n"
    "kept up to date on demand (read once 'pwk build' has built it). A key's components take at\n"
    "most 7526 bytes together, 7522 when it allows duplicates.\n"
    "Memos take a \"size\" (at most 64000) and may be \"raw\" (never converted to OEM); BLOBs have no\n"
    "size. \"oem\": true stores strings in the OEM character set. The output of 'pwk describe --json'\n"
    "is a schema too (its extra items are ignored).\n"
    "\n"
    "A missing file is created (and removed again when the create fails). A table of that name that\n"
    "holds records is replaced only with --replace; a table that is replaced is held exclusively,\n"
    "refused while another process has its file open.\n";

// Thrown by the helpers below for a schema that is valid JSON but cannot be declared. RunCreate
// catches it by its own type, as it does not derive from std::exception, and reports the text
// beside the schema's file name.
struct SchemaError {
    std::string text;
};

// Field numbers start at 1, so 0 is free to mean "no such field". An exact match wins over one
// that differs only in case.
int FieldNumber(const hv::RecordType& type, const std::string& name) {
    if (int exact = type.Find(name)) return exact;
    for (int i = 1; i <= type.FieldCount(); ++i) {
        if (Upper(type.Name(i)) == Upper(name)) return i;
    }
    return 0;
}

std::string Text(const json& item, const char* name, const std::string& otherwise = {}) {
    // The test for presence has to come first: operator[] on a const json object must not be given
    // a name that is missing. An attribute that is present but null is not treated as absent; it
    // fails the type test.
    if (!item.contains(name)) return otherwise;
    if (!item[name].is_string()) throw SchemaError{std::string("\"") + name + "\" must be a string"};
    return item[name].get<std::string>();
}

uint32_t Number(const json& item, const char* name, uint32_t otherwise) {
    if (!item.contains(name)) return otherwise;
    // Accepts 30 but refuses -1, 30.0 and "30", since the parser stores only non-negative integers
    // as unsigned.
    if (!item[name].is_number_unsigned())
        throw SchemaError{std::string("\"") + name + "\" must be a whole number"};
    return item[name].get<uint32_t>();
}

bool Flag(const json& item, const char* name) {
    if (!item.contains(name)) return false;
    if (!item[name].is_boolean()) throw SchemaError{std::string("\"") + name + "\" must be true or false"};
    return item[name].get<bool>();
}

const json& List(const json& schema, const char* name) {
    // Static, so that the reference returned for a missing list stays valid after the call.
    // Otherwise the result points into the schema, which must outlive the loop over it.
    static const json none = json::array();
    if (!schema.contains(name)) return none;
    if (!schema[name].is_array()) throw SchemaError{std::string("\"") + name + "\" must be a list"};
    return schema[name];
}

// The largest memo the driver stores.
constexpr uint32_t kLargestMemo = 64000;

// Memos and BLOBs are read and written by name beside the fields (a CSV
// column, a JSON member): a name is refused that a field or another memo has.
void CheckMemoName(const hv::RecordType& type, const std::string& name, const char* what,
                   std::set<std::string>* names) {
    // Looks the name up among the fields declared so far, so the fields must all be in the type
    // before the first memo is checked.
    if (FieldNumber(type, name) != 0)
        throw SchemaError{std::string(what) + " " + name + " has the name of a field"};
    // Names are kept in upper case, so "Notes" and "NOTES" collide.
    if (!names->insert(Upper(name)).second)
        throw SchemaError{std::string(what) + " " + name + " has the name of another memo or BLOB"};
}

// The longest texts the declaration carries: a field's name, label and
// picture are held in 100 bytes with their terminator, a key's or memo's name
// behind a length byte; an array has at most 21 dimensions.
constexpr size_t kLongestFieldText = 99;
constexpr size_t kLongestName = 255;
constexpr size_t kMostDimensions = 21;

// The attributes each part of a schema may have: those create reads, and
// those 'describe --json' adds, which a schema may carry and create ignores.
const std::set<std::string> kSchemaAttributes = {"fields", "keys",  "memos",         "blobs",
                                                 "oem",    "table", "record_length", "records"};
const std::set<std::string> kFieldAttributes = {"name",   "type",       "size",  "digits",
                                                "places", "dimensions", "label", "picture",
                                                "over",   "overlaid",   "offset"};
const std::set<std::string> kKeyAttributes = {"name",   "label", "components",   "unique",
                                              "nocase", "index", "exclude_null", "pending_from"};
const std::set<std::string> kMemoAttributes = {"name", "label", "size", "raw"};
// There is no "size" here, so a BLOB that gives one is refused as having an unknown attribute.
const std::set<std::string> kBlobAttributes = {"name", "label", "raw"};

// Refuses an attribute a part does not have: a misspelt one ("uniqe") would
// otherwise be ignored, and the table made without what it asked for.
void CheckAttributes(const json& item, const std::string& what, const std::set<std::string>& known) {
    // Tested before the loop because items() on a list would hand out its indexes as attribute
    // names. It also means that the code after this call can count on an object.
    if (!item.is_object()) throw SchemaError{what + " must be an object"};
    for (const auto& [attribute, value] : item.items()) {
        if (known.count(attribute) != 0) continue;
        std::string list;
        for (const std::string& name : known) list += (list.empty() ? "" : ", ") + name;
        throw SchemaError{what + ": unknown attribute \"" + attribute + "\" (known: " + list + ")"};
    }
}

// Counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts twice. A text of
// exactly the longest size passes.
void CheckLength(const std::string& what, const char* text, const std::string& value, size_t longest) {
    if (value.size() <= longest) return;
    throw SchemaError{what + ": its " + text + " is " + std::to_string(value.size()) +
                      " bytes long, longer than the " + std::to_string(longest) + " bytes it may have"};
}

// Fills type and decl step by step and throws at the first problem, which leaves both half filled;
// the caller must then drop them. The order of the parts matters: fields come first because
// overlays, key components and the memo name checks all look names up in type.
void DeclareSchema(const json& schema, hv::RecordType* type, hv::FileDecl* decl) {
    if (!schema.is_object()) throw SchemaError{"the schema must be an object"};
    CheckAttributes(schema, "the schema", kSchemaAttributes);
    for (const json& item : List(schema, "fields")) {
        // The label for messages is built before the item has been checked, so it tests for an
        // object and for a string name itself and falls back to "a field".
        CheckAttributes(item,
                        item.is_object() && item.contains("name") && item["name"].is_string()
                            ? "field " + item["name"].get<std::string>()
                            : std::string("a field"),
                        kFieldAttributes);
        const std::string name = Text(item, "name");
        if (name.empty()) throw SchemaError{"a field without a name"};
        // The message quotes at most 20 bytes of the name, so that an overlong one does not fill
        // it.
        CheckLength("field " + name.substr(0, 20) + (name.size() > 20 ? "..." : ""), "name", name,
                    kLongestFieldText);
        // The lookup ignores case, so "Id" after "ID" counts as declared twice.
        if (FieldNumber(*type, name) != 0) throw SchemaError{"field " + name + " is declared twice"};
        hv::FieldType fieldType;
        const std::string typeName = Text(item, "type");
        if (!hv::TypeFromName(typeName, &fieldType))
            throw SchemaError{"field " + name + ": unknown type '" + typeName + "'"};
        if (fieldType == hv::FieldType::Group) {
            throw SchemaError{"field " + name +
                              ": a group cannot be declared in a schema; declare the fields it holds"};
        }
        hv::FieldOptions options;
        options.label = Text(item, "label");
        options.picture = Text(item, "picture");
        CheckLength("field " + name, "label", options.label, kLongestFieldText);
        CheckLength("field " + name, "picture", options.picture, kLongestFieldText);
        options.digits = static_cast<uint8_t>(Number(item, "digits", 0));
        // From here on 0 means that no size was given; an explicit 0 is treated the same way.
        uint32_t size = Number(item, "size", 0);
        const bool sized = fieldType == hv::FieldType::String || fieldType == hv::FieldType::CString ||
                           fieldType == hv::FieldType::PString;
        if (sized && size == 0) throw SchemaError{"field " + name + ": a " + typeName + " needs a \"size\""};
        if (fieldType == hv::FieldType::Decimal && options.digits == 0 && size == 0)
            throw SchemaError{"field " + name + ": a decimal needs \"digits\""};
        // A decimal given only by its size gets the most digits that fit: size 4 gives 7, and (7 +
        // 2) / 2 is 4 again. Six digits also take 4 bytes, so an even digit count cannot be
        // recovered from a size and has to be given as "digits".
        if (fieldType == hv::FieldType::Decimal && options.digits == 0)
            options.digits = static_cast<uint8_t>(size * 2 - 1);
        const uint32_t places = Number(item, "places", 0);
        // Zero places is the same as leaving them out: the digit count is then passed on unpacked.
        if (places != 0) {
            // Kept in the stored digit count (table_access.h), which bounds both.
            if (fieldType != hv::FieldType::Decimal)
                throw SchemaError{"field " + name + ": only a decimal takes \"places\""};
            // A size beside "places" must match what the digits need: 7 digits take (7 + 2) / 2 =
            // 4 bytes, so a size of 5 is refused. Because the digits were derived above when
            // missing, a decimal with only a size and places passes through the same limits.
            if (places > kMaxDecimalPlaces || options.digits > kMaxDecimalDigitsWithPlaces ||
                places > options.digits || (size != 0 && size != (options.digits + 2u) / 2))
                throw SchemaError{"field " + name + ": a decimal with \"places\" has at most " +
                                  std::to_string(kMaxDecimalDigitsWithPlaces) +
                                  " \"digits\" (and the size they need), at most " +
                                  std::to_string(kMaxDecimalPlaces) +
                                  " places and no more places than digits"};
            // The size must be worked out before the next line, which replaces the plain digit
            // count with one that also carries the places.
            size = (options.digits + 2u) / 2;
            options.digits = StoredDecimalDigits(options.digits, static_cast<uint8_t>(places));
        }
        if (item.contains("dimensions")) {
            if (!item["dimensions"].is_array())
                throw SchemaError{"field " + name + ": \"dimensions\" must be a list"};
            for (const json& dimension : item["dimensions"]) {
                // The type is tested before the value is read, because get on a string would throw
                // a JSON error instead of this message. An empty list leaves the field without
                // dimensions, as if the attribute were absent.
                if (!dimension.is_number_unsigned() || dimension.get<uint32_t>() == 0)
                    throw SchemaError{"field " + name + ": a dimension must be a positive whole number"};
                options.dimensions.push_back(dimension.get<uint32_t>());
            }
            // Tested after the loop, so that the message can give the full number of dimensions.
            if (options.dimensions.size() > kMostDimensions) {
                throw SchemaError{"field " + name + ": " + std::to_string(options.dimensions.size()) +
                                  " dimensions, more than the " + std::to_string(kMostDimensions) +
                                  " an array may have"};
            }
        }
        const std::string over = Text(item, "over");
        if (!over.empty()) {
            // The field itself is not in the type yet, so it cannot overlay itself, and a field
            // further down the list is not found either.
            const int covered = FieldNumber(*type, over);
            if (covered == 0)
                throw SchemaError{"field " + name + " overlays " + over +
                                  ", which is not declared before it"};
            type->Overlay(covered, name, fieldType, size, options);
        } else {
            type->Field(name, fieldType, size, options);
        }
    }
    if (type->FieldCount() == 0) throw SchemaError{"the schema declares no fields"};
    uint8_t flags = HOSTFILE_CREATE;
    if (schema.contains("oem") && Flag(schema, "oem")) flags |= HOSTFILE_OEM;
    decl->SetFlags(flags);
    // Key names are compared only with each other, ignoring case; a key may share its name with a
    // field.
    std::set<std::string> keyNames;
    for (const json& item : List(schema, "keys")) {
        CheckAttributes(item,
                        item.is_object() && item.contains("name") && item["name"].is_string()
                            ? "key " + item["name"].get<std::string>()
                            : std::string("a key"),
                        kKeyAttributes);
        hv::KeyDef key;
        key.name = Text(item, "name");
        CheckLength("key " + key.name.substr(0, 20) + "...", "name", key.name, kLongestName);
        key.label = Text(item, "label");
        if (key.name.empty()) throw SchemaError{"a key without a name"};
        if (!keyNames.insert(Upper(key.name)).second)
            throw SchemaError{"key " + key.name + " is declared twice"};
        if (!item.contains("components") || !item["components"].is_array())
            throw SchemaError{"key " + key.name + ": \"components\" must be a list of field names"};
        for (const json& component : item["components"]) {
            if (!component.is_string())
                throw SchemaError{"key " + key.name + ": a component must be a field name"};
            std::string field = component.get<std::string>();
            // The sign is always taken as the order and stripped, so a field whose own name starts
            // with "-" can be reached only by writing a second one in front.
            const bool descending = !field.empty() && field[0] == '-';
            if (descending) field.erase(0, 1);
            const int number = FieldNumber(*type, field);
            if (number == 0) throw SchemaError{"key " + key.name + ": no field named " + field};
            // The sign of the number carries the order. With ID as field 1 and NAME as field 2,
            // ["-NAME", "ID"] becomes -2, 1. This works because no field has the number 0, which
            // was refused above.
            key.components.push_back(descending ? -number : number);
        }
        // The flag says the opposite of the attribute: a key that leaves out "unique" allows
        // duplicates.
        if (!Flag(item, "unique")) key.flags |= HOSTKEY_DUPLICATES;
        if (Flag(item, "nocase")) key.flags |= HOSTKEY_NOCASE;
        if (Flag(item, "exclude_null")) key.flags |= HOSTKEY_EXCLUDE_NULL;
        if (Flag(item, "index")) key.flags |= HOSTKEY_INDEX;
        // Only an index may have an empty component list, and even then "components" itself must
        // be present as a list.
        if (key.components.empty() && (key.flags & HOSTKEY_INDEX) == 0)
            throw SchemaError{"key " + key.name + " has no components"};
        decl->AddKey(key);
    }
    // Shared by the two loops below, so that a memo and a BLOB cannot have the same name.
    std::set<std::string> memoNames;
    for (const json& item : List(schema, "memos")) {
        CheckAttributes(item, "a memo", kMemoAttributes);
        hv::MemoDef memo;
        memo.name = Text(item, "name");
        CheckLength("memo " + memo.name.substr(0, 20) + "...", "name", memo.name, kLongestName);
        memo.label = Text(item, "label");
        memo.size = Number(item, "size", 0);
        // Number returns 0 for a missing size, so this one test covers both a missing size and a
        // size of 0.
        if (memo.name.empty() || memo.size == 0) throw SchemaError{"a memo needs a \"name\" and a \"size\""};
        if (memo.size > kLargestMemo)
            throw SchemaError{"memo " + memo.name + ": a size of " + std::to_string(memo.size) +
                              " bytes is above the limit of " + std::to_string(kLargestMemo)};
        CheckMemoName(*type, memo.name, "memo", &memoNames);
        if (Flag(item, "raw")) memo.flags |= MEMO_RAW;
        decl->AddMemo(memo);
    }
    // BLOBs go into the same list of the declaration as memos, after all of them, whatever the
    // order of the two lists in the JSON file.
    for (const json& item : List(schema, "blobs")) {
        CheckAttributes(item, "a BLOB", kBlobAttributes);
        hv::MemoDef blob;
        blob.name = Text(item, "name");
        CheckLength("BLOB " + blob.name.substr(0, 20) + "...", "name", blob.name, kLongestName);
        blob.label = Text(item, "label");
        if (blob.name.empty()) throw SchemaError{"a BLOB without a name"};
        CheckMemoName(*type, blob.name, "BLOB", &memoNames);
        // This assignment sets the whole flag value, so it has to stay ahead of the line that adds
        // MEMO_RAW.
        blob.flags = MEMO_BLOB;
        if (Flag(item, "raw")) blob.flags |= MEMO_RAW;
        decl->AddMemo(blob);
    }
}

// Works from the harmless steps to the one that changes files: arguments, schema, driver, hold on
// the table, create. A faulty schema is therefore reported before the driver is loaded or any
// table is held.
int RunCreate(const std::vector<std::string>& args) {
    const Arguments parsed = ParseArguments(args, {"schema"}, {"replace"});
    if (!parsed.problem.empty()) return UsageError(kCreateCommand, parsed.problem.c_str());
    if (parsed.positional.size() != 1) return UsageError(kCreateCommand, "name one table");
    if (!parsed.Has("schema")) return UsageError(kCreateCommand, "give the schema with --schema");
    const std::string& name = parsed.positional[0];
    const std::string schemaName = parsed.Value("schema");
    Session session("create");
    std::error_code failed;
    // On some platforms a folder can be opened as a stream and fails only when read, which would
    // look like bad JSON. This overload does not throw; for a missing path it returns false and
    // the open below reports it.
    if (std::filesystem::is_directory(schemaName, failed)) {
        session.Report(schemaName, "is a folder, not a schema file");
        return kExitUsage;
    }
    std::ifstream input(schemaName, std::ios::binary);
    if (!input) {
        session.Report(schemaName, "cannot be read");
        return kExitUsage;
    }
    hv::RecordType type;
    hv::FileDecl decl(type);
    try {
        DeclareSchema(json::parse(input), &type, &decl);
    } catch (const json::exception& error) {
        // json::exception derives from std::exception, so its handler must stand before the
        // general one, or syntax errors would get the vaguer message below.
        session.Report(schemaName, std::string("not a valid JSON file: ") + error.what());
        return kExitUsage;
    } catch (const SchemaError& error) {
        session.Report(schemaName, error.text);
        return kExitUsage;
    } catch (const std::exception& error) {
        // Takes whatever else is thrown while the file is read or the declaration is filled, such
        // as running out of memory.
        session.Report(schemaName, std::string("cannot be read: ") + error.what());
        return kExitUsage;
    }
    if (!session.Load()) return kExitUsage;
    // Declared outside the loop, so that the hold lasts through each attempt and ends only when
    // the command returns.
    ExclusiveHold hold;
    if (int exit = HoldForReplacing(session, name, parsed.Has("replace"), true, &hold)) return exit;
    const std::string fileName = FileOfTableName(name);
    // Must be noted before the first attempt, since a failed create may leave a file behind. Asked
    // afterwards, the cleanup could not tell that file from one that was there before.
    const bool fileExisted = FileExists(fileName);
    for (;;) {
        decl.SetName(name);
        decl.SetOwner(session.Owner());
        // Each attempt builds a new file object, so that it takes up the owner set just above. The
        // loop goes round again only when AskOwnerAfter returns true for the error; any other
        // failure ends the command.
        hv::File file(session.Driver(), decl);
        StartTracing(file);
        const hv::Result created = file.Call(OP_CREATE);
        if (created.error == 0) return kExitSuccess;
        if (!session.AskOwnerAfter(created)) {
            session.Report(name, "cannot create: " + DescribeError(created));
            // Only a file that this run brought into being is removed; one that existed before
            // stays, even when the create failed.
            if (!fileExisted) std::remove(fileName.c_str());
            return kExitProblem;
        }
    }
}

}  // namespace

// RunCreate above already names this object for its usage errors, so it also needs its declaration
// from a header.
const Command kCreateCommand = {"create", "create FILE\\!TABLE --schema SCHEMA.json [--replace]",
                                "create a table from a schema", kCreateHelp, RunCreate};

}  // namespace pwk::tool
