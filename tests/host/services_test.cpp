// The host runtime's services as the driver calls them: module start-up, the
// string stack, messages and errors, clearing records and queues, the hash
// table, the clock and events.
#include "hvrunx/services.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "hvrunx/hash_table.h"
#include "hvrunx/host_state.h"
#include "hvrunx/program.h"

namespace {

// ------------------------------------------------------------------ module

std::vector<std::pair<int, int>> moduleCalls;

// Each value of N makes a separate function with the same signature, so one log can tell the
// table's entries apart. The argument is logged too: the expected lists have 0 for a start and 1
// for a stop.
template <int N>
void Routine(int argument) {
    moduleCalls.emplace_back(N, argument);
}

TEST(HostModule, StartsByPriorityAndStopsInReverse) {
    moduleCalls.clear();
    // Each entry holds a priority, a start routine and a stop routine. Lower priorities start
    // first and equal ones keep their table order, so 1 and 3 (priority 5) run before 0 and 2
    // (priority 16). Stopping walks the same order backwards. A null routine is skipped: 4 is
    // never started though its priority is lowest, yet its stop runs last, and 3 has no stop call.
    const ModuleStartEntry entries[] = {
        {16, Routine<0>, Routine<0>}, {5, Routine<1>, Routine<1>}, {16, Routine<2>, Routine<2>},
        {5, Routine<3>, nullptr},     {1, nullptr, Routine<4>},
    };
    const ModuleDescriptor module{"test", 5, entries};
    // The address of this local identifies the instance, so the start and the stop must be given
    // the same one.
    int instance = 0;
    ASSERT_EQ(__sysinit(&module, &instance), 0);
    const std::vector<std::pair<int, int>> started = {{1, 0}, {3, 0}, {0, 0}, {2, 0}};
    EXPECT_EQ(moduleCalls, started);

    // A second start of the same instance runs nothing.
    EXPECT_EQ(__sysinit(&module, &instance), 1);
    EXPECT_EQ(moduleCalls.size(), started.size());

    // Emptied so that the stop calls are compared without the start calls before them.
    moduleCalls.clear();
    __systerm(&instance);
    const std::vector<std::pair<int, int>> stopped = {{2, 1}, {0, 1}, {1, 1}, {4, 1}};
    EXPECT_EQ(moduleCalls, stopped);

    // The instance is forgotten: a second stop runs nothing.
    moduleCalls.clear();
    __systerm(&instance);
    EXPECT_TRUE(moduleCalls.empty());
    // A null module gives -1, which keeps it apart from 0 for a first start and 1 for a repeated
    // one.
    EXPECT_EQ(__sysinit(nullptr, &instance), -1);
}

TEST(HostModule, InitKeepsTheProgramsMessages) {
    Hol$init();
    ASSERT_STREQ(Hol$IsfGetMsg(4101), "Possible data corruption in file");
    // Once removed, the message must stay away through another Hol$init; a start that filled the
    // table again would undo what the program had set.
    hv::host::RemoveMessage(4101);
    Hol$init();
    EXPECT_EQ(Hol$IsfGetMsg(4101), nullptr);
    hv::host::SetMessage(4101, "Damaged");
    EXPECT_STREQ(Hol$IsfGetMsg(4101), "Damaged");
    // The message table outlives this test, and the first assertion needs this text when the test
    // runs again in the same process.
    hv::host::SetMessage(4101, "Possible data corruption in file");
    EXPECT_EQ(Hol$IsfGetMsg(4102), nullptr);
}

// ------------------------------------------------------------ string stack

class HostStack : public ::testing::Test {
protected:
    // The stack is shared by the whole process, so the depth checks hold only when a test starts
    // from an empty one.
    void SetUp() override { ASSERT_EQ(hv::host::StackDepth(), 0u); }
    // Strings left by a test that stopped at a failed assertion are dropped here, so they can't
    // fail the next test's SetUp.
    void TearDown() override {
        while (hv::host::StackDepth() > 0) Hol$PopTemp(nullptr);
    }
};

TEST_F(HostStack, PushKeepsThePushersTextUntilStackHeapCopiesIt) {
    char text[] = "abcdef";
    Hol$PushString(text, 3);
    Hol$PushCString(text);
    Hol$StackHeap();  // the top string (the whole text) takes a copy
    // Written after both pushes and the one copy, this shows who shares the buffer: the copied top
    // still reads "abcdef", while the three characters below read "Xbc".
    text[0] = 'X';
    EXPECT_EQ(hv::host::StackDepth(), 2u);

    HostString top{};
    Hol$PopTemp(&top);
    EXPECT_EQ(std::string(top.text, top.length), "abcdef");
    EXPECT_EQ(top.owned, 1);
    Hol$freestr(&top);
    EXPECT_EQ(top.length, 0);
    EXPECT_EQ(top.owned, 0);

    HostString below{};
    Hol$PopTemp(&below);
    EXPECT_EQ(below.text, text);  // no copy
    EXPECT_EQ(std::string(below.text, below.length), "Xbc");
    EXPECT_EQ(below.owned, 0);
    // This string borrows a local array and has owned 0, so Hol$freestr must not try to release
    // its text.
    Hol$freestr(&below);
}

TEST_F(HostStack, PopOnEmptyGivesAnEmptyString) {
    // The fields start out as a null text, length 5 and owned 1, so the pop has to overwrite all
    // three to pass.
    HostString popped{nullptr, 5, 1};
    Hol$PopTemp(&popped);
    ASSERT_NE(popped.text, nullptr);
    EXPECT_EQ(popped.length, 0);
    EXPECT_EQ(popped.owned, 0);
    char buffer[4] = {'a', 'b', 'c', 'd'};
    Hol$PopString(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, 4), "    ");
}

TEST_F(HostStack, NullAndMeasuredPushes) {
    Hol$PushString(nullptr, 7);
    // Length -2 takes the first byte as the count: 3 gives "xyz" and leaves out the "w". Length -1
    // measures up to the terminating zero, and a null text counts as empty whatever its length.
    // The expected list is in pop order, the reverse of the pushes.
    Hol$PushString("\x03xyzw", -2);
    Hol$PushString("hello", -1);
    const std::vector<std::string> expected = {"hello", "xyz", ""};
    for (const std::string& want : expected) {
        HostString s{};
        Hol$PopTemp(&s);
        EXPECT_EQ(std::string(s.text, s.length), want);
        Hol$freestr(&s);
    }
}

TEST_F(HostStack, PopStringCutsAndPads) {
    struct Case {
        std::string text;
        uint32_t size;
        std::string expected;
    };
    // The last case holds a zero byte, so its length is given explicitly; the text must be handled
    // by count, since stopping at the zero would lose the "b".
    const Case cases[] = {
        {"abc", 6, "abc   "},
        {"abcdef", 3, "abc"},
        {"", 2, "  "},
        {std::string("a\0b", 3), 4, std::string("a\0b ", 4)},
    };
    for (const Case& c : cases) {
        Hol$PushString(c.text.data(), static_cast<int32_t>(c.text.size()));
        Hol$StackHeap();
        // One extra '#' byte stands behind the space given to Hol$PopString, so a terminator or a
        // pad written too far shows up.
        std::vector<char> buffer(c.size + 1, '#');
        Hol$PopString(buffer.data(), c.size);
        EXPECT_EQ(std::string(buffer.data(), c.size), c.expected) << c.text;
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer";
    }
    EXPECT_EQ(hv::host::StackDepth(), 0u);
}

TEST_F(HostStack, StorestrFillsByCode) {
    struct Case {
        const char* text;
        int32_t fill;
        std::string expected;
    };
    // The fill code matters only when the text is null: 0 gives spaces, -1 zero bytes, 1 bytes of
    // 0xFF, and another value such as 'z' is itself the fill byte. A text that is present, even an
    // empty one, is cut or padded with spaces, so "" with -1 still gives four spaces.
    const Case cases[] = {
        {"ab", 0, "ab  "},
        {"abcdef", 1, "abcd"},
        {nullptr, 0, "    "},
        {nullptr, -1, std::string(4, '\0')},
        {nullptr, 1, std::string(4, '\xFF')},
        {nullptr, 'z', "zzzz"},
        {"", -1, "    "},
    };
    for (const Case& c : cases) {
        char buffer[5];
        std::memset(buffer, '#', sizeof buffer);
        Hol$storestr(buffer, 4, c.text, c.fill);
        EXPECT_EQ(std::string(buffer, 4), c.expected) << (c.text ? c.text : "(null)") << " fill " << c.fill;
        EXPECT_EQ(buffer[4], '#');
    }
}

TEST(HostStrings, MakeCStringForms) {
    struct Case {
        const char* text;
        int32_t length;
        const char* expected;  // null: no copy
    };
    // A length of zero or more is a count, -1 measures to the terminating zero and -2 reads the
    // count from the first byte. A null text or another negative length such as -3 yields null
    // instead of an empty copy.
    const Case cases[] = {
        {"hello", -1, "hello"}, {"hello", 3, "hel"},    {"hello", 0, ""},       {"\x02hello", -2, "he"},
        {nullptr, 4, nullptr},  {nullptr, -1, nullptr}, {"hello", -3, nullptr},
    };
    for (const Case& c : cases) {
        char* copy = _drv_MakeCSTRING(c.text, c.length);
        if (c.expected == nullptr) {
            EXPECT_EQ(copy, nullptr) << c.length;
        } else {
            ASSERT_NE(copy, nullptr);
            EXPECT_STREQ(copy, c.expected);
            EXPECT_NE(copy, c.text);
        }
        // The caller owns the copy and releases it with free, which accepts the null of the
        // refused cases too.
        free(copy);
    }
}

// ------------------------------------------------------------------ errors

TEST(HostErrors, PostedStateAndClear) {
    HostFile file{};
    Hol$seterror(90);
    Hol$SetErrorFile(&file);
    std::string code = "1163";
    Hol$setfileerror(code.c_str(), "Possible data corruption in file");
    code = "0000";  // the host keeps copies
    EXPECT_EQ(HvHost_Error(), 90);
    EXPECT_EQ(HvHost_ErrorFile(), &file);
    EXPECT_STREQ(HvHost_FileErrorCode(), "1163");
    EXPECT_STREQ(HvHost_FileErrorMessage(), "Possible data corruption in file");

    // Null texts are stored as empty strings, so the getters return "" and not a null pointer.
    Hol$setfileerror(nullptr, nullptr);
    EXPECT_STREQ(HvHost_FileErrorCode(), "");
    Hol$clearerror();
    EXPECT_EQ(HvHost_Error(), 0);
    EXPECT_EQ(HvHost_ErrorFile(), nullptr);
    EXPECT_STREQ(HvHost_FileErrorMessage(), "");
}

// The runtime error text and the posted error code are separate state: Hol$rterr leaves the code
// at 33, and Hol$clearerror leaves the text until ClearRuntimeError removes it.
TEST(HostErrors, RuntimeErrorIsRecordedApart) {
    Hol$seterror(33);
    Hol$rterr(0, "Possible data corruption in file (1163)");
    EXPECT_EQ(hv::host::RuntimeError(), "Possible data corruption in file (1163)");
    EXPECT_EQ(HvHost_Error(), 33);
    Hol$clearerror();
    EXPECT_FALSE(hv::host::RuntimeError().empty());
    hv::host::ClearRuntimeError();
    EXPECT_EQ(hv::host::RuntimeError(), "");
}

// ------------------------------------------------------------------- CLEAR

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    return std::vector<uint8_t>(values.begin(), values.end());
}

// Copies the value as it lies in memory, so the expected bytes follow the machine's own byte
// order, as the cleared field does.
template <class T>
std::vector<uint8_t> BytesOf(T value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

std::vector<uint8_t> Repeat(size_t count, int byte) {
    return std::vector<uint8_t>(count, static_cast<uint8_t>(byte));
}

// Builds one record type with a field for each storage rule under test. The integers returned by
// Field and Overlay are handles; FieldBytes uses them to look up a field's offset and size.
class HostClear : public ::testing::Test {
protected:
    HostClear() {
        b = type.Field("B", hv::FieldType::Byte);
        s = type.Field("S", hv::FieldType::Int16);
        us = type.Field("US", hv::FieldType::UInt16);
        l = type.Field("L", hv::FieldType::Int32);
        ul = type.Field("UL", hv::FieldType::UInt32);
        date = type.Field("DATE", hv::FieldType::Date);
        f = type.Field("F", hv::FieldType::Real32);
        d = type.Field("D", hv::FieldType::Real64);
        // Five digits and a sign fill three bytes exactly, half a byte each. Four digits also take
        // three bytes but leave one half unused, which must stay 0: the lowest values are F9 99 99
        // and F0 99 99.
        hv::FieldOptions odd;
        odd.digits = 5;
        dec5 = type.Field("DEC5", hv::FieldType::Decimal, 0, odd);
        hv::FieldOptions even;
        even.digits = 4;
        dec4 = type.Field("DEC4", hv::FieldType::Decimal, 0, even);
        str = type.Field("STR", hv::FieldType::String, 4);
        cs = type.Field("CS", hv::FieldType::CString, 4);
        ps = type.Field("PS", hv::FieldType::PString, 4);
        over = type.Overlay(str, "OVER", hv::FieldType::Int32);
        hv::FieldOptions array;
        array.dimensions = {2};
        arr = type.Field("ARR", hv::FieldType::Int16, 0, array);
        type.BeginGroup("G");
        inner = type.Field("INNER", hv::FieldType::String, 2);
        type.EndGroup();
    }

    // The record cleared with fill, in a buffer of 0xAA bytes one byte longer.
    std::vector<uint8_t> Clear(int32_t fill) {
        // 0xAA occurs in none of the expected results, so a byte that Hol$CLEAR fails to write
        // can't pass as a cleared one.
        std::vector<uint8_t> buffer(type.Length() + 1, 0xAA);
        Hol$CLEAR(buffer.data(), type.Descriptor(), fill);
        EXPECT_EQ(buffer.back(), 0xAA) << "wrote past the record";
        return buffer;
    }

    std::vector<uint8_t> FieldBytes(const std::vector<uint8_t>& record, int field) {
        auto at = record.begin() + type.Offset(field);
        return std::vector<uint8_t>(at, at + type.Size(field));
    }

    hv::RecordType type;
    int b, s, us, l, ul, date, f, d, dec5, dec4, str, cs, ps, over, arr, inner;
};

TEST_F(HostClear, FillsEachFieldByTheHostsRules) {
    struct Case {
        int32_t fill;
        int field;
        std::vector<uint8_t> expected;
    };
    // Fill 0 gives zeros, or spaces in a String. Fill -1 gives the lowest value, which is 0 for
    // unsigned types, and 1 the highest. Another fill is repeated as a byte, so 7 makes an Int32
    // of four 7 bytes. A PString of size 4 filled with 1 gets its length, 3, before three 0xFF
    // bytes. Array elements are filled one by one: INT16_MIN appears twice as 00 80.
    const std::vector<Case> cases = {
        {0, b, Bytes({0})},
        {0, s, Bytes({0, 0})},
        {0, f, Repeat(4, 0)},
        {0, dec5, Repeat(3, 0)},
        {0, str, Repeat(4, ' ')},
        {0, cs, Repeat(4, 0)},
        {0, ps, Repeat(4, 0)},
        {0, inner, Repeat(2, ' ')},
        {-1, b, Bytes({0})},
        {-1, s, BytesOf<int16_t>(INT16_MIN)},
        {-1, us, Bytes({0, 0})},
        {-1, l, BytesOf<int32_t>(INT32_MIN)},
        {-1, ul, Repeat(4, 0)},
        {-1, date, Repeat(4, 0)},
        {-1, f, BytesOf<float>(-FLT_MAX)},
        {-1, d, BytesOf<double>(-DBL_MAX)},
        {-1, dec5, Bytes({0xF9, 0x99, 0x99})},
        {-1, dec4, Bytes({0xF0, 0x99, 0x99})},
        {-1, str, Repeat(4, 0)},
        {-1, arr, Bytes({0x00, 0x80, 0x00, 0x80})},
        {1, b, Bytes({0xFF})},
        {1, s, BytesOf<int16_t>(INT16_MAX)},
        {1, us, Bytes({0xFF, 0xFF})},
        {1, l, BytesOf<int32_t>(INT32_MAX)},
        {1, ul, Repeat(4, 0xFF)},
        {1, f, BytesOf<float>(FLT_MAX)},
        {1, d, BytesOf<double>(DBL_MAX)},
        {1, dec5, Bytes({0x09, 0x99, 0x99})},
        {1, dec4, Bytes({0x00, 0x99, 0x99})},
        {1, str, Repeat(4, 0xFF)},
        {1, cs, Repeat(4, 0xFF)},
        {1, ps, Bytes({3, 0xFF, 0xFF, 0xFF})},
        {1, arr, Bytes({0xFF, 0x7F, 0xFF, 0x7F})},
        {7, l, Repeat(4, 7)},
        {7, str, Repeat(4, 7)},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> record = Clear(c.fill);
        EXPECT_EQ(FieldBytes(record, c.field), c.expected) << type.Name(c.field) << " fill " << c.fill;
    }
}

TEST_F(HostClear, OverlaysKeepTheValueOfTheFieldBelow) {
    // OVER (an int32 over STR) would store 0 bytes; STR's spaces stay.
    std::vector<uint8_t> record = Clear(0);
    EXPECT_EQ(FieldBytes(record, over), Repeat(4, ' '));
}

TEST(HostQueue, ClearBindsAndFreeReleasesItems) {
    // The 20 is the item size and must match the buffer appended below.
    HostTypeDescriptor itemType{HOST_TYPE_QUEUE, "ITMLIST:ITMNAME", 0, nullptr, nullptr, nullptr, 20};
    HostQueue queue{};
    // A queue has no item type until Hol$CLEAR binds one, so an append before that is refused with
    // null.
    EXPECT_EQ(HvHost_QueueAppend(&queue, "unbound"), nullptr);
    Hol$CLEAR(&queue, &itemType, 0);
    EXPECT_EQ(queue.type, &itemType);
    EXPECT_EQ(queue.count, 0u);

    char item[20] = {};
    // The same buffer is reused for each append. Reading 'b' at index 1 afterwards proves that the
    // queue stores its own copy; indexes start at 0, so 3 is past the end.
    for (char c : {'a', 'b', 'c'}) {
        item[0] = c;
        ASSERT_NE(HvHost_QueueAppend(&queue, item), nullptr);
    }
    EXPECT_EQ(queue.count, 3u);
    EXPECT_EQ(static_cast<char*>(HvHost_QueueItem(&queue, 1))[0], 'b');
    EXPECT_EQ(HvHost_QueueItem(&queue, 3), nullptr);

    Hol$CLEAR(&queue, &itemType, 0);  // frees the items, stays bound
    EXPECT_EQ(queue.count, 0u);
    EXPECT_EQ(queue.first, nullptr);
    EXPECT_EQ(queue.type, &itemType);
    HvHost_QueueAppend(&queue, item);
    Hol$FREEqueue(&queue);
    EXPECT_EQ(queue.count, 0u);
    EXPECT_EQ(queue.last, nullptr);
}

// -------------------------------------------------------------- hash table

struct CountedElement {
    // Must stay the first member: DestroyCounted casts the HashElement pointer straight back to
    // the whole element.
    HashElement base;
    int payload;
};
int created = 0;
int destroyed = 0;

// The table sees only the base part. The 42 lets the test recognise that an element from HAdd
// really came from this factory.
HashElement* CreateCounted() {
    ++created;
    auto* element = new CountedElement{};
    element->payload = 42;
    return &element->base;
}

void DestroyCounted(HashElement* element) {
    ++destroyed;
    delete reinterpret_cast<CountedElement*>(element);
}

TEST(HostHashTable, FactoryElementsLiveUntilDeletedOrDestroyed) {
    // The counters are globals, so they are reset for the exact counts below to hold when the test
    // is repeated.
    created = destroyed = 0;
    {
        HashTable table(8);
        table.SetFactory(CreateCounted, DestroyCounted);
        // Keys that differ only in their last byte.
        std::vector<std::array<uint8_t, 8>> keys(1000);
        // The index is split over bytes 6 and 7, so all 1000 keys differ: 999 is stored as 0x03
        // and 0xE7.
        for (size_t i = 0; i < keys.size(); ++i) {
            keys[i].fill(0x11);
            keys[i][6] = static_cast<uint8_t>(i >> 8);
            keys[i][7] = static_cast<uint8_t>(i);
            HashElement* added = table.HAdd(keys[i].data());
            ASSERT_NE(added, nullptr);
            EXPECT_EQ(reinterpret_cast<CountedElement*>(added)->payload, 42);
            EXPECT_EQ(std::memcmp(added->key, keys[i].data(), 8), 0);
        }
        EXPECT_EQ(created, 1000);
        // Adding an existing key returns its element.
        HashElement* again = table.HAdd(keys[5].data());
        EXPECT_EQ(again, table.HFind(keys[5].data()));
        EXPECT_EQ(created, 1000);

        EXPECT_EQ(table.HDelete(keys[5].data()), 1);
        EXPECT_EQ(table.HDelete(keys[5].data()), 0);
        EXPECT_EQ(table.HFind(keys[5].data()), nullptr);
        EXPECT_NE(table.HFind(keys[999].data()), nullptr);
        EXPECT_EQ(destroyed, 1);
    }
    // Checked after the inner scope, because the table's destructor releases what is left: 1
    // deleted by hand and 999 here.
    EXPECT_EQ(destroyed, 1000);
}

TEST(HostHashTable, RefusesKeyLengthsItCannotHold) {
    EXPECT_EQ(Hol$HashCreate(0), nullptr);
    EXPECT_EQ(Hol$HashCreate(HASH_KEY_MAX + 1), nullptr);
    // A table that could not be made answers like an empty one.
    HashTable table(0);
    uint8_t key[4] = {};
    EXPECT_EQ(table.HAdd(key), nullptr);
    EXPECT_EQ(table.HFind(key), nullptr);
    EXPECT_EQ(table.HDelete(key), 0);
}

// ------------------------------------------------------- clock and events

TEST(HostClock, CountsHundredthsOfWallTime) {
    uint32_t start = Hol$clock();
    Hol$DELAY(60);
    // Unsigned subtraction stays right if the counter wraps between the readings: from 0xFFFFFFFE
    // to 4 gives 6.
    uint32_t elapsed = Hol$clock() - start;
    // At least 60 ms passed: 5 whole hundredths at least, however the two
    // readings fall on the clock's ticks.
    EXPECT_GE(elapsed, 5u);
}

int32_t CancelOn5697(int32_t event, intptr_t) { return event == 5697 ? 1 : 0; }

TEST(HostEvents, RecordedAndAnsweredByTheHandler) {
    hv::host::ClearEvents();
    // With no handler set the answer is 0, but the event is still recorded, which is why 5697
    // appears twice in the expected list.
    EXPECT_EQ(Wsl$DoEvent(5697, 0), 0);
    hv::host::SetEventHandler(CancelOn5697);
    EXPECT_EQ(Wsl$DoEvent(5697, 0), 1);
    EXPECT_EQ(Wsl$DoEvent(5698, 1), 0);
    // The handler is global state and would otherwise go on answering events of later tests.
    hv::host::SetEventHandler(nullptr);
    const std::vector<std::pair<int32_t, intptr_t>> expected = {{5697, 0}, {5697, 0}, {5698, 1}};
    EXPECT_EQ(hv::host::Events(), expected);
    hv::host::ClearEvents();
    EXPECT_TRUE(hv::host::Events().empty());

    EXPECT_EQ(Wsl$GetActiveWindow(), nullptr);
    int window = 0;
    HvHost_SetActiveWindow(&window);
    EXPECT_EQ(Wsl$GetActiveWindow(), &window);
    // The host holds the address of a local variable, so it is reset before that variable goes out
    // of scope.
    HvHost_SetActiveWindow(nullptr);
}

}  // namespace
