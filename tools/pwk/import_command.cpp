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
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arguments.h"
#include "blocks/control_blocks.h"
#include "commands.h"
#include "csv.h"
#include "key_state.h"
#include "table_access.h"
#include "terminal.h"

namespace pwk::tool {
namespace {

constexpr long kRowsPerCommit = 20000;
constexpr long long kBytesPerCommit = 8LL << 20;

constexpr const char* kImportHelp =
    "Adds the records of a CSV file to a table. The first row names the columns: fields (array\n"
    "elements as NAME[1], NAME[2], ...), memos and BLOBs (as base64), in any order and any letter\n"
    "case; fields not named are left empty. Quoting follows RFC 4180 (fields in double quotes may\n"
    "hold commas, quotes written twice and line ends); lines may end with CRLF or LF. A UTF-8\n"
    "byte-order mark at the start of the file is skipped.\n"
    "\n"
    "A row that does not fit (a wrong number of values, a value that is not of its field's type or is\n"
    "too long, a duplicate in a unique key) is reported with its line number and nothing of it is\n"
    "stored; the other rows are. The records are added without their key entries and each key is\n"
    "then built by one sort, which is faster than adding each entry as its row comes; a duplicate in\n"
    "a unique key is found by that build and its row refused then. Rows are committed in\n"
    "transactions of 20000 rows or 8 MiB of CSV, whichever comes first, which bounds the memory an\n"
    "import needs: if the import stops (a driver error, a full disk, the process killed), the rows of\n"
    "the transactions committed before stay stored and the unfinished transaction leaves nothing; the\n"
    "message says how many rows were stored (and whether the keys are left pending for pwk build).\n"
    "On a terminal a progress bar shows how far the import is.\n"
    "\n"
    "The file is opened exclusively: while another process has it open the import is refused, and\n"
    "with --shared it imports beside other processes (slower: every change takes the file's locks).\n"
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
    // mode: the table's open mode.
    CsvImport(std::string tableName, std::string dataName, bool append, intptr_t mode)
        : tableName_(std::move(tableName)), dataName_(std::move(dataName)), append_(append), mode_(mode) {}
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
    Table& OpenedTable() { return table_; }
    const std::string& TableName() const { return tableName_; }
    const std::string& DataName() const { return dataName_; }

    // After an append: builds every key kept up to date that is pending, by
    // one sort each. A unique key's build keeps the first record of each
    // value, so a row whose value a stored record or an earlier row holds is
    // left without an entry: it is refused as an add refuses it (reported
    // with its line, counted in *refused, its record deleted) and the build
    // goes on from there. False, with Problem() saying why, when a build
    // fails otherwise; the rows then stay stored and the key pending.
    bool BuildKeys(long* refused);

private:
    bool Fill(const std::vector<std::string>& values);
    std::string DuplicateProblem();
    // The fields of a key, as "A+B".
    std::string KeyFields(const KeyLayout& key) const;
    // Refuses the rows of this import left without an entry in the unique
    // key: each is reported with its line and its record deleted.
    bool RefuseDuplicates(int key, long* found);

    std::string tableName_;
    std::string dataName_;
    bool append_;
    intptr_t mode_;
    FILE* input_ = nullptr;
    std::unique_ptr<CsvReader> reader_;
    Table table_;
    std::vector<Column> columns_;
    std::vector<std::string> values_;
    std::string problem_;
    long row_ = 0;
    // The record number and line of every row appended, in the order added
    // (record numbers grow).
    std::vector<std::pair<uint32_t, long>> appended_;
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
        if (append_)
            appended_.emplace_back(static_cast<uint32_t>(File().Call(OP_CURRENT_NUMBER).value), Line());
        return Outcome::Stored;
    }
}

// The record buffer from the values; false with the problem when one does not fit.
bool CsvImport::Fill(const std::vector<std::string>& values) {
    const TableLayout& layout = table_.Layout();
    for (size_t i = 0; i < columns_.size(); ++i) {
        const Column& column = columns_[i];
        if (column.field >= 0) {
            if (!SetFieldText(layout.fields[column.field], column.element, values[i], table_.Record(),
                              &problem_))
                return false;
            continue;
        }
        const MemoLayout& memo = layout.memos[column.memo];
        std::string content = values[i];
        if (memo.IsBlob() && !Base64Decode(values[i], &content)) {
            problem_ = column.name + ": not base64";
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

bool CsvImport::BuildKeys(long* refused) {
    // All at once first (one pass over the records); key by key when a
    // unique key has duplicates, to find and refuse them.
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
            if (!RefuseDuplicates(static_cast<int>(k), &found)) return false;
            if (found == 0) {
                problem_ += "; records stored before the import hold equal values";
                return false;
            }
            *refused += found;
        }
    }
    return true;
}

bool CsvImport::RefuseDuplicates(int key, long* found) {
    hv::File& file = File();
    const KeyLayout& layout = table_.Layout().keys[key];
    size_t kept = 0;  // appended_ keeps the rows still stored
    for (size_t i = 0; i < appended_.size(); ++i) {
        const auto [record, line] = appended_[i];
        // The record is a duplicate when the entry of its value is another
        // record's; a value without an entry is one the key leaves out (a
        // null it excludes).
        hv::Result result = file.Call(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)});
        if (result.error == 0) result = file.CallKey(OP_READ_BY_KEY, key);
        if (result.error == ERR_NO_RECORD || result.error == ERR_RECORD_NOT_FOUND ||
            (result.error == 0 && static_cast<uint32_t>(file.Call(OP_CURRENT_NUMBER).value) == record)) {
            appended_[kept++] = appended_[i];
            continue;
        }
        if (result.error == 0) result = file.Call(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)});
        if (result.error == 0) result = file.Call(OP_DELETE_RECORD);
        if (result.error != 0) {
            problem_ += "; the record of line " + std::to_string(line) + ": " + DescribeError(result);
            std::copy(appended_.begin() + i, appended_.end(), appended_.begin() + kept);
            appended_.resize(kept + appended_.size() - i);
            return false;
        }
        fprintf(stderr,
                "pwk import: %s: line %ld: %s: the unique key %s already holds this value; the row is not "
                "stored\n",
                dataName_.c_str(), line, KeyFields(layout).c_str(), layout.name.c_str());
        ++*found;
    }
    appended_.resize(kept);
    return true;
}

// ------------------------------------------------------------------ plain

// The line that tells, after records were appended without their key
// entries, that the table's keys are pending and how to build them.
void SayKeysPending(const std::string& tableName) {
    fprintf(stderr, "pwk import: %s: the keys are pending; run pwk build %s\n", tableName.c_str(),
            tableName.c_str());
}

// The rows are appended without their key entries and each key is built by
// one sort at the end (measured faster than adding each entry as its row
// comes, and by more the bigger the import), unless keepPending leaves the
// keys pending for pwk build.
int ImportInTransactions(const std::string& tableName, const std::string& dataName, bool keepPending,
                         intptr_t mode) {
    Session session("import");
    CsvImport import(tableName, dataName, true, mode);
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
    // The keys of the committed rows built, unless the user keeps them
    // pending. False after reporting a build that failed.
    bool keysPending = false;
    auto build = [&]() {
        keysPending = stored != 0;
        if (keepPending || stored == 0) return true;
        long duplicates = 0;
        const bool built = import.BuildKeys(&duplicates);
        stored -= duplicates;
        refused += duplicates;
        keysPending = !built;
        if (!built) session.Report(tableName, import.Problem());
        return built;
    };
    // Ends with what was committed: the rows of the transaction under way are
    // dropped, and the message says where the stored rows end.
    auto fail = [&](const std::string& subject, const std::string& what) {
        transaction.reset();
        progress.Finish();
        session.Report(subject, what);
        const long from = pendingFrom != 0 ? pendingFrom : import.Line();
        build();
        fprintf(stderr, "pwk import: %ld rows stored, %ld refused; nothing from line %ld on is stored\n",
                stored, refused, from);
        if (keysPending) SayKeysPending(tableName);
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
    const bool built = build();
    fprintf(stderr, "pwk import: %ld rows stored, %ld refused\n", stored, refused);
    if (keysPending) SayKeysPending(tableName);
    return refused == 0 && built ? kExitSuccess : kExitProblem;
}

// ------------------------------------------------------------------ atomic

int ImportAtomically(const std::vector<std::string>& pairs, bool append, intptr_t mode) {
    // The session holds the driver, so it outlives the tables.
    Session session("import");
    std::vector<std::unique_ptr<CsvImport>> imports;
    for (const std::string& pair : pairs) {
        const size_t separator = pair.find("\\!");
        const size_t equals = pair.find('=', separator == std::string::npos ? 0 : separator + 2);
        if (equals == std::string::npos || equals + 1 == pair.size())
            return UsageError(kImportCommand, ("'" + pair + "' is not FILE\\!TABLE=DATA.csv").c_str());
        imports.push_back(
            std::make_unique<CsvImport>(pair.substr(0, equals), pair.substr(equals + 1), append, mode));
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
    const Arguments parsed = ParseArguments(args, {}, {"atomic", "append", "shared"});
    if (!parsed.problem.empty()) return UsageError(kImportCommand, parsed.problem.c_str());
    const intptr_t mode = parsed.Has("shared") ? kWriteShared : kWriteExclusive;
    if (parsed.Has("atomic")) {
        if (parsed.positional.empty())
            return UsageError(kImportCommand, "name at least one FILE\\!TABLE=DATA.csv");
        return ImportAtomically(parsed.positional, parsed.Has("append"), mode);
    }
    if (parsed.positional.size() != 2) return UsageError(kImportCommand, "name one table and one CSV file");
    return ImportInTransactions(parsed.positional[0], parsed.positional[1], parsed.Has("append"), mode);
}

}  // namespace

const Command kImportCommand = {
    "import",
    "import [--append] [--shared] FILE\\!TABLE DATA.csv | [--shared] --atomic FILE\\!TABLE=DATA.csv...",
    "add the records of CSV files", kImportHelp, RunImport};

}  // namespace pwk::tool
