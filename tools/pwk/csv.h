// Comma-separated values as RFC 4180 has them: fields separated by commas,
// records by line ends (CRLF or LF), a field in double quotes may hold commas,
// line ends, zero bytes and quotes (doubled). The reader tells the line on which each
// record begins, so that a bad record can be named.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace pwk::tool {

class CsvReader {
public:
    explicit CsvReader(FILE* input) : input_(input) {}

    // The next record; false at the end of the input or on a malformed record
    // (then Problem() says why and the rest of the input is not read). A UTF-8
    // byte-order mark at the very start of the input is skipped.
    bool Next(std::vector<std::string>* fields);
    // The line on which the last record returned began (1-based).
    long Line() const { return recordLine_; }
    const std::string& Problem() const { return problem_; }
    // Bytes read so far, for progress.
    long long Consumed() const { return consumed_; }

private:
    int Get();
    void Unget(int c);
    void SkipByteOrderMark();

    FILE* input_;
    long line_ = 1;
    long recordLine_ = 0;
    long long consumed_ = 0;
    std::string problem_;
    // Bytes given back, the last to be read again first.
    std::string pending_;
    bool started_ = false;
};

// One record, fields quoted where they must be, ended by LF. The bytes of a
// field are written as they are, a zero byte too (inside quotes); the reader
// gives them back unchanged.
std::string CsvRecord(const std::vector<std::string>& fields);

}  // namespace pwk::tool
