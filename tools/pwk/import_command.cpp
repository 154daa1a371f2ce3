// pwk import: the rows of CSV files added to tables, inside transactions.
//
// A plain import of one file commits in transactions of kRowsPerCommit rows or
// kBytesPerCommit bytes of CSV, whichever comes first: a joined file keeps
// every page it changed in memory until its commit, so the bound keeps the
// memory of a big import bounded, and a crash loses at most the transaction
// under way. An atomic import of several files is one transaction: every row
// of every file is stored, or nothing is.
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arguments.h"
#include "blocks/control_blocks.h"
#include "commands.h"
#include "csv.h"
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
    "Adds the records of a CSV file to a table. The first row names the columns: fields (array\n"
    "elements as NAME[1], NAME[2], ...), memos and BLOBs (as base64), in any order and any letter\n"
    "case; fields not named are left empty. Quoting follows RFC 4180 (fields in double quotes may\n"
    "hold commas, quotes written twice and line ends); lines may end with CRLF or LF. A UTF-8\n"
    "byte-order mark at the start of the file is skipped.\n"
    "\n"
    "The CSV file is UTF-8: strings and memos are converted to the program's character set (code page\n"
    "1252), and a value holding a character that code page 1252 lacks, or for a table that stores its\n"
    "strings in the OEM character set one that the OEM set lacks, is refused with its line and field\n"
    "rather than stored as another character. With --encoding cp1252 the bytes are taken as they are.\n"
    "\n"
    "A row that does not fit (a wrong number of values, a value that is not of its field's type or is\n"
    "too long, a duplicate in a unique key) is reported with its line number and nothing of it is\n"
    "stored; the other rows are. Rows are committed in transactions of 20000 rows or 8 MiB of CSV,\n"
    "whichever comes first, which bounds the memory an import needs: if the import stops (a driver\n"
    "error, a full disk, the process killed), the rows of the transactions committed before stay\n"
    "stored and the unfinished transaction leaves nothing; the message says how many rows were\n"
    "stored. On a terminal a progress bar shows how far the import is.\n"
    "\n"
    "With --atomic, each argument names a table and a CSV file as FILE\\!TABLE=DATA.csv (split at\n"
    "the first '=' after the '\\!'), and all of them are imported as one transaction, also into\n"
    "tables of different files: either every row of every file is stored, or, when any row is\n"
    "refused or anything fails, nothing is stored in any table; the message names the file, line,\n"
    "row and field of the first refusal. After a crash the files hold all of the rows or none of\n"
    "them. The transaction keeps every changed page in memory until its commit, so an atomic\n"
    "import needs memory for all of its data.\n"
    "\n"
    "With --append the records are added without their key entries, which is faster for a big\n"
    "load: every key but the dynamic indexes is then pending from the first record added, and\n"
    "'pwk build FILE\\!TABLE' builds them by one sort each (until then a read through a pending key\n"
    "is refused). Without keys a duplicate in a unique key is not seen until the build.\n"
    "\n"
    "Exit codes: 0 every row stored, 1 some rows were refused or the driver failed, 2 bad usage or a\n"
    "file that cannot be opened.\n";

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class Progress {
public:
    explicit Progress(FILE* input) {
        if (!ErrorIsTerminal() || fseek(input, 0, SEEK_END) != 0) return;
        total_ = ftell(input);
        rewind(input);
        shown_ = total_ > 0;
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

// One CSV file and the table its rows go to.
class CsvImport {
public:
    // append: the records are added without their key entries (operation 4).
    CsvImport(std::string tableName, std::string dataName, bool append)
        : tableName_(std::move(tableName)), dataName_(std::move(dataName)), append_(append) {}
    ~CsvImport() {
        if (input_ != nullptr) fclose(input_);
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
    const std::string& TableName() const { return tableName_; }
    const std::string& DataName() const { return dataName_; }

private:
    bool Fill(const std::vector<std::string>& values);
    std::string DuplicateProblem();

    std::string tableName_;
    std::string dataName_;
    bool append_;
    FILE* input_ = nullptr;
    std::unique_ptr<CsvReader> reader_;
    Table table_;
    std::vector<Column> columns_;
    std::vector<std::string> values_;
    std::string problem_;
    long row_ = 0;
};

bool CsvImport::OpenData(const Session& session) {
    input_ = fopen(dataName_.c_str(), "rb");
    if (input_ == nullptr) {
        session.Report(dataName_, "cannot be read");
        return false;
    }
    reader_ = std::make_unique<CsvReader>(input_);
    return true;
}

int CsvImport::OpenTable(Session& session) {
    if (int exit = table_.Open(session, tableName_, kWriteShared)) return exit;
    std::vector<std::string> header;
    if (!reader_->Next(&header)) {
        session.Report(dataName_, reader_->Problem().empty() ? "has no header row" : reader_->Problem());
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
    return 0;
}

CsvImport::Outcome CsvImport::Next() {
    for (;;) {
        if (!reader_->Next(&values_)) {
            problem_ = reader_->Problem();
            return problem_.empty() ? Outcome::End : Outcome::Malformed;
        }
        if (values_.size() == 1 && values_[0].empty()) continue;  // a blank line
        ++row_;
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
        return Outcome::Stored;
    }
}

// The record buffer from the values; false with the problem when one does not fit.
bool CsvImport::Fill(const std::vector<std::string>& values) {
    const TableLayout& layout = table_.Layout();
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
        std::string fields;
        for (const KeyComponentLayout& component : key.components)
            fields += (fields.empty() ? "" : "+") + layout.fields[component.field].name;
        return fields + ": the unique key " + key.name + " already holds this value";
    }
    return "a unique key already holds this value";
}

// ------------------------------------------------------------------ plain

// The line that tells, after records were appended without their key
// entries, that the table's keys are pending and how to build them.
void SayKeysPending(const std::string& tableName) {
    fprintf(stderr, "pwk import: %s: the keys are pending; run pwk build %s\n", tableName.c_str(),
            tableName.c_str());
}

int ImportInTransactions(const std::string& tableName, const std::string& dataName, bool append) {
    Session session("import");
    CsvImport import(tableName, dataName, append);
    if (!import.OpenData(session)) return kExitUsage;
    if (!session.Load()) return kExitUsage;
    if (int exit = import.OpenTable(session)) return exit;

    Progress progress(import.Input());
    long stored = 0;   // committed
    long pending = 0;  // added in the transaction under way
    long refused = 0;
    long pendingFrom = 0;  // the line where the transaction under way began its rows
    long long pendingBytes = import.Consumed();
    std::unique_ptr<hv::Transaction> transaction;
    // Ends with what was committed: the rows of the transaction under way are
    // dropped, and the message says where the stored rows end.
    auto fail = [&](const std::string& subject, const std::string& what) {
        transaction.reset();
        progress.Finish();
        session.Report(subject, what);
        fprintf(stderr, "pwk import: %ld rows stored, %ld refused; nothing from line %ld on is stored\n",
                stored, refused, pendingFrom != 0 ? pendingFrom : import.Line());
        if (append && stored != 0) SayKeysPending(tableName);
        return kExitProblem;
    };
    auto commit = [&]() {
        const hv::Result committed = transaction->Commit();
        transaction.reset();
        if (committed.error != 0) return committed;
        stored += pending;
        pending = 0;
        pendingFrom = 0;
        pendingBytes = import.Consumed();
        return committed;
    };
    for (;;) {
        if (transaction == nullptr) {
            transaction = std::make_unique<hv::Transaction>();
            const hv::Result joined = transaction->Join(import.File());
            if (joined.error != 0)
                return fail(tableName, "cannot begin a transaction: " + DescribeError(joined));
        }
        const CsvImport::Outcome outcome = import.Next();
        if (outcome == CsvImport::Outcome::End || outcome == CsvImport::Outcome::Malformed) break;
        if (pendingFrom == 0) pendingFrom = import.Line();
        progress.Show(import.Consumed(), stored + pending);
        if (outcome == CsvImport::Outcome::Failed)
            return fail(tableName, "line " + std::to_string(import.Line()) + ": " + import.Problem());
        if (outcome == CsvImport::Outcome::Refused) {
            progress.Finish();
            fprintf(stderr, "pwk import: %s: line %ld: %s; the row is not stored\n", dataName.c_str(),
                    import.Line(), import.Problem().c_str());
            ++refused;
            continue;
        }
        ++pending;
        if (pending >= kRowsPerCommit || import.Consumed() - pendingBytes >= kBytesPerCommit) {
            const long line = import.Line();
            const hv::Result committed = commit();
            if (committed.error != 0)
                return fail(tableName, "the commit of the rows up to line " + std::to_string(line) +
                                           " failed: " + DescribeError(committed));
        }
    }
    progress.Show(import.Consumed(), stored + pending);
    progress.Finish();
    const hv::Result committed = commit();
    if (committed.error != 0)
        return fail(tableName, "the commit of the last rows failed: " + DescribeError(committed));
    if (!import.Problem().empty()) {
        session.Report(dataName, import.Problem() + "; nothing after it is stored");
        ++refused;
    }
    fprintf(stderr, "pwk import: %ld rows stored, %ld refused\n", stored, refused);
    if (append && stored != 0) SayKeysPending(tableName);
    return refused == 0 ? kExitSuccess : kExitProblem;
}

// ------------------------------------------------------------------ atomic

int ImportAtomically(const std::vector<std::string>& pairs, bool append) {
    // The session holds the driver, so it outlives the tables.
    Session session("import");
    std::vector<std::unique_ptr<CsvImport>> imports;
    for (const std::string& pair : pairs) {
        const size_t separator = pair.find("\\!");
        const size_t equals = pair.find('=', separator == std::string::npos ? 0 : separator + 2);
        if (equals == std::string::npos || equals + 1 == pair.size())
            return UsageError(kImportCommand, ("'" + pair + "' is not FILE\\!TABLE=DATA.csv").c_str());
        imports.push_back(
            std::make_unique<CsvImport>(pair.substr(0, equals), pair.substr(equals + 1), append));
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

int RunImport(const std::vector<std::string>& args) {
    const Arguments parsed = ParseArguments(args, {"encoding"}, {"atomic", "append"});
    if (!parsed.problem.empty()) return UsageError(kImportCommand, parsed.problem.c_str());
    OutsideEncoding encoding;
    std::string problem;
    if (!ParseEncoding(parsed, &encoding, &problem)) return UsageError(kImportCommand, problem.c_str());
    SetOutsideEncoding(encoding);
    if (parsed.Has("atomic")) {
        if (parsed.positional.empty())
            return UsageError(kImportCommand, "name at least one FILE\\!TABLE=DATA.csv");
        return ImportAtomically(parsed.positional, parsed.Has("append"));
    }
    if (parsed.positional.size() != 2) return UsageError(kImportCommand, "name one table and one CSV file");
    return ImportInTransactions(parsed.positional[0], parsed.positional[1], parsed.Has("append"));
}

}  // namespace

const Command kImportCommand = {
    "import",
    "import [--append] [--encoding utf8|cp1252] FILE\\!TABLE DATA.csv | --atomic FILE\\!TABLE=DATA.csv...",
    "add the records of CSV files", kImportHelp, RunImport};

}  // namespace pwk::tool
