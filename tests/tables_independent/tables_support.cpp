/*
 * Builds the table layouts the tests declare and walks a table while comparing it with expected
 * records. Each layout lists fields by offset and length, and its keys refer to fields by their
 * position in that list, so the order of fields and keys is part of the contract with the tests.
 * The walk expects its caller to have set the order first; it checks contents itself and returns
 * the record numbers for the caller to check the sequence.
 */
#include "tables_independent/tables_support.h"

namespace independent_test {

using namespace pwk::reference;

TableLayout OrdersLayout() {
    TableLayout layout;
    layout.name = "Orders";
    layout.recordLength = 36;
    // The lengths add up to the record length: 4 + 2 + 2 + 4 + 8 + 4 + 12 = 36. The positions must
    // agree with kId, kQty and the other indexes used below.
    layout.fields = {{"ID", kTypeInt32, 0, 4},      {"QTY", kTypeInt16, 4, 2},
                     {"CODE", kTypeUInt16, 6, 2},   {"STAMP", kTypeUInt32, 8, 4},
                     {"PRICE", kTypeReal64, 12, 8}, {"RATE", kTypeReal32, 20, 4},
                     {"NAME", kTypeString, 24, 12}};
    layout.memos = {{"NOTE", 600, 0}, {"DATA", 0, kMemoBlob}};
    layout.keys = {{"BY_ID", 0, {{kId, false}}},
                   {"BY_QTY", kKeyDuplicates, {{kQty, true}}},
                   {"BY_PRICE", kKeyDuplicates, {{kPrice, false}}},
                   {"BY_NAME", 0, {{kName, false}}},
                   {"BY_CODE_STAMP", 0, {{kCode, false}, {kStamp, true}}},
                   {"BY_RATE", kKeyDuplicates, {{kRate, true}}}};
    return layout;
}

TableLayout PartsLayout() {
    TableLayout layout;
    layout.name = "Parts";
    layout.recordLength = 12;
    layout.fields = {{"ID", kTypeInt32, 0, 4}, {"LABEL", kTypeString, 4, 8}};
    // Key numbers differ from field numbers here: key 0 is on field 1 and key 1 on field 0.
    layout.keys = {{"BY_LABEL", 0, {{1, false}}}, {"BY_PART_ID", 0, {{0, true}}}};
    return layout;
}

TableLayout PeopleLayout() {
    TableLayout layout;
    layout.name = "People";
    layout.recordLength = 28;
    layout.fields = {{"ID", kTypeInt32, 0, 4},
                     {"NICK", kTypeCString, 4, 10},
                     {"TAG", kTypePString, 14, 6},
                     {"AMOUNT", kTypeDecimal, 20, 4, 7},
                     {"DAY", kTypeDate, 24, 4}};
    layout.memos = {{"REMARK", 300, kMemoRaw}};
    layout.keys = {{"BY_NICK", kKeyNoCase | kKeyExcludeNull, {{kNick, true}}},
                   {"BY_TAG", kKeyDuplicates, {{kTag, false}}},
                   {"BY_AMOUNT", kKeyDuplicates, {{kAmount, false}}},
                   {"BY_AMOUNT_DOWN", 0, {{kAmount, true}, {kPersonId, false}}},
                   {"BY_DAY", kKeyDuplicates | kKeyExcludeNull, {{kDay, false}}}};
    return layout;
}

std::vector<uint32_t> WalkAndCompare(Declared& table, int32_t operation,
                                     const std::map<uint32_t, ExpectedRecord>& expected, size_t limit) {
    std::vector<uint32_t> numbers;
    // Reaching the limit ends the walk without a failure here; the caller sees it from the length
    // of the result.
    while (numbers.size() < limit) {
        const int32_t error = table.Error(operation);
        if (error != 0) {
            // 33 means no further record, the only error that may end a walk.
            EXPECT_EQ(error, 33);
            break;
        }
        const uint32_t number = table.Current();
        numbers.push_back(number);
        const auto it = expected.find(number);
        if (it == expected.end()) {
            ADD_FAILURE() << "read record " << number << ", which should not exist";
            // The unexpected number is already in the result, so the walk can go on and the
            // caller's comparison shows it too.
            continue;
        }
        EXPECT_EQ(table.Image(), it->second.image) << "record " << number;
        for (size_t m = 0; m < it->second.memos.size(); ++m) {
            EXPECT_EQ(table.Memo(static_cast<int>(m)), it->second.memos[m])
                << "record " << number << " memo " << m;
        }
    }
    return numbers;
}

}  // namespace independent_test
