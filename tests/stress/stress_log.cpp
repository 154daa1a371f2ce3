/*
 * Moves rows between a Row and the record and memo buffers of a table, and keeps a line-based log
 * from which the contents the tables should have can be rebuilt. Put stores a hash of the row
 * beside its fields, and CheckHolds computes it again from what Get reads back. LogWriter writes
 * an intent line for an operation and then its outcome, committed or failed. ReplayLog pairs the
 * two, applies only committed operations to its maps, and hands back an intent left without an
 * outcome. Only one operation may be open at a time in a log.
 */
#include "stress/stress_log.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "blocks/control_blocks.h"

namespace stress {
namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The unsigned type matters: a negative char would index before the digits. Byte 0xAF gives 10
    // and 15, so "af".
    for (unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

// On failure the output may already hold the bytes decoded so far, so callers must drop it.
bool Unhex(const std::string& text, std::string* bytes) {
    if (text.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
        bytes->push_back(static_cast<char>(value));
    }
    return true;
}

}  // namespace

// A 32-bit FNV-1a hash over id, owner, name and note, in that order. Lengths are not mixed in:
// name "ab" with note "c" hashes like "a" with "bc", so both sides must use the same fixed field
// sizes.
uint32_t CheckOf(const Row& row) {
    uint32_t hash = 2166136261u;
    auto mix = [&](const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    };
    mix(&row.id, sizeof row.id);
    mix(&row.owner, sizeof row.owner);
    mix(row.name.data(), row.name.size());
    mix(row.note.data(), row.note.size());
    return hash;
}

std::string Describe(const Row& row) {
    return "id " + std::to_string(row.id) + " owner " + std::to_string(row.owner) + " name '" + row.name +
           "' note " + Hex(row.note.substr(0, 8)) + "...";
}

Table::Table(const hv::Driver& driver, const Layout& layout, const std::string& name)
    : layout_(layout), decl_(layout.type) {
    decl_.SetName(name);
    decl_.SetFlags(HOSTFILE_CREATE);
    decl_.AddKey({"BY_ID", "", {layout.id}, 0});
    decl_.AddKey({"BY_NAME", "", {layout.name}, HOSTKEY_DUPLICATES | HOSTKEY_NOCASE});
    decl_.AddKey({"BY_OWNER", "", {layout.owner, -layout.id}, 0});
    // NOTE has to stay the first memo added, because Note() takes memo 0. Put, Get and the check
    // leave DATA alone.
    decl_.AddMemo({"NOTE", "", kNoteSize, 0});
    decl_.AddMemo({"DATA", "", 0, MEMO_BLOB});
    file_ = std::make_unique<hv::File>(driver, decl_);
}

uint8_t* Table::Note() { return decl_.Memo(0)->buffer; }

// Fills the buffers only; writing them to the file is left to the caller.
void Table::Put(const Row& given) {
    Row row = given;  // blank-padded (or cut) to the sizes of the record
    row.name.resize(kNameSize, ' ');
    row.note.resize(kNoteSize, ' ');
    uint8_t* record = file_->Record();
    // Hashed after the padding, since Get returns the full-width fields: hashing a shorter name as
    // given would make CheckHolds fail.
    const uint32_t check = CheckOf(row);
    std::memcpy(record + layout_.type.Offset(layout_.id), &row.id, sizeof row.id);
    std::memcpy(record + layout_.type.Offset(layout_.owner), &row.owner, sizeof row.owner);
    std::memcpy(record + layout_.type.Offset(layout_.name), row.name.data(), kNameSize);
    std::memcpy(record + layout_.type.Offset(layout_.check), &check, sizeof check);
    std::memcpy(Note(), row.note.data(), kNoteSize);
}

Row Table::Get() {
    const uint8_t* record = file_->Record();
    Row row;
    std::memcpy(&row.id, record + layout_.type.Offset(layout_.id), sizeof row.id);
    std::memcpy(&row.owner, record + layout_.type.Offset(layout_.owner), sizeof row.owner);
    row.name.assign(reinterpret_cast<const char*>(record + layout_.type.Offset(layout_.name)), kNameSize);
    row.note.assign(reinterpret_cast<const char*>(Note()), kNoteSize);
    return row;
}

// The check lies in the record and the note in a memo buffer, so a record paired with the note of
// another write shows up as a mismatch. Both must be loaded first.
bool Table::CheckHolds() {
    uint32_t check = 0;
    std::memcpy(&check, file_->Record() + layout_.type.Offset(layout_.check), sizeof check);
    return check == CheckOf(Get());
}

std::string TableName(const std::string& path, int table) { return path + "\\!S" + std::to_string(table); }

// Binary mode keeps line ends as the single '\n' that ReplayLog splits at. An existing log is
// emptied; if opening fails, Line drops everything silently.
LogWriter::LogWriter(const std::string& path) : out_(std::fopen(path.c_str(), "wb")) {}

LogWriter::~LogWriter() {
    if (out_ != nullptr) std::fclose(out_);
}

// One write and a flush per line: a worker killed after it has the line
// whole in the file (or, killed during it, a last line without its end).
void LogWriter::Line(const std::string& line) {
    if (out_ == nullptr) return;
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), out_);
    std::fflush(out_);
}

// Name and note go out in hex so that blanks or line ends in them cannot break the blank-separated
// fields. Neither may be empty, or the reader would find a field too few.
void LogWriter::Intent(char kind, int table, uint32_t record, const Row& row) {
    Line(std::string("I ") + kind + " " + std::to_string(table) + " " + std::to_string(record) + " " +
         std::to_string(row.id) + " " + std::to_string(row.owner) + " " + Hex(row.name) + " " +
         Hex(row.note));
}
void LogWriter::Committed(uint32_t record) { Line("C " + std::to_string(record)); }
void LogWriter::Failed(int32_t error) { Line("F " + std::to_string(error)); }
void LogWriter::Problem(const std::string& what) { Line("X " + what); }
void LogWriter::Counts(const std::map<std::string, uint64_t>& counts) {
    std::string line = "N";
    // The names must contain no blanks, since the reader splits the line at them.
    for (const auto& [what, n] : counts) line += " " + what + " " + std::to_string(n);
    Line(line);
}

Replay ReplayLog(const std::string& path) {
    Replay replay;
    std::ifstream in(path, std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    std::optional<Operation> open;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // the last line of a killed worker, cut short
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "X") {
            // Cuts off "X " and keeps the rest whole, blanks included.
            replay.problems.push_back(line.substr(2));
        } else if (tag == "N") {
            std::string what;
            uint64_t n = 0;
            while (fields >> what >> n) replay.counts[what] += n;
        } else if (tag == "I") {
            Operation op;
            std::string kind, name, note;
            fields >> kind >> op.table >> op.record >> op.row.id >> op.row.owner >> name >> note;
            // A second intent before the outcome of the first makes the log unreadable. The table
            // number is checked here because it later indexes replay.tables.
            if (open || !fields || kind.size() != 1 || op.table < 0 || op.table >= kTables ||
                !Unhex(name, &op.row.name) || !Unhex(note, &op.row.note)) {
                replay.readable = false;
                return replay;
            }
            op.kind = kind[0];
            open = op;
        } else if (tag == "C" && open) {
            uint32_t record = 0;
            fields >> record;
            Contents& contents = replay.tables[open->table];
            // A delete goes by the record number of its intent, any other kind by the number on
            // the commit line: an intent with 0 followed by "C 12" stores the row under 12.
            if (open->kind == 'D') {
                contents.erase(open->record);
            } else {
                contents[record] = open->row;
            }
            ++replay.committed[open->kind];
            open.reset();
        } else if (tag == "F" && open) {
            ++replay.failed;
            open.reset();
        } else {
            replay.readable = false;
            return replay;
        }
    }
    // The log cannot tell whether this operation took effect, so it is reported apart and not
    // applied to the tables.
    replay.unfinished = open;
    return replay;
}

}  // namespace stress
