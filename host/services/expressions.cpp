// The expression services (hvrunx/expressions.h): binding a parsed filter to
// fields, checking its types, evaluating it and releasing it.
//
// Binding looks for a name among the fields of every file the driver has
// activated (an active file's HostFile is alive: the driver's block points at
// it) and lets the context choose, so that a name means the field of the table
// being built even when other declared files have a field of that name.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "expression_program.h"
#include "host_process.h"
#include "hvrunx/collation.h"

using namespace hvrunx;
using namespace hvrunx::expr;

namespace {

// The last failure of a parse or a bind, for the program.
struct ExpressionError {
    // Holds the complete text that is also posted as the file error, prefix included. It is empty
    // once a parse or bind has started without failing.
    std::string message;
    // The 1-based byte position in the filter text. It is 0 when there is no failure, and also
    // when the failure belongs to no place in the text, such as a missing context.
    int32_t position = 0;
};

ExpressionError& LastError() {
    static ExpressionError* error = new ExpressionError;  // never destroyed, as the host's process state
    return *error;
}

// Parse and bind call this before doing anything else, so that after a success
// HvHost_ExpressionError does not return the failure of an earlier call.
void ClearLastError() {
    ExpressionError& error = LastError();
    error.message.clear();
    error.position = 0;
}

// Keeps the failure for the program and posts it as the file error.
void Post(const Failure& failure) {
    ExpressionError& error = LastError();
    error.position = static_cast<int32_t>(failure.position);
    // Position 0 means that no token is to blame, so the number is left out of the message instead
    // of being shown as a misleading 0.
    error.message = failure.position != 0
                        ? "Filter error at position " + std::to_string(failure.position) + ": "
                        : std::string("Filter error: ");
    error.message += failure.what;
    Hol$setfileerror("", error.message.c_str());
}

// Runs a parse or bind body: a Failure or an exhausted heap is posted.
template <class R, class F>
R Reporting(R failed, F&& body) noexcept {
    return Guarded(failed, [&]() -> R {
        try {
            return body();
        } catch (const Failure& failure) {
            Post(failure);
        } catch (const std::bad_alloc&) {
            // Position 0 is passed because running out of memory says nothing about a place in the
            // filter.
            Post({0, "not enough memory"});
        }
        // Reached after either handler, so the caller gets the failed value (null for a parse, -1
        // for a bind) and finds the reason in LastError.
        return failed;
    });
}

// ------------------------------------------------------------------ binding

// A field is one element unless one of its dimensions is not 1.
bool IsArray(const HostFieldDescriptor& field) {
    // At most 21 entries of dimensions are looked at, even if the descriptor claims more. A field
    // with no dimensions skips the loop and counts as a single element.
    const int dimensions = std::min<int>(field.dimensionCount, 21);
    for (int i = 0; i < dimensions; ++i)
        if (field.dimensions[i] != 1) return true;
    return false;
}

// Compares names without regard to case, folding both sides with the runtime's own upper-casing.
// The casts to unsigned char keep bytes from 128 up from being passed as negative values.
bool SameName(const char* fieldName, size_t fieldLength, const std::string& name) {
    if (fieldLength != name.size()) return false;
    for (size_t i = 0; i < fieldLength; ++i) {
        if (Hol$isftoupper(static_cast<unsigned char>(fieldName[i])) !=
            Hol$isftoupper(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

// The size a fixed-size type must have; 0 for the types of declared size.
uint32_t FixedSize(uint8_t type) {
    switch (type) {
        case FIELD_BYTE:
            return 1;
        case FIELD_SHORT:
        case FIELD_USHORT:
            return 2;
        case FIELD_ULONG:
        case FIELD_DATE:
        case FIELD_LONG:
        case FIELD_TIME:
        case FIELD_REAL4:
            return 4;
        case FIELD_REAL8:
            return 8;
        // Strings, decimals, groups and unknown types all end here. Unreadable tells them apart
        // with further tests, so a new fixed-size type must be added above, or filters will refuse
        // it.
        default:
            return 0;
    }
}

bool IsTextType(uint8_t type) {
    return type == FIELD_STRING || type == FIELD_CSTRING || type == FIELD_PSTRING;
}

// Why a field that the context accepted cannot be read by a filter, or empty.
std::string Unreadable(const HostFieldDescriptor& field, uint32_t recordLength) {
    if (field.type == FIELD_GROUP) return "is a group";
    const uint32_t fixed = FixedSize(field.type);
    // Decimals and strings also have a fixed size of 0 but are readable at their declared size, so
    // both must be excluded before the type is refused.
    if (fixed == 0 && field.type != FIELD_DECIMAL && !IsTextType(field.type))
        return "has a type a filter cannot read";
    if (IsArray(field)) return "is an array";
    if (fixed != 0 && field.elementSize != fixed) return "has a size its type cannot have";
    if (field.type == FIELD_DECIMAL && field.elementSize == 0) return "has no digits";
    // The second test subtracts instead of adding offset and size, so no sum can wrap. The first
    // test has to come before it, as it keeps the subtraction from going below zero. In a 100-byte
    // record, a field of 8 bytes at offset 96 is refused because 8 is more than the 4 bytes left.
    if (field.offset > recordLength || field.elementSize > recordLength - field.offset)
        return "lies outside the record";
    return {};
}

// A decimal field may carry its places in its digit count, as digits + 32 x
// places (a count no decimal of at most 31 digits has otherwise): a table
// made with places keeps them that way and stays readable as whole digits by
// every program. The places count only when they fit the digits and the
// digits fit the field's size.
uint8_t DecimalPlaces(const HostFieldDescriptor& field) {
    if (field.type != FIELD_DECIMAL) return 0;
    const uint8_t digits = field.digits % 32;
    const uint8_t places = field.digits / 32;
    // Digits and a sign nibble need (digits + 2) / 2 bytes. A count of 69 splits into 5 digits and
    // 2 places; (5 + 2) / 2 is 3, so the places hold for a field of 3 bytes. For another size they
    // are dropped and the field reads as whole digits.
    return places <= digits && (digits + 2u) / 2 == field.elementSize ? places : 0;
}

// Gives back a field that the context refused. A context with its own releaseField takes over the
// disposal; otherwise the field is deleted here.
void Release(HostExprContext* context, HostUfo* field) {
    if (context->ops->releaseField != nullptr)
        context->ops->releaseField(context, field);
    else
        Hol$FreeUfo(field);
}

// The field that the name at position means: the first one, over the active
// files and their fields in declaration order, that the context accepts.
HostUfo* BindName(const std::string& name, uint32_t position, HostExprContext* context) {
    for (const auto& [file, record] : Process().files) {
        if (!record.active || file == nullptr) continue;
        const auto* type = static_cast<const HostTypeDescriptor*>(file->recordType);
        uint8_t* buffer = file->recordBuffer;
        const uint32_t recordLength = file->recordLength;
        if (type == nullptr || type->kind != HOST_TYPE_RECORD || type->fields == nullptr || buffer == nullptr)
            continue;
        // The descriptor's fields are counted from 1, so fieldCount itself is a valid index.
        for (uint32_t i = 1; i <= type->fieldCount; ++i) {
            const HostFieldDescriptor field = type->fields[i];
            // The name may fill its array with no terminating zero, so its length is bounded by
            // the array's size.
            if (!SameName(field.name, strnlen(field.name, sizeof field.name), name)) continue;
            // The address is fixed here, at bind time, while the bytes are read at each
            // evaluation. The record buffer must therefore stay where it is for as long as the
            // filter is bound; if it moves, the filter has to be bound again.
            auto* ufo =
                new HostUfo{buffer + field.offset, field.type, field.elementSize, DecimalPlaces(field)};
            // The context sees the field before its readability is checked. A refusal merely moves
            // the search on to the next field or file, which is how a field of the same name in
            // another table is passed over.
            if (context->ops->acceptsField(context, ufo) == 0) {
                Release(context, ufo);
                continue;
            }
            const std::string why = Unreadable(field, recordLength);
            // An accepted field that cannot be read ends the search with a failure. Going on would
            // silently bind the name to a different field than the one the context chose.
            if (!why.empty()) {
                Hol$FreeUfo(ufo);
                throw Failure{position, "field " + name + " " + why};
            }
            return ufo;
        }
    }
    throw Failure{position, "unknown field " + name};
}

void Unbind(HostParsed& parsed) {
    for (HostUfo*& field : parsed.fields) {
        Hol$FreeUfo(field);
        field = nullptr;
    }
    parsed.bound = false;
}

// ------------------------------------------------------------- type check

Kind KindOf(const HostUfo& field) { return IsTextType(field.type) ? Kind::Text : Kind::Number; }

const char* Described(Kind kind) {
    switch (kind) {
        case Kind::Number:
            return "a number";
        case Kind::Text:
            return "a string";
        default:
            return "a condition";
    }
}

// This test and the next rely on the declaration order of Op: an operator added inside either
// range is treated as arithmetic or as a comparison.
bool IsArithmetic(Op op) { return op >= Op::Add && op <= Op::Divide; }
bool IsComparison(Op op) { return op >= Op::Equal && op <= Op::GreaterEqual; }

const char* Spelling(Op op) {
    // Indexed by the numeric value of Op, so the entries must keep the order of the enum. The
    // three empty ones stand for the operands, which have no operator to spell.
    static const char* const kSpellings[] = {"",   "",  "",   "-", "+",  "-",   "*",  "/",  "=",
                                             "<>", "<", "<=", ">", ">=", "AND", "OR", "NOT"};
    return kSpellings[static_cast<int>(op)];
}

// Follows the kinds of the values through the steps; returns the deepest stack.
size_t CheckTypes(const HostParsed& parsed) {
    // Stands in for a value during the check: its kind, and the position to report if it turns out
    // to be misplaced.
    struct Typed {
        Kind kind;
        uint32_t position;
    };
    std::vector<Typed> stack;
    size_t deepest = 0;
    for (const Step& step : parsed.program.steps) {
        switch (step.op) {
            case Op::Number:
                stack.push_back({Kind::Number, step.position});
                break;
            case Op::Text:
                stack.push_back({Kind::Text, step.position});
                break;
            case Op::Field:
                // Needs the field to be bound already, since the kind comes from its type; this is
                // why binding precedes the type check.
                stack.push_back({KindOf(*parsed.fields[step.operand]), step.position});
                break;
            case Op::Negate:
                if (stack.back().kind != Kind::Number)
                    throw Failure{step.position,
                                  std::string("'-' needs a number, not ") + Described(stack.back().kind)};
                break;
            case Op::Not:
                // A number is let through here, and by AND and OR below, because TruthOf takes a
                // nonzero number as true.
                if (stack.back().kind == Kind::Text)
                    throw Failure{step.position, "NOT needs a condition, not a string"};
                stack.back() = {Kind::Truth, step.position};
                break;
            default: {
                // In postfix order the right operand was pushed last. After the pop, the left
                // operand is on top, and its slot receives the result, just as in Evaluate.
                const Typed right = stack.back();
                stack.pop_back();
                const Typed left = stack.back();
                const std::string spelling = Spelling(step.op);
                if (IsArithmetic(step.op)) {
                    // The result, a number, takes the left operand's place as it is.
                    const Typed wrong = left.kind != Kind::Number ? left : right;
                    if (wrong.kind != Kind::Number)
                        throw Failure{step.position,
                                      "'" + spelling + "' needs numbers, not " + Described(wrong.kind)};
                } else if (IsComparison(step.op)) {
                    if (left.kind == Kind::Truth || right.kind == Kind::Truth)
                        throw Failure{step.position, "'" + spelling + "' cannot compare conditions"};
                    if (left.kind != right.kind)
                        throw Failure{step.position, std::string("cannot compare ") + Described(left.kind) +
                                                         " with " + Described(right.kind)};
                    stack.back() = {Kind::Truth, step.position};
                } else {
                    if (left.kind == Kind::Text || right.kind == Kind::Text)
                        throw Failure{step.position, spelling + " needs conditions, not a string"};
                    stack.back() = {Kind::Truth, step.position};
                }
                break;
            }
        }
        // Measured after each step, so the peak is caught. A + B * C runs as A, B, C, *, + and
        // gives 3, though a single value is left at the end.
        deepest = std::max(deepest, stack.size());
    }
    // The one value left is the filter's result. A number is accepted as well as a condition; a
    // string has no truth value and is refused.
    if (stack.back().kind == Kind::Text)
        throw Failure{stack.back().position, "the filter is a string, not a condition"};
    return deepest;
}

// ------------------------------------------------------------- evaluation

template <class T>
T Load(const uint8_t* at) {
    T value;
    // Fields lie at whatever offset the record gives them, so the address may be unaligned for T.
    // Copying the bytes avoids reading through a misaligned pointer.
    std::memcpy(&value, at, sizeof value);
    return value;
}

Value Whole(int64_t whole) {
    Value value;
    value.integer = true;
    value.whole = whole;
    return value;
}

Value Floating(long double number, uint8_t precision) {
    Value value;
    value.number = number;
    value.precision = precision;
    // A NaN, whether stored in a real field or produced by arithmetic, becomes an unknown value.
    // It thus never reaches Order, which would report it as equal to everything.
    value.unknown = std::isnan(number);
    return value;
}

Value Unknown(Kind kind) {
    Value value;
    value.kind = kind;
    value.unknown = true;
    return value;
}

long double AsFloating(const Value& value) {
    return value.integer ? static_cast<long double>(value.whole) : value.number;
}

// Packed decimal: the high nibble of the first byte is the sign (nonzero:
// negative), then one digit per nibble, most significant first; the last
// `places` digits follow the point. With places the value is the nearest
// floating point number to the decimal, as a literal of the same digits is,
// so PRICE = 79.19 holds for a stored 79.19.
Value ReadDecimal(const uint8_t* at, uint32_t size, uint8_t places) {
    int64_t whole = 0;
    bool exact = true;
    long double number = 0;
    // Starts at nibble 1, as nibble 0 is the sign. The 3 bytes 00 79 19 (hex) with 2 places give
    // the digits 0, 7, 9, 1, 9, so whole becomes 7919 and the result is 7919 / 100 = 79.19.
    for (uint32_t nibble = 1; nibble < size * 2; ++nibble) {
        const uint8_t byte = at[nibble / 2];
        const int digit = nibble % 2 == 0 ? byte >> 4 : byte & 0x0F;
        // A nibble above 9 is no decimal digit, so the whole field counts as unknown rather than
        // as some number.
        if (digit > 9) return Unknown(Kind::Number);
        // Once a step overflows, exact stays false and whole is no longer used; number, built up
        // alongside, then supplies the value with floating point precision.
        exact = exact && !__builtin_mul_overflow(whole, 10, &whole) &&
                !__builtin_add_overflow(whole, digit, &whole);
        number = number * 10 + digit;
    }
    const bool negative = (at[0] >> 4) != 0;
    if (exact && places == 0) return Whole(negative ? -whole : whole);
    long double scale = 1;
    for (uint8_t i = 0; i < places; ++i) scale *= 10;
    // While the digits fit 64 bits, the integer replaces the running floating point sum, so that
    // rounding can come from this conversion and the division but not from each digit.
    if (exact) number = static_cast<long double>(whole);
    // Precision 0 leaves a comparison at full precision unless the other side comes from a real
    // field.
    return Floating((negative ? -number : number) / scale, 0);
}

Value Read(const HostUfo& field) {
    const uint8_t* at = field.address;
    switch (field.type) {
        case FIELD_BYTE:
            return Whole(at[0]);
        case FIELD_SHORT:
            return Whole(Load<int16_t>(at));
        case FIELD_USHORT:
            return Whole(Load<uint16_t>(at));
        case FIELD_ULONG:
        case FIELD_DATE:
        case FIELD_TIME:
            return Whole(Load<uint32_t>(at));
        case FIELD_LONG:
            return Whole(Load<int32_t>(at));
        case FIELD_REAL4:
            // Precision 2 marks a single, so that a REAL4 field holding 0.1 equals the literal
            // 0.1: CompareNumbers rounds both sides to single before comparing.
            return Floating(Load<float>(at), 2);
        case FIELD_REAL8:
            return Floating(Load<double>(at), 1);
        case FIELD_DECIMAL:
            return ReadDecimal(at, field.size, field.places);
        default:
            break;
    }
    // Only the three text types get here, since Unreadable refused other types at bind time. A
    // FIELD_STRING keeps its full size, trailing spaces included, which CompareTexts treats as
    // padding.
    Value value;
    value.kind = Kind::Text;
    value.text = at;
    value.length = field.size;
    if (field.type == FIELD_CSTRING) {
        value.length = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(at), field.size));
    } else if (field.type == FIELD_PSTRING) {
        value.text = at + 1;
        // The first byte is the length, limited to the bytes that follow it: in a field of 10
        // bytes, a length byte of 200 gives 9. The test for size 0 keeps size - 1 from wrapping to
        // a huge length.
        value.length = field.size == 0 ? 0 : std::min<uint32_t>(at[0], field.size - 1);
    }
    return value;
}

Value Arithmetic(Op op, const Value& left, const Value& right) {
    if (left.unknown || right.unknown) return Unknown(Kind::Number);
    // Integers stay exact as long as the result is an exact 64-bit integer. Otherwise the code
    // falls through to floating point, so a sum past the 64-bit range is approximated instead of
    // wrapping.
    if (left.integer && right.integer) {
        int64_t result = 0;
        bool overflow = false;
        switch (op) {
            case Op::Add:
                overflow = __builtin_add_overflow(left.whole, right.whole, &result);
                break;
            case Op::Subtract:
                overflow = __builtin_sub_overflow(left.whole, right.whole, &result);
                break;
            case Op::Multiply:
                overflow = __builtin_mul_overflow(left.whole, right.whole, &result);
                break;
            default:
                if (right.whole == 0) return Unknown(Kind::Number);
                // A remainder sends the division to floating point: 6 / 2 is the integer 3, but 7
                // / 2 is 3.5. A divisor of -1 goes there too, before the remainder is taken,
                // because the lowest 64-bit integer divided by -1 does not fit and is undefined in
                // C++.
                overflow = right.whole == -1 || left.whole % right.whole != 0;
                if (!overflow) result = left.whole / right.whole;
                break;
        }
        if (!overflow) return Whole(result);
    }
    const long double a = AsFloating(left);
    const long double b = AsFloating(right);
    // The result inherits the coarser precision of its operands, so a REAL4 field times a REAL8
    // field is later compared as a single.
    const uint8_t precision = std::max(left.precision, right.precision);
    switch (op) {
        case Op::Add:
            return Floating(a + b, precision);
        case Op::Subtract:
            return Floating(a - b, precision);
        case Op::Multiply:
            return Floating(a * b, precision);
        default:
            // Division by zero makes the value unknown, not a failure, so the filter still runs to
            // its end for that record.
            if (b == 0) return Unknown(Kind::Number);
            return Floating(a / b, precision);
    }
}

Value Negated(const Value& value) {
    if (value.unknown) return value;
    // The lowest 64-bit integer has no positive counterpart in 64 bits, so it is negated in
    // floating point below.
    if (value.integer && value.whole != std::numeric_limits<int64_t>::min()) return Whole(-value.whole);
    return Floating(-AsFloating(value), value.precision);
}

template <class T>
int Order(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

int CompareNumbers(const Value& left, const Value& right) {
    const uint8_t precision = std::max(left.precision, right.precision);
    const long double a = AsFloating(left);
    const long double b = AsFloating(right);
    // The coarsest precision on either side decides for both, and it comes before the integer
    // case: an integer compared with a REAL4 value is rounded to single too.
    if (precision == 2) return Order(static_cast<float>(a), static_cast<float>(b));
    if (precision == 1) return Order(static_cast<double>(a), static_cast<double>(b));
    if (left.integer && right.integer) return Order(left.whole, right.whole);
    return Order(a, b);
}

// By collating weight, the shorter text padded with spaces.
int CompareTexts(const Value& left, const Value& right, const std::array<uint8_t, 256>& weights) {
    // The loop runs to the longer length, so 'AB' equals 'AB  ', while 'AB' and 'ABC' are decided
    // by the weight of a space against that of C.
    const uint32_t length = std::max(left.length, right.length);
    const uint8_t space = weights[' '];
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t a = i < left.length ? weights[left.text[i]] : space;
        const uint8_t b = i < right.length ? weights[right.text[i]] : space;
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

Value Truth(bool truth) {
    Value value;
    value.kind = Kind::Truth;
    value.truth = truth;
    return value;
}

Value Comparison(Op op, const Value& left, const Value& right, const std::array<uint8_t, 256>& weights) {
    // An unknown operand leaves every comparison unknown, <> included, so neither A = 1 nor A <> 1
    // holds when A is unknown.
    if (left.unknown || right.unknown) return Unknown(Kind::Truth);
    const int order =
        left.kind == Kind::Text ? CompareTexts(left, right, weights) : CompareNumbers(left, right);
    switch (op) {
        case Op::Equal:
            return Truth(order == 0);
        case Op::NotEqual:
            return Truth(order != 0);
        case Op::Less:
            return Truth(order < 0);
        case Op::LessEqual:
            return Truth(order <= 0);
        case Op::Greater:
            return Truth(order > 0);
        default:
            return Truth(order >= 0);
    }
}

// 1 true, 0 false, -1 unknown; a number is true when it is not zero.
int TruthOf(const Value& value) {
    if (value.unknown) return -1;
    if (value.kind == Kind::Truth) return value.truth ? 1 : 0;
    return AsFloating(value) != 0 ? 1 : 0;
}

Value FromTruth(int truth) { return truth < 0 ? Unknown(Kind::Truth) : Truth(truth == 1); }

// Three-valued logic on the results of TruthOf. One false decides AND and one true decides OR even
// if the other side is unknown; otherwise an unknown side makes the result unknown. Unknown OR
// true is thus true, but unknown OR false is unknown.
Value Logic(Op op, int left, int right) {
    if (op == Op::And) {
        if (left == 0 || right == 0) return Truth(false);
        return FromTruth(left < 0 || right < 0 ? -1 : 1);
    }
    if (left == 1 || right == 1) return Truth(true);
    return FromTruth(left < 0 || right < 0 ? -1 : 0);
}

// Runs the steps over parsed.stack without checking bounds, relying on the depth and kinds that
// CheckTypes established at bind time. For QTY * 2 > 9 with QTY 5, the slots hold 5 and 2, then
// 10, then 10 and 9, then true, and 1 is returned. The stack is shared scratch, so one HostParsed
// can serve just one evaluation at a time.
int Evaluate(HostParsed& parsed) {
    std::vector<Value>& stack = parsed.stack;
    const Program& program = parsed.program;
    size_t top = 0;
    for (const Step& step : program.steps) {
        switch (step.op) {
            case Op::Number: {
                const Literal& literal = program.numbers[step.operand];
                stack[top++] = literal.integer ? Whole(literal.whole) : Floating(literal.number, 0);
                break;
            }
            case Op::Text: {
                const std::string& text = program.texts[step.operand];
                Value value;
                value.kind = Kind::Text;
                // Points into the program's own string without copying it, so the literals must
                // not change while the filter is evaluated.
                value.text = reinterpret_cast<const uint8_t*>(text.data());
                value.length = static_cast<uint32_t>(text.size());
                stack[top++] = value;
                break;
            }
            case Op::Field:
                stack[top++] = Read(*parsed.fields[step.operand]);
                break;
            case Op::Negate:
                stack[top - 1] = Negated(stack[top - 1]);
                break;
            case Op::Not: {
                const int truth = TruthOf(stack[top - 1]);
                // 1 - truth swaps 0 and 1; an unknown value stays unknown when negated.
                stack[top - 1] = FromTruth(truth < 0 ? -1 : 1 - truth);
                break;
            }
            default: {
                const Value& right = stack[top - 1];
                // The left operand's slot also takes the result. This works because each function
                // returns a new Value, assigned after both operands have been read.
                Value& left = stack[top - 2];
                if (IsArithmetic(step.op))
                    left = Arithmetic(step.op, left, right);
                else if (IsComparison(step.op))
                    left = Comparison(step.op, left, right, parsed.weights);
                else
                    left = Logic(step.op, TruthOf(left), TruthOf(right));
                --top;
                break;
            }
        }
    }
    return TruthOf(stack[0]);
}

}  // namespace

extern "C" {

// Returns an unbound filter that the caller releases with Hol$FreeParsed. Until Hol$AnnotateParsed
// succeeds, evaluating it gives unknown.
HVRUNX_API HostParsed* Hol$ParseCString(const char* text) {
    return Reporting(static_cast<HostParsed*>(nullptr), [&]() -> HostParsed* {
        ClearLastError();
        if (text == nullptr) throw Failure{0, "no filter text"};
        auto* parsed = new HostParsed;
        try {
            parsed->program = Parse(text);
        } catch (...) {
            delete parsed;
            throw;
        }
        // One null entry per name, so that the operand of a Field step indexes both names and
        // fields.
        parsed->fields.assign(parsed->program.names.size(), nullptr);
        return parsed;
    });
}

HVRUNX_API int32_t Hol$AnnotateParsed(HostParsed* parsed, HostExprContext* context) {
    return Reporting(-1, [&]() -> int32_t {
        ClearLastError();
        if (parsed == nullptr) throw Failure{0, "no filter to bind"};
        if (context == nullptr || context->ops == nullptr || context->ops->acceptsField == nullptr)
            throw Failure{0, "no context to bind the filter in"};
        // Drops the previous binding first, so a filter can be bound repeatedly. If this bind then
        // fails, the filter is left unbound and does not fall back to its old fields.
        Unbind(*parsed);
        for (const Step& step : parsed->program.steps) {
            if (step.op != Op::Field) continue;
            parsed->fields[step.operand] =
                BindName(parsed->program.names[step.operand], step.position, context);
        }
        const size_t depth = CheckTypes(*parsed);
        uint8_t collation[HOST_COLLATION_SIZE];
        Hol$AccessColSeqInfo(collation, HOST_COLSEQ_CURRENT);
        // The weights are copied, so a later change of the collating sequence does not reach this
        // filter until it is bound again.
        std::memcpy(parsed->weights.data(), collation + HOST_COLLATION_ANSI_WEIGHTS, parsed->weights.size());
        parsed->stack.assign(depth, Value{});
        // Set last, once fields, weights and stack are ready. After a failure above, bound is
        // still false, and fields already found are deleted by the next Unbind.
        parsed->bound = true;
        return 0;
    });
}

HVRUNX_API int32_t Hol$EvalS(HostParsed* parsed, int32_t select) {
    const int truth =
        Guarded(-1, [&] { return parsed != nullptr && parsed->bound ? Evaluate(*parsed) : -1; });
    // With select set, 0 means that the record passes and 1 that it does not, and an unknown
    // result counts as not passing. Without it the caller gets 1, 0 or -1 and can tell false from
    // unknown.
    if (select != 0) return truth == 1 ? 0 : 1;
    return truth;
}

HVRUNX_API void Hol$FreeParsed(HostParsed* parsed) {
    Guarded([&] {
        if (parsed == nullptr) return;
        // The fields are plain pointers that deleting the HostParsed would not free, so they have
        // to go first.
        Unbind(*parsed);
        delete parsed;
    });
}

// Gives the address computed at bind time, inside the record buffer, which the field does not own.
HVRUNX_API void* Hol$AddressUfo(HostUfo* field) { return field != nullptr ? field->address : nullptr; }

HVRUNX_API void Hol$FreeUfo(HostUfo* field) { delete field; }

HVRUNX_API const char* HvHost_ExpressionError(int32_t* position) {
    return Guarded(kEmptyText, [&] {
        const ExpressionError& error = LastError();
        if (position != nullptr) *position = error.position;
        // Points into the stored message, so the caller must copy the text if it is needed after
        // the next parse or bind.
        return error.message.c_str();
    });
}

}  // extern "C"
