// pwk import: the rows of CSV files added to tables, inside transactions.
//
// A plain import of one file appends its records without key entries and
// builds each key by one sort at the end; it commits in transactions of
// kRowsPerCommit rows or kBytesPerCommit bytes of CSV, whichever comes first:
// a joined file keeps every page it changed in memory until its commit, so
// the bound keeps the memory of a big import bounded, and a crash loses at
// most the transaction under way. An atomic import of several files is one
// transaction: every row of every file is stored, or nothing is. The file is
// held exclusively unless --shared: no other process pays for or sees the
// import's locking meanwhile.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "arguments.h"
#include "blocks/control_blocks.h"
#include "commands.h"
#include "csv.h"
#include "key_state.h"
#include "output_file.h"
#include "rows.h"
#include "table_access.h"
#include "tables/entry_layout.h"
#include "tables/memos.h"
#include "terminal.h"
#include "text_encoding.h"

namespace pwk::tool {
namespace {

// The longest BLOB the driver stores: as many chunks as their numbers count.
constexpr uint64_t kLongestBlob = static_cast<uint64_t>(kMaxChunks) * kChunkContentLength;

constexpr long kRowsPerCommit = 20000;
constexpr long long kBytesPerCommit = 8LL << 20;

constexpr const char* kImportHelp =
    "Adds the records of a CSV (or JSON) file to a table. The first row names the columns: fields (array\n"
    "elements as NAME[1], NAME[2], ...), memos and BLOBs (as base64), in any order and any letter\n"
    "case; fields not named are left empty. Quoting follows RFC 4180 (fields in double quotes may\n"
    "hold commas, quotes written twice and line ends); lines may end with CRLF or LF. A UTF-8\n"
    "byte-order mark at the start of the file is skipped. A data file named - is standard input.\n"
    "\n"
    "With --format json the data is JSON as export writes it: an array of objects, or one object\n"
    "after another (one a line); the names of the first object are the columns (in any letter case),\n"
    "a later object may leave some out (they stay empty) but not name others. Numbers are numbers or\n"
    "text, strings hold any bytes (\\u0000 a zero byte), memos are strings, BLOBs base64 strings,\n"
    "null is empty. An object that is not valid JSON, or holds a boolean, an array or an object as a\n"
    "value, is a refused row.\n"
    "\n"
    "The CSV file is UTF-8: strings and memos are converted to the program's character set (code page\n"
    "1252), and a value holding a character that code page 1252 lacks, or for a table that stores its\n"
    "strings in the OEM character set one that the OEM set lacks, is refused with its line and field\n"
    "rather than stored as another character. With --encoding cp1252 the bytes are taken as they are.\n"
    "\n"
    "A row that does not fit (a wrong number of values, a value that is not of its field's type or is\n"
    "too long, a duplicate in a unique key) is refused, with its line and the reason. By default the\n"
    "import stops at the first refused row and stores nothing of the transaction that holds it;\n"
    "--max-errors N lets N rows be refused (printed, not stored) before it stops, and --rejects FILE\n"
    "stores every other row and writes the refused ones to FILE (a CSV file: LINE, REASON, then the\n"
    "row's columns; written in full or not at all), up to --max-errors when that is given too. The\n"
    "first 20 refused rows are printed, then how many more there were.\n"
    "\n"
    "The records are added without their key entries and each key is then built by one sort, which is\n"
    "faster than adding each entry as its row comes; a duplicate in a unique key is found by that\n"
    "build. Rows are committed in transactions of 20000 rows or 8 MiB of CSV, whichever comes first,\n"
    "which bounds the memory an import needs. If the import stops (a refused row, a driver error such\n"
    "as a full disk, SIGINT or SIGTERM) the rows of the transactions committed before stay stored and\n"
    "the unfinished transaction leaves nothing; the message says why and 'stored rows 1 to N of\n"
    "DATA.csv; run again with --skip N', and the exit status is 1. --skip N reads the first N rows\n"
    "(blank lines not counted) without storing them. A second SIGINT ends the import at once; what\n"
    "was committed stays, its keys perhaps pending for pwk build. On a terminal a progress bar shows\n"
    "how far the import is.\n"
    "\n"
    "The file is opened exclusively: while another process has it open the import is refused, and\n"
    "with --shared it imports beside other processes, slower: every change takes the file's locks,\n"
    "and each row adds its key entries as it comes, so that the others read through complete keys.\n"
    "\n"
    "With --atomic, each argument names a table and a CSV file as FILE\\!TABLE=DATA.csv (split at\n"
    "the first '=' after the '\\!'), and all of them are imported as one transaction, also into\n"
    "tables of different files: either every row of every file is stored, or, when any row is\n"
    "refused or anything fails, nothing is stored in any table; the message names the file, line,\n"
    "row and field of the first refusal. After a crash the files hold all of the rows or none of\n"
    "them. The transaction keeps every changed page in memory until its commit, so an atomic\n"
    "import needs memory for all of its data.\n"
    "\n"
    "With --append the records are added without their key entries and the keys are not built: every\n"
    "key but the dynamic indexes is then pending from the first record added, and\n"
    "'pwk build FILE\\!TABLE' builds them by one sort each (until then a read through a pending key\n"
    "is refused). Without keys a duplicate in a unique key is not seen until the build.\n"
    "\n"
    "Exit codes: 0 every row stored, 1 some rows were refused, the import stopped or the driver\n"
    "failed, 2 bad usage or a file that cannot be opened.\n";

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class Progress {
public:
    // The input's size, found from where the reading is (past the header):
    // the reading goes on from there.
    explicit Progress(FILE* input) {
        const long here = ftell(input);
        if (!ErrorIsTerminal() || here < 0 || fseek(input, 0, SEEK_END) != 0) return;
        total_ = ftell(input);
        shown_ = fseek(input, here, SEEK_SET) == 0 && total_ > 0;
    }
    void Show(long long consumed, long rows) {
        if (!shown_) return;
        const int percent = static_cast<int>(consumed * 100 / total_);
        if (percent == last_) return;
        last_ = percent;
        const int filled = percent * 30 / 100;
        fprintf(stderr, "\r[%s%s] %3d%%  %ld rows", std::string(filled, '#').c_str(),
                std::string(30 - filled, ' ').c_str(), percent, rows);
        fflush(stderr);
    }
    void Finish() {
        if (shown_ && last_ >= 0) fputc('\n', stderr);
        last_ = -1;
    }

private:
    long long total_ = 0;
    int last_ = -1;
    bool shown_ = false;
};

// The name standard input goes by, as a data file and in messages.
constexpr const char* kStandardInput = "-";
constexpr const char* kStandardInputName = "standard input";

// One data file (CSV, or JSON with `json`) and the table its rows go to.
class CsvImport {
public:
    // append: the records are added without their key entries (operation 4).
    // mode: the table's open mode. A data file named "-" is standard input.
    CsvImport(std::string tableName, const std::string& dataName, bool append, intptr_t mode, bool json)
        : tableName_(std::move(tableName)),
          fromInput_(dataName == kStandardInput),
          dataName_(fromInput_ ? std::string(kStandardInputName) : dataName),
          append_(append),
          mode_(mode),
          json_(json) {}
    ~CsvImport() {
        if (input_ != nullptr && !fromInput_) fclose(input_);
    }
    CsvImport(const CsvImport&) = delete;
    CsvImport& operator=(const CsvImport&) = delete;

    // The CSV file opened for reading; false after reporting why not.
    bool OpenData(const Session& session);
    // The table opened and the header row matched to its columns. Returns an
    // exit code: 0, or 2 after reporting.
    int OpenTable(Session& session);

    enum class Outcome {
        Stored,     // the row is added
        Refused,    // the row does not fit; Problem() says why, nothing of it is stored
        Malformed,  // the CSV cannot be read on from here; Problem() says why
        Failed,     // the driver failed; Problem() says how
        End,
    };
    // Reads the next row and adds it to the table.
    Outcome Next();

    const std::string& Problem() const { return problem_; }
    // Where the last row began and its number among the rows (1-based, blank
    // lines not counted).
    long Line() const { return reader_->Line(); }
    long Row() const { return row_; }
    long long Consumed() const { return reader_->Consumed(); }
    FILE* Input() const { return input_; }
    hv::File& File() { return table_.File(); }
    Table& OpenedTable() { return table_; }
    const std::string& TableName() const { return tableName_; }
    const std::string& DataName() const { return dataName_; }

    // Rows up to this one (1-based) are read but not stored.
    void SetSkip(long rows) { skip_ = rows; }
    // The values of the last row read.
    const std::vector<std::string>& Values() const { return values_; }

    // A row that a key's build found a duplicate: its row and line, why, and
    // its values as they are stored.
    struct Duplicate {
        long row;
        long line;
        std::string reason;
        std::vector<std::string> values;
    };
    // Asked of each duplicate in row order: true refuses it (its record is
    // deleted and the build goes on), false stops the import at that row.
    using DuplicateRule = std::function<bool(const Duplicate&)>;

    // After an append: builds every key kept up to date that is pending, by
    // one sort each. A unique key's build keeps the first record of each
    // value, so a row whose value a stored record or an earlier row holds is
    // left without an entry: a duplicate, as an add would have refused it.
    // When the rule stops at a duplicate, *stopAt is set to its row, and
    // `keepThrough(row)` gives the last row to keep (the end of the
    // transaction before it): the records of every row after it are deleted,
    // and the build goes on. False, with Problem() saying why, when a build
    // fails otherwise; the rows then stay stored and the key pending.
    bool BuildKeys(const DuplicateRule& rule, const std::function<long(long)>& keepThrough);
    // Forgets the rows after `row` (their transaction was rolled back).
    void ForgetAfter(long row);
    // The line of the first row whose record a build's stop deleted; 0: none.
    long DeletedFromLine() const { return deletedFromLine_; }
    // The header row's names as the file has them.
    const std::vector<std::string>& Header() const { return header_; }

private:
    bool Fill(const std::vector<std::string>& values);
    std::string DuplicateProblem();
    // The fields of a key, as "A+B".
    std::string KeyFields(const KeyLayout& key) const;
    // Goes through the rows of this import left without an entry in the
    // unique key, as BuildKeys says; *found counts those refused or stopped at.
    bool RefuseDuplicates(int key, const DuplicateRule& rule, const std::function<long(long)>& keepThrough,
                          long* found);
    // Deletes the records of the rows after `row`; false with Problem().
    bool DeleteAfter(long row);
    // The values of the record in the buffer, as the columns of the CSV.
    std::vector<std::string> StoredValues();

    std::string tableName_;
    bool fromInput_;
    std::string dataName_;
    bool append_;
    intptr_t mode_;
    bool json_;
    FILE* input_ = nullptr;
    std::unique_ptr<RowReader> reader_;
    Table table_;
    std::vector<Column> columns_;
    std::vector<int> unnamedMemos_;  // memos (not BLOBs) that no column names
    std::vector<std::string> values_;
    std::string problem_;
    long row_ = 0;
    long skip_ = 0;
    long deletedFromLine_ = 0;
    std::vector<std::string> header_;
    // Every row appended, in the order added (record numbers grow).
    struct Appended {
        uint32_t record;
        long line;
        long row;
    };
    std::vector<Appended> appended_;
};

bool CsvImport::OpenData(const Session& session) {
    if (fromInput_) {
        input_ = stdin;
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);  // every byte as it is, CR too
#endif
    } else {
        input_ = fopen(dataName_.c_str(), "rb");
    }
    if (input_ == nullptr) {
        session.Report(dataName_, "cannot be read");
        return false;
    }
    reader_ = json_ ? JsonRows(input_) : CsvRows(input_);
    return true;
}

int CsvImport::OpenTable(Session& session) {
    if (mode_ == kWriteExclusive) {
        // Asked first on its own, so that a user kept out by another process
        // learns of --shared.
        std::unique_ptr<UndeclaredTable> probe;
        if (OpenUndeclared(session, tableName_, mode_, &probe).error == ERR_TABLE_LOCKED) {
            session.Report(tableName_, "cannot open: " + SharingConflict(mode_) +
                                           ", or with --shared to import while others use it");
            return kExitUsage;
        }
        if (probe != nullptr) probe->file.Call(OP_CLOSE);
    }
    if (int exit = table_.Open(session, tableName_, mode_)) return exit;
    std::vector<std::string>& header = header_;
    if (!reader_->Header(&header)) {
        session.Report(dataName_, !reader_->Problem().empty() ? reader_->Problem()
                                  : json_                     ? "holds no object"
                                                              : "has no header row");
        return kExitUsage;
    }
    std::map<std::string, Column> byName;
    for (const Column& column : table_.Columns()) byName.emplace(Upper(column.name), column);
    std::map<std::string, bool> seen;
    for (const std::string& heading : header) {
        auto found = byName.find(Upper(heading));
        if (found == byName.end()) {
            session.Report(dataName_, "line 1: the table has no field or memo named '" + heading + "'");
            return kExitUsage;
        }
        if (seen[found->first]) {
            session.Report(dataName_, "line 1: column '" + heading + "' is named twice");
            return kExitUsage;
        }
        seen[found->first] = true;
        columns_.push_back(found->second);
    }
    // Clearing the buffer fills a raw memo with zero bytes, which would be
    // stored as its content: a memo the data does not name is empty, as an
    // empty value makes it.
    for (const Column& column : table_.Columns()) {
        if (column.field < 0 && !seen[Upper(column.name)] && !table_.Layout().memos[column.memo].IsBlob())
            unnamedMemos_.push_back(column.memo);
    }
    return 0;
}

CsvImport::Outcome CsvImport::Next() {
    for (;;) {
        if (!reader_->Next(&values_)) {
            problem_ = reader_->Problem();
            return problem_.empty() ? Outcome::End : Outcome::Malformed;
        }
        if (++row_ <= skip_) continue;
        if (!reader_->RowProblem().empty()) {
            problem_ = reader_->RowProblem();
            return Outcome::Refused;
        }
        if (values_.size() != columns_.size()) {
            problem_ = std::to_string(values_.size()) + " values for " + std::to_string(columns_.size()) +
                       " columns";
            return Outcome::Refused;
        }
        const hv::Result cleared = File().Call(OP_CLEAR_BUFFER, {0});
        if (cleared.error != 0) {
            problem_ = DescribeError(cleared);
            return Outcome::Failed;
        }
        if (!Fill(values_)) return Outcome::Refused;
        const hv::Result added = File().Call(append_ ? OP_ADD_WITHOUT_KEYS : OP_ADD_RECORD);
        if (added.error == ERR_DUPLICATE_KEY) {
            problem_ = DuplicateProblem();
            return Outcome::Refused;
        }
        if (added.error != 0) {
            problem_ = DescribeError(added);
            return Outcome::Failed;
        }
        if (append_)
            appended_.push_back({static_cast<uint32_t>(File().Call(OP_CURRENT_NUMBER).value), Line(), row_});
        return Outcome::Stored;
    }
}

// The record buffer from the values; false with the problem when one does not fit.
bool CsvImport::Fill(const std::vector<std::string>& values) {
    const TableLayout& layout = table_.Layout();
    for (int memo : unnamedMemos_) table_.SetMemo(memo, {});
    for (size_t i = 0; i < columns_.size(); ++i) {
        const Column& column = columns_[i];
        std::string content = values[i];
        if (IsTextColumn(layout, column) && !TextFromOutside(layout, column, values[i], &content, &problem_))
            return false;
        if (column.field >= 0) {
            if (!SetFieldText(layout.fields[column.field], column.element, content, table_.Record(),
                              &problem_))
                return false;
            continue;
        }
        const MemoLayout& memo = layout.memos[column.memo];
        if (memo.IsBlob() && !Base64Decode(values[i], &content)) {
            problem_ = column.name + ": not base64";
            return false;
        }
        if (memo.IsBlob() && content.size() > kLongestBlob) {
            problem_ = column.name + ": a BLOB of " + std::to_string(content.size()) +
                       " bytes, above the limit of " + std::to_string(kLongestBlob) + " bytes (16 MiB)";
            return false;
        }
        if (!table_.SetMemo(column.memo, content)) {
            problem_ =
                column.name + (memo.IsBlob() ? std::string(": the driver refused the BLOB")
                                             : ": longer than " + std::to_string(memo.size) + " bytes");
            return false;
        }
    }
    return true;
}

// Which unique key already holds the row's value, with its fields: the
// driver's duplicate test of each unique key, on the record buffer still
// holding the refused row.
std::string CsvImport::DuplicateProblem() {
    const TableLayout& layout = table_.Layout();
    for (size_t k = 0; k < layout.keys.size(); ++k) {
        const KeyLayout& key = layout.keys[k];
        if ((key.flags & KEY_DUPLICATES) != 0) continue;
        if (File().CallKey(OP_TEST_DUPLICATE_KEY, static_cast<int>(k)).value != 1) continue;
        return KeyFields(key) + ": the unique key " + key.name + " already holds this value";
    }
    return "a unique key already holds this value";
}

std::string CsvImport::KeyFields(const KeyLayout& key) const {
    std::string fields;
    for (const KeyComponentLayout& component : key.components)
        fields += (fields.empty() ? "" : "+") + table_.Layout().fields[component.field].name;
    return fields;
}

bool CsvImport::BuildKeys(const DuplicateRule& rule, const std::function<long(long)>& keepThrough) {
    // All at once first (one pass over the records); key by key when a
    // unique key has duplicates, to find them.
    if (File().Call(OP_BUILD_ALL_KEYS).error == 0) return true;
    const TableLayout& layout = table_.Layout();
    for (size_t k = 0; k < layout.keys.size(); ++k) {
        const KeyLayout& key = layout.keys[k];
        if ((key.flags & (KEY_INDEX | KEY_DYNAMIC_INDEX)) != 0 || key.components.empty()) continue;
        for (;;) {
            const hv::Result built = File().CallKey(OP_BUILD_ONE_KEY, static_cast<int>(k));
            if (built.error == 0) break;
            problem_ = "key " + key.name + ": the build failed: " + DescribeError(built);
            if (built.error != ERR_DUPLICATE_KEY) return false;
            // The rows left without an entry are those whose value another
            // record's entry holds. Found among the rows of this import, they
            // are refused and the build goes on; when none is, records that
            // were there before hold equal values, and the key stays pending.
            long found = 0;
            // The deletions as one transaction: one commit, not one each.
            hv::Transaction transaction;
            const hv::Result joined = transaction.Join(File());
            if (joined.error != 0) {
                problem_ += "; cannot begin a transaction: " + DescribeError(joined);
                return false;
            }
            if (!RefuseDuplicates(static_cast<int>(k), rule, keepThrough, &found)) return false;
            const hv::Result committed = transaction.Commit();
            if (committed.error != 0) {
                problem_ += "; the removal of the refused rows failed: " + DescribeError(committed);
                return false;
            }
            if (found == 0) {
                problem_ += "; records stored before the import hold equal values";
                return false;
            }
        }
    }
    return true;
}

bool CsvImport::RefuseDuplicates(int key, const DuplicateRule& rule,
                                 const std::function<long(long)>& keepThrough, long* found) {
    hv::File& file = File();
    const KeyLayout& layout = table_.Layout().keys[key];
    size_t kept = 0;  // appended_ keeps the rows still stored
    for (size_t i = 0; i < appended_.size(); ++i) {
        const Appended row = appended_[i];
        // The record is a duplicate when the entry of its value is another
        // record's; a value without an entry is one the key leaves out (a
        // null it excludes).
        hv::Result result = file.Call(OP_READ_BY_NUMBER, {static_cast<intptr_t>(row.record)});
        if (result.error == 0) result = file.CallKey(OP_READ_BY_KEY, key);
        if (result.error == ERR_NO_RECORD || result.error == ERR_RECORD_NOT_FOUND ||
            (result.error == 0 && static_cast<uint32_t>(file.Call(OP_CURRENT_NUMBER).value) == row.record)) {
            appended_[kept++] = row;
            continue;
        }
        if (result.error == 0) result = file.Call(OP_READ_BY_NUMBER, {static_cast<intptr_t>(row.record)});
        if (result.error != 0) {
            problem_ += "; the record of line " + std::to_string(row.line) + ": " + DescribeError(result);
            std::copy(appended_.begin() + static_cast<long>(i), appended_.end(),
                      appended_.begin() + static_cast<long>(kept));
            appended_.resize(kept + appended_.size() - i);
            return false;
        }
        ++*found;
        const Duplicate duplicate{
            row.row, row.line,
            KeyFields(layout) + ": the unique key " + layout.name + " already holds this value",
            StoredValues()};
        if (!rule(duplicate)) {
            // The rows from here on stay in appended_ for DeleteAfter.
            std::copy(appended_.begin() + static_cast<long>(i), appended_.end(),
                      appended_.begin() + static_cast<long>(kept));
            appended_.resize(kept + appended_.size() - i);
            return DeleteAfter(keepThrough(row.row));
        }
        result = file.Call(OP_DELETE_RECORD);
        if (result.error != 0) {
            problem_ += "; the record of line " + std::to_string(row.line) + ": " + DescribeError(result);
            appended_[kept++] = row;
            std::copy(appended_.begin() + static_cast<long>(i) + 1, appended_.end(),
                      appended_.begin() + static_cast<long>(kept));
            appended_.resize(kept + appended_.size() - i - 1);
            return false;
        }
    }
    appended_.resize(kept);
    return true;
}

bool CsvImport::DeleteAfter(long row) {
    while (!appended_.empty() && appended_.back().row > row) {
        const Appended last = appended_.back();
        hv::Result result = File().Call(OP_READ_BY_NUMBER, {static_cast<intptr_t>(last.record)});
        if (result.error == 0) result = File().Call(OP_DELETE_RECORD);
        if (result.error != 0) {
            problem_ = "the record of line " + std::to_string(last.line) +
                       " cannot be removed: " + DescribeError(result);
            return false;
        }
        deletedFromLine_ = last.line;
        appended_.pop_back();
    }
    return true;
}

void CsvImport::ForgetAfter(long row) {
    while (!appended_.empty() && appended_.back().row > row) appended_.pop_back();
}

std::vector<std::string> CsvImport::StoredValues() {
    std::vector<std::string> values;
    const TableLayout& layout = table_.Layout();
    for (const Column& column : columns_) {
        if (column.field >= 0) {
            values.push_back(FieldText(layout.fields[column.field], column.element, table_.Record()));
        } else {
            const std::string content = table_.MemoText(column.memo);
            values.push_back(layout.memos[column.memo].IsBlob() ? Base64Encode(content) : content);
        }
    }
    return values;
}

// ------------------------------------------------------------------ plain

// The line that tells, after records were appended without their key
// entries, that the table's keys are pending and how to build them.
void SayKeysPending(const std::string& tableName) {
    fprintf(stderr, "pwk import: %s: the keys are pending; run pwk build %s\n", tableName.c_str(),
            tableName.c_str());
}

constexpr long kUnlimited = -1;
// Refused rows printed one by one; the others are counted.
constexpr long kRefusalsShown = 20;

struct PlainOptions {
    bool keepPending = false;  // --append: the keys are left pending
    intptr_t mode = kWriteExclusive;
    long skip = 0;
    long maxErrors = 0;   // refused rows allowed before the import stops; kUnlimited
    std::string rejects;  // the file of refused rows, or empty
    bool json = false;    // --format json
};

// One CSV file into one table, committed in transactions. In a file held
// alone the rows are appended without their key entries and each key is
// built by one sort at the end (measured faster than adding each entry as its
// row comes, and by more the bigger the import), unless the keys are to stay
// pending.
//
// What is stored is always rows 1 to stored_ through of the file (the rows
// skipped, refused and stored up to the end of the last transaction kept), so
// that a run that stops can be continued with --skip.
class PlainImport {
public:
    PlainImport(const std::string& tableName, const std::string& dataName, PlainOptions options)
        : tableName_(tableName),
          dataName_(dataName == kStandardInput ? std::string(kStandardInputName) : dataName),
          options_(std::move(options)),
          appends_(options_.keepPending || options_.mode == kWriteExclusive),
          import_(tableName, dataName, appends_, options_.mode, options_.json),
          keptThrough_(options_.skip) {}
    int Run();

private:
    struct Refusal {
        long row;
        long line;
        std::string reason;
        std::vector<std::string> values;
    };
    // Counts a refused row and prints it (the first few); false when it is
    // one more than the import allows.
    bool Refuse(Refusal refusal);
    void Print(const Refusal& refusal, const char* what);
    // The transaction under way ends: committed, or rolled back and its rows forgotten.
    hv::Result Commit();
    void RollBack();
    // The last row of the transaction before the one that holds `row`.
    long KeptBefore(long row) const;
    // Ends the import: the keys built, the rejects file written, the
    // message of what is stored. `stoppedAt` is the refused row the import
    // stops at (0: none), `interrupted` says a signal ended it.
    int Finish(const std::string& failure, bool interrupted);
    // Refusals beyond the rows kept do not count: a rerun meets those rows again.
    long RefusedKept() const;
    bool WriteRejects();

    const std::string tableName_, dataName_;
    PlainOptions options_;
    // Records added without their key entries, the keys built at the end.
    // Not beside other processes (--shared): they would read through keys
    // that are pending until the end, so each row then adds its entries.
    const bool appends_;
    Session session_{"import"};
    CsvImport import_;
    Progress* progress_ = nullptr;
    std::unique_ptr<hv::Transaction> transaction_;
    std::vector<long> commits_;  // the last row of each transaction committed
    long keptThrough_;           // the last row of the file whose fate is settled and stored
    long pending_ = 0;           // rows added in the transaction under way
    long pendingFrom_ = 0;       // the line where the transaction under way began its rows
    long long pendingBytes_ = 0;
    OutputFile rejectsFile_;  // made at the start, written and put in place at the end
    long stored_ = 0;         // rows committed by this run
    std::vector<Refusal> refusals_;
    long refusedCount_ = 0;
    long printed_ = 0;
    Refusal stop_{0, 0, {}, {}};  // the refused row the import stopped at
    bool stopped_ = false;
};

bool PlainImport::Refuse(Refusal refusal) {
    if (options_.maxErrors != kUnlimited && refusedCount_ >= options_.maxErrors) {
        stop_ = std::move(refusal);
        stopped_ = true;
        return false;
    }
    ++refusedCount_;
    if (printed_++ < kRefusalsShown) Print(refusal, "the row is not stored");
    refusals_.push_back(std::move(refusal));
    return true;
}

void PlainImport::Print(const Refusal& refusal, const char* what) {
    if (progress_ != nullptr) progress_->Finish();
    fprintf(stderr, "pwk import: %s: line %ld: %s; %s\n", dataName_.c_str(), refusal.line,
            refusal.reason.c_str(), what);
}

hv::Result PlainImport::Commit() {
    const hv::Result committed = transaction_->Commit();
    transaction_.reset();
    if (committed.error != 0) {
        RollBack();
        return committed;
    }
    stored_ += pending_;
    keptThrough_ = import_.Row();
    commits_.push_back(keptThrough_);
    pending_ = 0;
    pendingFrom_ = 0;
    pendingBytes_ = import_.Consumed();
    return committed;
}

void PlainImport::RollBack() {
    transaction_.reset();
    import_.ForgetAfter(keptThrough_);
    pending_ = 0;
}

long PlainImport::KeptBefore(long row) const {
    long kept = options_.skip;
    for (long end : commits_) {
        if (end < row) kept = end;
    }
    return kept;
}

long PlainImport::RefusedKept() const {
    long count = 0;
    for (const Refusal& refusal : refusals_) count += refusal.row <= keptThrough_ ? 1 : 0;
    return count;
}

bool PlainImport::WriteRejects() {
    if (options_.rejects.empty()) return true;
    OutputFile& out = rejectsFile_;
    std::string problem;
    std::vector<std::string> header = {"LINE", "REASON"};
    for (const std::string& name : import_.Header()) header.push_back(name);
    std::string text = CsvRecord(header);
    for (const Refusal& refusal : refusals_) {
        if (refusal.row > keptThrough_) continue;
        std::vector<std::string> fields = {std::to_string(refusal.line), refusal.reason};
        fields.insert(fields.end(), refusal.values.begin(), refusal.values.end());
        text += CsvRecord(fields);
    }
    if (fwrite(text.data(), 1, text.size(), out.Stream()) != text.size() || !out.Commit(&problem)) {
        session_.Report(options_.rejects, "cannot be written: " + problem);
        return false;
    }
    return true;
}

int PlainImport::Finish(const std::string& failure, bool interrupted) {
    if (transaction_ != nullptr) RollBack();
    if (progress_ != nullptr) progress_->Finish();
    if (!failure.empty()) session_.Report(tableName_, failure);
    bool built = true;
    if (appends_ && !options_.keepPending && stored_ != 0) {
        const auto rule = [&](const CsvImport::Duplicate& duplicate) {
            return Refuse({duplicate.row, duplicate.line, duplicate.reason, duplicate.values});
        };
        const auto keepThrough = [&](long row) {
            keptThrough_ = KeptBefore(row);
            return keptThrough_;
        };
        built = import_.BuildKeys(rule, keepThrough);
        if (!built) session_.Report(tableName_, import_.Problem());
    }
    // The first line not stored: of the rows a build's stop removed, else of
    // the transaction that was not committed.
    const long failedFrom = import_.DeletedFromLine() != 0 ? import_.DeletedFromLine()
                            : pendingFrom_ != 0            ? pendingFrom_
                                                           : import_.Line();
    // What the stored rows are, counted from the rows kept.
    const long refused = RefusedKept();
    const long storedRows = keptThrough_ - options_.skip - refused;
    if (stopped_) {
        Print(stop_,
              "the import stops at the first refused row (--max-errors N or --rejects FILE store the "
              "other rows)");
    }
    if (printed_ > kRefusalsShown)
        fprintf(stderr, "pwk import: %ld more refused rows are not shown\n", printed_ - kRefusalsShown);
    const bool rejectsWritten = WriteRejects();
    if (failure.empty() && !interrupted && !stopped_) {
        fprintf(stderr, "pwk import: %ld rows stored, %ld refused\n", storedRows, refused);
    } else {
        fprintf(stderr, "pwk import: %ld rows stored, %ld refused; nothing from line %ld on is stored\n",
                storedRows, refused, failedFrom);
    }
    const bool complete = failure.empty() && !interrupted && !stopped_;
    if (!complete && keptThrough_ == 0) {
        fprintf(stderr, "pwk import: %snothing of %s is stored\n", interrupted ? "interrupted: " : "",
                dataName_.c_str());
    } else if (!complete) {
        fprintf(stderr, "pwk import: %sstored rows 1 to %ld of %s; run again with --skip %ld\n",
                interrupted ? "interrupted: " : "", keptThrough_, dataName_.c_str(), keptThrough_);
    }
    if (!built || (options_.keepPending && stored_ != 0)) SayKeysPending(tableName_);
    return complete && refused == 0 && built && rejectsWritten ? kExitSuccess : kExitProblem;
}

int PlainImport::Run() {
    if (!import_.OpenData(session_)) return kExitUsage;
    if (!session_.Load()) return kExitUsage;
    if (int exit = import_.OpenTable(session_)) return exit;
    if (!options_.rejects.empty() && SameFile(options_.rejects, import_.OpenedTable().FileName())) {
        session_.Report(options_.rejects, "is the table's own file; name another file for the refused rows");
        return kExitUsage;
    }
    // Made before any row is stored: rows refused into a file that cannot be
    // written would be lost, all but the few printed.
    std::string problem;
    if (!options_.rejects.empty() && !rejectsFile_.Create(options_.rejects, &problem)) {
        session_.Report(options_.rejects, "cannot be written: " + problem + "; nothing is stored");
        return kExitUsage;
    }
    import_.SetSkip(options_.skip);
    InstallInterruptHandler();

    Progress progress(import_.Input());
    progress_ = &progress;
    pendingBytes_ = import_.Consumed();
    for (;;) {
        if (Interrupted()) return Finish("", true);
        if (transaction_ == nullptr) {
            transaction_ = std::make_unique<hv::Transaction>();
            const hv::Result joined = transaction_->Join(import_.File());
            if (joined.error != 0)
                return Finish("cannot begin a transaction: " + DescribeError(joined), false);
        }
        const CsvImport::Outcome outcome = import_.Next();
        if (outcome == CsvImport::Outcome::End) break;
        if (outcome == CsvImport::Outcome::Malformed) {
            // Nothing after it can be read: the end of the input, refused.
            if (!Refuse({import_.Row() + 1,
                         import_.Line(),
                         import_.Problem() + "; nothing after it is read",
                         {}}))
                return Finish("", false);
            break;
        }
        if (pendingFrom_ == 0) pendingFrom_ = import_.Line();
        progress.Show(import_.Consumed(), stored_ + pending_);
        if (outcome == CsvImport::Outcome::Failed)
            return Finish("line " + std::to_string(import_.Line()) + ": " + import_.Problem(), false);
        if (outcome == CsvImport::Outcome::Refused) {
            if (!Refuse({import_.Row(), import_.Line(), import_.Problem(), import_.Values()}))
                return Finish("", false);
            continue;
        }
        ++pending_;
        if (pending_ >= kRowsPerCommit || import_.Consumed() - pendingBytes_ >= kBytesPerCommit) {
            const long line = import_.Line();
            const hv::Result committed = Commit();
            if (committed.error != 0)
                return Finish("the commit of the rows up to line " + std::to_string(line) +
                                  " failed: " + DescribeError(committed),
                              false);
        }
    }
    progress.Show(import_.Consumed(), stored_ + pending_);
    progress.Finish();
    // The rows read to the end are settled: stored, or refused.
    const hv::Result committed = Commit();
    if (committed.error != 0)
        return Finish("the commit of the last rows failed: " + DescribeError(committed), false);
    keptThrough_ = import_.Row() + (refusals_.empty() || refusals_.back().row <= import_.Row() ? 0 : 1);
    return Finish("", false);
}

// ------------------------------------------------------------------ atomic

int ImportAtomically(const std::vector<std::string>& pairs, bool append, intptr_t mode, bool json) {
    // The session holds the driver, so it outlives the tables.
    Session session("import");
    std::vector<std::unique_ptr<CsvImport>> imports;
    for (const std::string& pair : pairs) {
        const size_t separator = pair.find("\\!");
        const size_t equals = pair.find('=', separator == std::string::npos ? 0 : separator + 2);
        if (equals == std::string::npos || equals + 1 == pair.size())
            return UsageError(kImportCommand, ("'" + pair + "' is not FILE\\!TABLE=DATA.csv").c_str());
        const std::string data = pair.substr(equals + 1);
        for (const auto& earlier : imports) {
            if (data == kStandardInput && earlier->DataName() == kStandardInputName)
                return UsageError(kImportCommand, "standard input (-) can be read once only");
        }
        imports.push_back(std::make_unique<CsvImport>(pair.substr(0, equals), data, append, mode, json));
    }
    for (const auto& import : imports) {
        if (!import->OpenData(session)) return kExitUsage;
    }
    if (!session.Load()) return kExitUsage;
    for (const auto& import : imports) {
        if (int exit = import->OpenTable(session)) return exit;
    }

    // Declared after the tables, so that it ends (rolling back what it has not
    // committed) before they close.
    hv::Transaction transaction;
    const char* const kNothing = "; nothing is stored in any table";
    for (const auto& import : imports) {
        const hv::Result joined = transaction.Join(import->File());
        if (joined.error != 0) {
            session.Report(import->TableName(),
                           "cannot join the transaction: " + DescribeError(joined) + kNothing);
            return kExitProblem;
        }
    }
    long stored = 0;
    std::string counts;
    for (const auto& import : imports) {
        Progress progress(import->Input());
        long rows = 0;
        for (CsvImport::Outcome outcome; (outcome = import->Next()) != CsvImport::Outcome::End;) {
            progress.Show(import->Consumed(), stored + rows);
            if (outcome == CsvImport::Outcome::Stored) {
                ++rows;
                continue;
            }
            progress.Finish();
            transaction.Rollback();
            if (outcome == CsvImport::Outcome::Failed) {
                session.Report(import->TableName(), import->DataName() + ": line " +
                                                        std::to_string(import->Line()) + ": " +
                                                        import->Problem() + kNothing);
            } else if (outcome == CsvImport::Outcome::Malformed) {
                session.Report(import->DataName(), import->Problem() + kNothing);
            } else {
                session.Report(import->DataName(), "line " + std::to_string(import->Line()) + " (row " +
                                                       std::to_string(import->Row()) + "): " +
                                                       import->Problem() + "; the row is refused" + kNothing);
            }
            return kExitProblem;
        }
        progress.Finish();
        stored += rows;
        counts += (counts.empty() ? "" : ", ") + import->DataName() + " " + std::to_string(rows);
    }
    const hv::Result committed = transaction.Commit();
    if (committed.error != 0) {
        session.Report(imports.size() == 1 ? imports.front()->TableName() : std::string("the transaction"),
                       "the commit failed: " + DescribeError(committed) + kNothing);
        return kExitProblem;
    }
    fprintf(stderr, "pwk import: %ld rows stored as one transaction (%s)\n", stored, counts.c_str());
    if (append && stored != 0) {
        for (const auto& import : imports) SayKeysPending(import->TableName());
    }
    return kExitSuccess;
}

// A count given to an option: a whole number from 0; false when it is not.
bool ParseCount(const std::string& text, long* count) {
    if (text.empty() || text.size() > 12) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    *count = std::stol(text);
    return true;
}

int RunImport(const std::vector<std::string>& args) {
    const Arguments parsed = ParseArguments(args, {"encoding", "skip", "max-errors", "rejects", "format"},
                                            {"atomic", "append", "shared"});
    if (!parsed.problem.empty()) return UsageError(kImportCommand, parsed.problem.c_str());
    OutsideEncoding encoding;
    std::string problem;
    if (!ParseEncoding(parsed, &encoding, &problem)) return UsageError(kImportCommand, problem.c_str());
    SetOutsideEncoding(encoding);
    PlainOptions options;
    const std::string format = parsed.Value("format", "csv");
    if (format != "csv" && format != "json") return UsageError(kImportCommand, "the format is csv or json");
    options.json = format == "json";
    if (options.json && encoding == OutsideEncoding::kCp1252)
        return UsageError(kImportCommand, "JSON is UTF-8: --encoding cp1252 is for CSV");
    options.keepPending = parsed.Has("append");
    options.mode = parsed.Has("shared") ? kWriteShared : kWriteExclusive;
    if (parsed.Has("atomic")) {
        if (parsed.Has("skip") || parsed.Has("max-errors") || parsed.Has("rejects"))
            return UsageError(kImportCommand,
                              "--skip, --max-errors and --rejects are for a plain import: an atomic "
                              "import stores every row or none");
        if (parsed.positional.empty())
            return UsageError(kImportCommand, "name at least one FILE\\!TABLE=DATA.csv");
        return ImportAtomically(parsed.positional, options.keepPending, options.mode, options.json);
    }
    if (parsed.positional.size() != 2) return UsageError(kImportCommand, "name one table and one CSV file");
    if (parsed.Has("skip") && !ParseCount(parsed.Value("skip"), &options.skip))
        return UsageError(kImportCommand, "--skip takes a number of rows");
    options.rejects = parsed.Value("rejects");
    if (parsed.Has("rejects") && options.rejects.empty())
        return UsageError(kImportCommand, "--rejects takes a file name");
    // With a rejects file every refused row goes there, unless a limit is given.
    options.maxErrors = options.rejects.empty() ? 0 : kUnlimited;
    if (parsed.Has("max-errors") && !ParseCount(parsed.Value("max-errors"), &options.maxErrors))
        return UsageError(kImportCommand, "--max-errors takes a number of rows");
    if (!options.rejects.empty() && SameFile(options.rejects, parsed.positional[1]))
        return UsageError(kImportCommand, "--rejects names the data file");
    return PlainImport(parsed.positional[0], parsed.positional[1], options).Run();
}

}  // namespace

const Command kImportCommand = {
    "import",
    "import [--append] [--shared] [--format csv|json] [--encoding utf8|cp1252] [--skip N] [--max-errors N] "
    "[--rejects FILE] FILE\\!TABLE DATA.csv|- | "
    "[--shared] --atomic FILE\\!TABLE=DATA.csv...",
    "add the records of CSV files", kImportHelp, RunImport};

}  // namespace pwk::tool
