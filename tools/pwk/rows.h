// The rows an import reads: CSV (a header row, then records) or JSON (an
// array of objects, or one object after another, as export writes them),
// given to the import in one form: the column names first, then each row's
// values as text in the columns' order.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "csv.h"

namespace pwk::tool {

class RowReader {
public:
    virtual ~RowReader() = default;
    // The column names; false when the input has none (Problem() says why
    // when the input is malformed, else it is empty).
    virtual bool Header(std::vector<std::string>* names) = 0;
    // The next row's values; false at the end of the input or when it cannot
    // be read on (then Problem() says why). A row that was read but cannot
    // be taken (RowProblem() says why) comes with its values as far as known.
    virtual bool Next(std::vector<std::string>* values) = 0;
    // Why the row last returned cannot be taken; empty when it can.
    virtual const std::string& RowProblem() const = 0;
    // The line on which the last row returned began (1-based).
    virtual long Line() const = 0;
    virtual const std::string& Problem() const = 0;
    // Bytes read so far, for progress.
    virtual long long Consumed() const = 0;
};

std::unique_ptr<RowReader> CsvRows(FILE* input);
std::unique_ptr<RowReader> JsonRows(FILE* input);

}  // namespace pwk::tool
