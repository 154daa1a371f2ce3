// The inside of a parsed filter (the language is described in
// hvrunx/expressions.h), shared by the parser and the services.
//
// A parsed filter is a program in postfix order: each step pushes a value (a
// number, a string literal, a field) or replaces the values on top of the
// stack by its operator's result. The parser recurses only through
// parentheses, NOT and signs, whose nesting it limits; chains of binary
// operators are parsed in loops and evaluated over an explicit stack, so no
// filter, however long, deepens the C stack beyond that limit.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hvrunx/expressions.h"

// One field of one record buffer. The bytes are read at evaluation time.
struct HostUfo {
    uint8_t* address;
    uint8_t type;        // FIELD_*
    uint32_t size;       // bytes of the field
    uint8_t places = 0;  // decimals: digits after the point
};

namespace hvrunx::expr {

enum class Op : uint8_t {
    Number,  // operand: index into numbers
    Text,    // operand: index into texts
    Field,   // operand: index into names (and fields)
    Negate,
    Add,
    Subtract,
    Multiply,
    Divide,
    Equal,
    NotEqual,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
    And,
    Or,
    Not,
};

struct Step {
    Op op;
    uint32_t position;  // 1-based byte position of its token in the text
    uint32_t operand;
};

// A number literal: exact when it is a whole number within 64 bits.
struct Literal {
    bool integer;
    int64_t whole;
    long double number;
};

enum class Kind : uint8_t { Number, Text, Truth };

// One value on the evaluation stack. Numbers are exact integers (integer set,
// whole) or floating point (number); precision says at which precision a
// comparison looks at them: 0 any, 1 double, 2 single (values computed from
// real64 and real32 fields). Texts point into the record buffer or a literal.
struct Value {
    Kind kind = Kind::Number;
    bool unknown = false;
    bool integer = false;
    bool truth = false;
    uint8_t precision = 0;
    int64_t whole = 0;
    long double number = 0;
    const uint8_t* text = nullptr;
    uint32_t length = 0;
};

// A fault in the filter at a 1-based position of its text (0: none).
struct Failure {
    uint32_t position;
    std::string what;
};

// Parses text into steps and literals (throws Failure).
struct Program {
    std::vector<Step> steps;
    std::vector<Literal> numbers;
    std::vector<std::string> texts;
    std::vector<std::string> names;
};
Program Parse(const char* text);

}  // namespace hvrunx::expr

struct HostParsed {
    hvrunx::expr::Program program;
    std::vector<HostUfo*> fields;  // parallel to program.names; null while unbound
    bool bound = false;
    std::array<uint8_t, 256> weights{};      // collating weights of the program's bytes
    std::vector<hvrunx::expr::Value> stack;  // evaluation scratch, sized when bound
};
