// A table file with every kind of key, a memo and a BLOB, damaged at random
// bytes, then driven through every kind of driver call a program makes: each
// call gives a defined answer, never a crash and never a walk without end.
// A defined answer is 0, a result the call documents for a file that lacks
// what it looks for (2 no such table, 33 no further record, 35 no such record,
// 36 not a valid file, 40 a duplicate value, 47 a definition that differs, 5 a
// statistics record gone), or 90 with the file error text of its numbered
// check; once a call has given 90, every call but close gives 90 with the same
// number until the table is closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tables_independent/tables_support.h"

namespace independent_test {
namespace {

using namespace pwk::reference;

constexpr int kRecords = 300;
constexpr int kRounds = 120;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

Bytes OrderImage(const TableLayout& layout, int32_t id) {
    Bytes image(layout.recordLength, 0);
    PutValue(image, layout.fields[kId].offset, id);
    PutValue(image, layout.fields[kQty].offset, static_cast<int16_t>(id % 17 - 8));
    PutValue(image, layout.fields[kCode].offset, static_cast<uint16_t>(id % 5));
    PutValue(image, layout.fields[kStamp].offset, static_cast<uint32_t>(id * 7919));
    PutValue(image, layout.fields[kPrice].offset, id * 0.25);
    PutValue(image, layout.fields[kRate].offset, static_cast<float>(id % 11));
    PutPadded(image, layout.fields[kName], "order" + std::to_string(id));
    return image;
}

// The answers a call may give on a damaged file.
const std::set<int32_t> kOpenAnswers = {0, 2, 36, 47, 90};
const std::set<int32_t> kReadAnswers = {0, 33, 35, 90};
const std::set<int32_t> kCountAnswers = {0, 90};
const std::set<int32_t> kWriteAnswers = {0, 5, 33, 35, 40, 90};

// One damaged copy driven through the calls; the problems found.
class Session {
public:
    Session(Declared& table, const std::string& round) : table_(table), round_(round) {}

    // Makes the call and checks its answer; the answer.
    int32_t Expect(const std::string& what, const std::set<int32_t>& allowed, const hv::Result& result) {
        const int32_t error = result.error;
        if (allowed.count(error) == 0) Problem(what + " answered " + std::to_string(error));
        if (error == 90) {
            if (result.fileErrorCode.empty() || result.fileErrorMessage.empty()) {
                Problem(what + " answered 90 without a file error text");
            } else if (failedWith_.empty()) {
                failedWith_ = result.fileErrorCode;
            } else if (result.fileErrorCode != failedWith_) {
                Problem(what + " answered 90 with check " + result.fileErrorCode + " after " + failedWith_);
            }
        } else if (!failedWith_.empty()) {
            Problem(what + " answered " + std::to_string(error) + " after the table failed with 90");
        }
        return error;
    }

    // Reads with the operation until it stops; a walk longer than the
    // records there were is one that does not end.
    void Walk(const std::string& what, int32_t operation) {
        for (int read = 0; read <= kRecords + 10; ++read) {
            if (Expect(what, kReadAnswers, table_.Call(operation)) != 0) return;
        }
        Problem(what + " reads on without end");
    }

    // A close releases a failed table too: 0, whatever came before; a close
    // that finds damage while it commits gives 90.
    void Close(const hv::Result& result) {
        if (result.error != 0 && result.error != 90)
            Problem("close answered " + std::to_string(result.error));
        if (result.error == 90 && result.fileErrorCode.empty())
            Problem("close answered 90 without a file error text");
    }

    const std::vector<std::string>& Problems() const { return problems_; }

private:
    void Problem(const std::string& text) { problems_.push_back(round_ + ": " + text); }

    Declared& table_;
    std::string round_;
    std::string failedWith_;
    std::vector<std::string> problems_;
};

class RandomDamage : public LoadedDriver {
protected:
    const TableLayout layout_ = OrdersLayout();
    pwk::test::TempDir dir_;
};

TEST_F(RandomDamage, EveryCallGivesADefinedAnswer) {
    const std::string path = dir_.File("orders.pwk");
    const std::string name = path + "\\!ORDERS";
    {
        Declared table(Driver(), layout_, name, HOSTFILE_CREATE);
        ASSERT_EQ(table.Error(OP_CREATE), 0);
        ASSERT_EQ(table.Error(OP_OPEN, {kShared}), 0);
        for (int32_t id = 1; id <= kRecords; ++id) {
            table.Put(OrderImage(layout_, id));
            table.SetMemo(0, Bytes(static_cast<size_t>(id * 3 % 600), static_cast<uint8_t>('a' + id % 26)));
            table.SetMemo(1, Bytes(static_cast<size_t>(id * 7 % 900), static_cast<uint8_t>(id)));
            ASSERT_EQ(table.Error(OP_ADD_RECORD), 0) << id;
        }
        ASSERT_EQ(table.Error(OP_CLOSE), 0);
    }
    const std::string pristine = ReadFile(path);
    std::mt19937 random(20261225);
    std::vector<std::string> problems;
    int opened = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::string bytes = pristine;
        const int changes = std::uniform_int_distribution<int>(1, 12)(random);
        for (int c = 0; c < changes; ++c) {
            // The header now and then, mostly the pages.
            const size_t from = round % 8 == 0 ? 0 : 512;
            const size_t at = std::uniform_int_distribution<size_t>(from, bytes.size() - 1)(random);
            bytes[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
        }
        WriteFile(path, bytes);
        Declared table(Driver(), layout_, name);
        Session session(table, "round " + std::to_string(round));
        if (session.Expect("open", kOpenAnswers, table.Call(OP_OPEN, {kShared})) == 0) {
            session.Expect("count", kCountAnswers, table.Call(OP_COUNT_RECORDS));
            table.Call(OP_ORDER_RECORDS);
            session.Walk("record order forwards", OP_READ_NEXT);
            table.Call(OP_ORDER_RECORDS);
            session.Walk("record order backwards", OP_READ_PREVIOUS);
            for (int key = 0; key < static_cast<int>(layout_.keys.size()); ++key) {
                const std::string which = "key " + layout_.keys[key].name;
                session.Expect(which + " count", kCountAnswers,
                               table.File().CallKey(OP_COUNT_KEY_ENTRIES, key));
                session.Expect(which + " order", kReadAnswers, table.File().CallKey(OP_ORDER_KEY, key));
                session.Walk(which + " forwards", OP_READ_NEXT);
                session.Expect(which + " order", kReadAnswers, table.File().CallKey(OP_ORDER_KEY, key));
                session.Walk(which + " backwards", OP_READ_PREVIOUS);
                table.Put(OrderImage(layout_, 1 + round % kRecords));
                session.Expect(which + " read by value", kReadAnswers,
                               table.File().CallKey(OP_READ_BY_KEY, key));
            }
            session.Expect("read by number", kReadAnswers,
                           table.Call(OP_READ_BY_NUMBER, {static_cast<intptr_t>(2 + round)}));
            session.Expect("update", kWriteAnswers, table.Call(OP_UPDATE_RECORD));
            session.Expect("delete", kWriteAnswers, table.Call(OP_DELETE_RECORD));
            table.Put(OrderImage(layout_, kRecords + 1 + round));
            session.Expect("add", kWriteAnswers, table.Call(OP_ADD_RECORD));
            session.Close(table.Call(OP_CLOSE));
            ++opened;
        }
        problems.insert(problems.end(), session.Problems().begin(), session.Problems().end());
    }
    RecordProperty("opened", opened);
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
}

}  // namespace
}  // namespace independent_test
