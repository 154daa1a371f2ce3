/*
 * Reads CSV records byte by byte and writes records as CSV lines. Next builds its fields from Get,
 * which serves bytes put back by Unget before it reads the stream; the first call also skips a
 * UTF-8 byte order mark. A recorded problem makes every later call of Next return false, so after
 * a false the caller tells an error from the end of input by whether a problem was set.
 */
#include "csv.h"

#include <string_view>

namespace pwk::tool {

int CsvReader::Get() {
    // Bytes put back come out last in, first out, and return before the counting below, so
    // consumed_ and line_ count them only once.
    if (!pending_.empty()) {
        const int c = static_cast<unsigned char>(pending_.back());
        pending_.pop_back();
        return c;
    }
    const int c = fgetc(input_);
    if (c != EOF) ++consumed_;
    if (c == '\n') ++line_;
    return c;
}

void CsvReader::Unget(int c) {
    if (c != EOF) pending_.push_back(static_cast<char>(c));
}

void CsvReader::SkipByteOrderMark() {
    static constexpr unsigned char kMark[] = {0xEF, 0xBB, 0xBF};
    int read[3];
    size_t n = 0;
    while (n < 3 && (read[n] = Get()) == kMark[n]) ++n;
    if (n == 3) return;
    // Not the mark: every byte read goes back, the last read first, so that
    // they come out again in their order.
    if (read[n] != EOF) Unget(read[n]);
    while (n > 0) Unget(read[--n]);
}

bool CsvReader::Next(std::vector<std::string>* fields) {
    fields->clear();
    if (!problem_.empty()) return false;
    if (!started_) {
        started_ = true;
        SkipByteOrderMark();
    }
    int c = Get();
    // Input that ends right after a line break gives no extra record, while an empty line gives a
    // record with one empty field.
    if (c == EOF) return false;
    // Get has already counted the line break when the record is an empty line, so one is taken
    // off.
    recordLine_ = line_ - (c == '\n' ? 1 : 0);
    std::string field;
    for (;;) {
        if (c == '"' && field.empty()) {
            // Quoted: up to the quote that is not doubled.
            const long opened = line_;
            for (;;) {
                c = Get();
                if (c == EOF) {
                    problem_ = "the quote opened on line " + std::to_string(opened) + " is never closed";
                    return false;
                }
                if (c == '"') {
                    // A second quote makes the pair one quote of data, so "a""b" reads as a"b;
                    // anything else ends the quoted part and stays in c for the tests below.
                    c = Get();
                    if (c != '"') break;
                }
                field.push_back(static_cast<char>(c));
            }
            if (c != ',' && c != '\n' && c != '\r' && c != EOF) {
                problem_ = "line " + std::to_string(line_) + ": text after a closing quote";
                return false;
            }
            continue;
        }
        if (c == ',') {
            fields->push_back(field);
            field.clear();
            c = Get();
            continue;
        }
        if (c == '\r') {
            // Before a line feed or the end of input the carriage return belongs to the line end;
            // otherwise the byte after it goes back to be read again.
            const int next = Get();
            if (next == '\n' || next == EOF) {
                c = next;
            } else {
                Unget(next);
                field.push_back('\r');
                c = Get();
                continue;
            }
        }
        if (c == '\n' || c == EOF) {
            fields->push_back(field);
            return true;
        }
        if (c == '"') {
            problem_ = "line " + std::to_string(line_) + ": a quote inside a field that is not quoted";
            return false;
        }
        field.push_back(static_cast<char>(c));
        c = Get();
    }
}

std::string CsvRecord(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) line.push_back(',');
        const std::string& field = fields[i];
        // A zero byte is data like any other; a field that holds one is quoted
        // so that a reader sees at once that the field is not plain text.
        static constexpr std::string_view kQuoted(",\"\r\n\0", 5);
        if (field.find_first_of(kQuoted) == std::string::npos) {
            line += field;
            continue;
        }
        line.push_back('"');
        for (char c : field) {
            // A quote inside the field is doubled, as Next expects: a"b is written as "a""b".
            if (c == '"') line.push_back('"');
            line.push_back(c);
        }
        line.push_back('"');
    }
    line.push_back('\n');
    return line;
}

}  // namespace pwk::tool
