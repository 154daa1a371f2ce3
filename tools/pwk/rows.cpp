#include "rows.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

namespace pwk::tool {
namespace {

// CSV: the first record names the columns; a blank line is no row.
class CsvRowReader : public RowReader {
public:
    explicit CsvRowReader(FILE* input) : reader_(input) {}
    bool Header(std::vector<std::string>* names) override { return reader_.Next(names); }
    bool Next(std::vector<std::string>* values) override {
        for (;;) {
            if (!reader_.Next(values)) return false;
            if (values->size() != 1 || !(*values)[0].empty()) return true;
        }
    }
    const std::string& RowProblem() const override { return none_; }
    long Line() const override { return reader_.Line(); }
    const std::string& Problem() const override { return reader_.Problem(); }
    long long Consumed() const override { return reader_.Consumed(); }

private:
    CsvReader reader_;
    const std::string none_;
};

using json = nlohmann::ordered_json;

// JSON: objects, at the top level one after another or as the elements of
// one array. Each object is cut from the input by its braces (strings and
// their escapes respected) and parsed alone, so that an import of a big file
// holds one object at a time and an object that does not parse is a row
// refused, not the end of the input. The first object's names are the
// columns; a later object may give them in any order and leave some out
// (they stay empty, as an empty CSV value does), but not name others.
class JsonRowReader : public RowReader {
public:
    explicit JsonRowReader(FILE* input) : input_(input) {}

    bool Header(std::vector<std::string>* names) override {
        names->clear();
        if (!Read()) return false;
        if (!rowProblem_.empty()) {
            problem_ = "line " + std::to_string(line_) + ": " + rowProblem_;
            return false;
        }
        for (const auto& [name, value] : object_.items()) {
            const std::string upper = Upper(name);
            if (columns_.count(upper) != 0) {
                problem_ = "line " + std::to_string(line_) + ": '" + name + "' is named twice";
                return false;
            }
            columns_.emplace(upper, names->size());
            names->push_back(name);
        }
        first_ = true;
        return true;
    }

    bool Next(std::vector<std::string>* values) override {
        if (!first_ && !Read()) return false;
        first_ = false;
        values->assign(columns_.size(), std::string());
        if (!rowProblem_.empty()) return true;
        for (const auto& [name, value] : object_.items()) {
            const auto column = columns_.find(Upper(name));
            if (column == columns_.end()) {
                rowProblem_ = "'" + name + "' is not a column of the first object";
                return true;
            }
            if (!Text(value, &(*values)[column->second])) {
                rowProblem_ = name + ": " + value.type_name() + " is not a value of a field";
                return true;
            }
        }
        return true;
    }

    const std::string& RowProblem() const override { return rowProblem_; }
    long Line() const override { return line_; }
    const std::string& Problem() const override { return problem_; }
    long long Consumed() const override { return consumed_; }

private:
    static std::string Upper(std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }

    // A value as the text a CSV column would hold: numbers in the shortest
    // form that reads back the same, strings as their bytes, null empty.
    static bool Text(const json& value, std::string* text) {
        if (value.is_string()) {
            *text = value.get<std::string>();
        } else if (value.is_number()) {
            *text = value.dump();
        } else if (value.is_null()) {
            text->clear();
        } else {
            return false;
        }
        return true;
    }

    int Get() {
        const int c = fgetc(input_);
        if (c == EOF) return c;
        ++consumed_;
        if (c == '\n') ++lineAt_;
        return c;
    }

    // The next character that is not white space, or EOF.
    int SkipSpace() {
        int c;
        while ((c = Get()) != EOF && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
        }
        return c;
    }

    void SkipByteOrderMark() {
        const int c = fgetc(input_);
        if (c == 0xEF) {
            if (fgetc(input_) == 0xBB && fgetc(input_) == 0xBF) {
                consumed_ += 3;
                return;
            }
            problem_ = "line 1: not JSON (a byte-order mark cut short)";
            return;
        }
        if (c != EOF) ungetc(c, input_);
    }

    // The next object into object_; false at the end or when the input
    // cannot be read on.
    bool Read() {
        rowProblem_.clear();
        if (!problem_.empty() || ended_) return false;
        if (!started_) {
            started_ = true;
            SkipByteOrderMark();
            if (!problem_.empty()) return false;
            int c = SkipSpace();
            if (c == EOF) {
                ended_ = true;
                return false;
            }
            if (c == '[') {
                inArray_ = true;
                c = SkipSpace();
                if (c == ']') return End();
            }
            return Object(c);
        }
        int c = SkipSpace();
        if (inArray_) {
            if (c == ']') return End();
            if (c != ',') return Fail("expected a ',' or ']' after an element of the array");
            c = SkipSpace();
        }
        if (c == EOF && !inArray_) {
            ended_ = true;
            return false;
        }
        return Object(c);
    }

    // After the array: only white space may follow.
    bool End() {
        ended_ = true;
        if (SkipSpace() != EOF) return Fail("there is text after the end of the array");
        return false;
    }

    bool Fail(const std::string& what) {
        problem_ = "line " + std::to_string(lineAt_) + ": not JSON: " + what;
        return false;
    }

    // The object that begins with c, cut by its braces and parsed.
    bool Object(int c) {
        line_ = lineAt_;
        if (c != '{') {
            if (c == EOF) return Fail(inArray_ ? "the array is never closed" : "expected an object");
            return Fail(inArray_ ? "expected an object as the element of the array"
                                 : "expected an object, or an array of objects");
        }
        std::string text = "{";
        int depth = 1;
        bool inString = false;
        while (depth > 0) {
            c = Get();
            if (c == EOF) return Fail("the object of line " + std::to_string(line_) + " is never closed");
            text.push_back(static_cast<char>(c));
            if (inString) {
                if (c == '\\') {
                    c = Get();
                    if (c == EOF) continue;
                    text.push_back(static_cast<char>(c));
                } else if (c == '"') {
                    inString = false;
                }
            } else if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                --depth;
            }
        }
        try {
            object_ = json::parse(text);
        } catch (const json::exception& error) {
            object_ = json::object();
            rowProblem_ = std::string("not JSON: ") + error.what();
            return true;
        }
        if (!object_.is_object()) rowProblem_ = "not a JSON object";
        return true;
    }

    FILE* input_;
    json object_;
    std::map<std::string, size_t> columns_;  // upper-case name -> column
    std::string problem_;
    std::string rowProblem_;
    long line_ = 0;    // where the last object began
    long lineAt_ = 1;  // the line of the next character
    long long consumed_ = 0;
    bool started_ = false;
    bool inArray_ = false;
    bool ended_ = false;
    bool first_ = false;  // the first object, read for the header, is the next row
};

}  // namespace

std::unique_ptr<RowReader> CsvRows(FILE* input) { return std::make_unique<CsvRowReader>(input); }
std::unique_ptr<RowReader> JsonRows(FILE* input) { return std::make_unique<JsonRowReader>(input); }

}  // namespace pwk::tool
