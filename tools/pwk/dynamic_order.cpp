#include "dynamic_order.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "commands.h"
#include "output_file.h"
#include "text_encoding.h"

namespace pwk::tool {
namespace {

constexpr uint32_t kRowsPerCommit = 20000;
constexpr const char* kRecordNumberField = "PWK_SOURCE_RECORD";

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Why the driver refused a components text, found as it reads one: the
// components separated by commas, each after leading blanks an optional sign
// and a field name (blanks before a comma belong to the name).
std::string ComponentsProblem(const TableLayout& layout, const std::string& text) {
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(text.find(',', start), text.size());
        size_t at = text.find_first_not_of(' ', start);
        if (at == std::string::npos || at > end) at = end;
        if (at < end && (text[at] == '-' || text[at] == '+')) ++at;
        const std::string component = text.substr(at, end - at);
        bool known = false;
        for (const FieldLayout& field : layout.fields) known = known || Upper(field.name) == Upper(component);
        if (!known) {
            return "position " + std::to_string(at + 1) +
                   (component.empty() ? ": a field name is missing" : ": no field named '" + component + "'");
        }
        if (end == text.size()) return "the driver refused it";
        start = end + 1;
    }
}

// A new folder in the system's temporary folder, of a name no other program
// can have prepared: random, and created here (an existing one is not taken).
bool MakePrivateFolder(std::string* folder, std::string* problem) {
    std::error_code failed;
    const std::filesystem::path base = std::filesystem::temp_directory_path(failed);
    if (failed) {
        *problem = "no folder for temporary files: " + failed.message();
        return false;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char leaf[32];
        snprintf(leaf, sizeof leaf, "pwk-order-%08x%08x", static_cast<unsigned>(random()),
                 static_cast<unsigned>(random()));
        const std::filesystem::path candidate = base / leaf;
        // Named for removal before it exists, so that no moment remains in
        // which an interrupt would leave it behind.
        RemoveOnInterrupt(candidate.string());
        if (std::filesystem::create_directory(candidate, failed)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, failed);
            *folder = candidate.string();
            return true;
        }
        ForgetOnInterrupt(candidate.string());
    }
    *problem = "cannot make a temporary folder in " + base.string() +
               (failed ? ": " + failed.message() : std::string());
    return false;
}

// The filter as the host reads it: its strings compare with the records'
// bytes, which are the program's character set, so a UTF-8 text is converted
// ('Orléans' matches the stored city).
bool FilterBytes(const std::string& filter, std::string* bytes, std::string* problem) {
    if (CurrentOutsideEncoding() == OutsideEncoding::kCp1252) {
        *bytes = filter;
        return true;
    }
    return Utf8ToCp1252(filter, bytes, problem);
}

// The host's "Filter error at position P: ..." counts bytes of the text it
// read; the user wrote UTF-8, so P is restated as a byte of that text.
std::string FilterErrorAsWritten(const std::string& message, const std::string& bytes) {
    const std::string lead = "position ";
    const size_t at = message.find(lead);
    if (at == std::string::npos || CurrentOutsideEncoding() == OutsideEncoding::kCp1252) return message;
    const size_t digits = at + lead.size();
    size_t end = digits;
    while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
    if (end == digits) return message;
    const size_t position = std::stoul(message.substr(digits, end - digits));  // 1-based
    if (position == 0) return message;
    const size_t written = Cp1252ToUtf8(bytes.substr(0, std::min(position - 1, bytes.size()))).size() + 1;
    return message.substr(0, digits) + std::to_string(written) + message.substr(end);
}

}  // namespace

DynamicOrder::~DynamicOrder() {
    if (open_) scratch_->Call(OP_CLOSE);
    scratch_.reset();
    // Forgotten only once gone: an interrupt meanwhile still removes them.
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    if (!file_.empty()) ForgetOnInterrupt(file_);
    if (!folder_.empty()) ForgetOnInterrupt(folder_);
}

int DynamicOrder::Build(Session& session, const std::string& name, Table& table,
                        const std::string& components, const std::string& filter) {
    std::string problem;
    std::string filterBytes;
    if (!FilterBytes(filter, &filterBytes, &problem)) {
        session.Report(name, "--filter \"" + filter + "\": " + problem);
        return kExitUsage;
    }
    if (!MakePrivateFolder(&folder_, &problem)) {
        session.Report(name, problem);
        return kExitProblem;
    }
    file_ = (std::filesystem::path(folder_) / "order.pwk").string();
    RemoveOnInterrupt(file_);

    // The table's fields and the record number; strings in the table's own
    // character set, so that they order as the table's keys order them.
    const TableLayout& source = table.Layout();
    layout_.recordLength = source.recordLength;
    layout_.oem = source.oem;
    layout_.fields = source.fields;
    FieldLayout number;
    number.type = FIELD_ULONG;
    number.name = kRecordNumberField;
    number.offset = numberOffset_ = source.recordLength;
    number.size = 4;
    layout_.fields.push_back(number);
    layout_.recordLength += 4;
    KeyLayout index;
    index.name = "ORDER";
    index.flags = KEY_DUPLICATES | KEY_INDEX | KEY_DYNAMIC_INDEX;
    layout_.keys.push_back(index);
    index_ = 0;

    type_ = std::make_unique<hv::RecordType>();
    decl_ = std::make_unique<hv::FileDecl>(*type_);
    decl_->SetName(file_);
    Declare(layout_, type_.get(), decl_.get());
    decl_->SetFlags((layout_.oem ? HOSTFILE_OEM : 0) | HOSTFILE_CREATE);
    scratch_ = std::make_unique<hv::File>(session.Driver(), *decl_);
    hv::Result result = scratch_->Call(OP_CREATE);
    if (result.error == 0) result = scratch_->Call(OP_OPEN, {kWriteExclusive});
    if (result.error != 0) {
        session.Report(name, "cannot make the table for --order and --filter: " + DescribeError(result));
        return kExitProblem;
    }
    open_ = true;

    // Records only: neither keys nor memos are needed for the order.
    hv::File& from = table.File();
    result = from.Call(OP_ORDER_RECORDS);
    std::unique_ptr<hv::Transaction> transaction;
    uint32_t pending = 0;
    while (result.error == 0) {
        from.Call(OP_REQUEST_NO_MEMOS);
        const hv::Result read = from.Call(OP_READ_NEXT);
        if (read.error == ERR_NO_RECORD) break;
        result = read;
        if (result.error != 0) break;
        if (transaction == nullptr) {
            transaction = std::make_unique<hv::Transaction>();
            result = transaction->Join(*scratch_);
            if (result.error != 0) break;
        }
        std::memcpy(scratch_->Record(), table.Record(), source.recordLength);
        const uint32_t record = static_cast<uint32_t>(from.Call(OP_CURRENT_NUMBER).value);
        std::memcpy(scratch_->Record() + numberOffset_, &record, sizeof record);
        result = scratch_->Call(OP_ADD_WITHOUT_KEYS);
        if (result.error == 0 && ++pending == kRowsPerCommit) {
            result = transaction->Commit();
            transaction.reset();
            pending = 0;
        }
    }
    if (result.error == 0 && transaction != nullptr) result = transaction->Commit();
    if (result.error != 0) {
        session.Report(name, "cannot read the records for --order and --filter: " + DescribeError(result));
        return kExitProblem;
    }

    // Without components an index holds nothing: record order is the order
    // of the record numbers.
    const std::string order = components.empty() ? std::string(kRecordNumberField) : components;
    const hv::Result built =
        scratch_->CallKey(OP_BUILD_FROM_COMPONENTS_FILTERED, index_, {}, {filterBytes, order});
    if (built.error == 0) return kExitSuccess;
    if (built.error == ERR_BAD_COMPONENTS && built.fileErrorMessage.find("position") != std::string::npos) {
        session.Report(name, "--filter \"" + filter +
                                 "\": " + FilterErrorAsWritten(built.fileErrorMessage, filterBytes));
        return kExitUsage;
    }
    if (built.error == ERR_BAD_COMPONENTS) {
        session.Report(name, "--order \"" + components + "\": " + ComponentsProblem(layout_, components));
        return kExitUsage;
    }
    session.Report(name, "cannot build the order: " + DescribeError(built));
    return kExitProblem;
}

uint32_t DynamicOrder::Count() {
    return static_cast<uint32_t>(scratch_->CallKey(OP_COUNT_KEY_ENTRIES, index_).value);
}

hv::Result DynamicOrder::Start() { return scratch_->CallKey(OP_ORDER_KEY, index_); }

hv::Result DynamicOrder::Next(Table& table, bool backward) {
    const hv::Result read = scratch_->Call(backward ? OP_READ_PREVIOUS : OP_READ_NEXT);
    if (read.error != 0) return read;
    uint32_t record = 0;
    std::memcpy(&record, scratch_->Record() + numberOffset_, sizeof record);
    return table.File().Call(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)});
}

}  // namespace pwk::tool
