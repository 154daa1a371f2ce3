// The host's expression services: filters over the fields of a declared file.
//
// A driver that builds an index with a filter parses the filter's text once
// (Hol$ParseCString), binds its names to fields of the table being built
// (Hol$AnnotateParsed, through a context the driver supplies), evaluates it
// once per record with the record's image in the table's record buffer
// (Hol$EvalS) and releases it (Hol$FreeParsed).
//
// The language
// ------------
//   filter     := or-expr
//   or-expr    := and-expr { OR and-expr }
//   and-expr   := not-expr { AND not-expr }
//   not-expr   := NOT not-expr | comparison
//   comparison := sum [ ( "=" | "<>" | "<" | "<=" | ">" | ">=" ) sum ]
//   sum        := product { ( "+" | "-" ) product }
//   product    := unary { ( "*" | "/" ) unary }
//   unary      := ( "-" | "+" ) unary | primary
//   primary    := number | string | name | "(" or-expr ")"
//   number     := digits [ "." [ digits ] ] | "." digits
//   string     := "'" { any byte but "'" | "''" } "'"
//               | '"' { any byte but '"' | '""' } '"'
//   name       := ( letter | "_" ) { letter | digit | "_" | ":" }
//
// Blanks (space, tab, CR, LF) separate tokens. AND, OR and NOT are keywords
// in any case and cannot name fields; letters are the ASCII letters. NOT
// binds looser than a comparison ("NOT A = 1" is "NOT (A = 1)"), AND tighter
// than OR, and comparisons do not chain ("A < B < C" does not parse). A
// number has no exponent; "-5" is the unary minus applied to 5. Inside a
// string the delimiter is written twice ('O''Brien'); every other byte,
// accented letters included, stands for itself in the program's character set.
// Parentheses, NOT and signs nest at most 100 deep; a text has at most 1 MiB.
//
// A name is a field of the table, matched against the fields' names without
// regard to case (both upper-cased by the program's collation). The binder
// offers the context each field of that name of each file the driver has
// activated (files in no particular order, fields in declaration order) and
// binds the first one the context accepts.
//
// Types: numbers, strings and conditions.
//   - Fields of types byte, int16, uint16, uint32, int32, date (a day number),
//     time (hundredths since midnight), real32, real64 and decimal are numbers
//     (a decimal whose digit count is digits + 32 x places, places <= digits,
//     reads with its places: 12345 with 2 places is 123.45, the floating
//     point number nearest to it);
//     string, cstring and pstring fields are strings (a cstring up to its first
//     zero byte, a pstring as long as its length byte says, cut to the field).
//     Groups, arrays and other types cannot be named in a filter.
//   - + - * / take numbers. Whole numbers (integer and decimal fields, numbers
//     without a fraction, and sums, differences, products and exact quotients
//     of them) are exact while they fit in 64 bits, so a decimal of up to 18
//     digits always is; other numbers are floating point of at least double
//     precision. A value computed from a real32 (real64) field compares at
//     single (double) precision: a real32 field holding 0.1 equals 0.1.
//   - Comparisons take two numbers or two strings and give a condition.
//     Strings compare by the weights of the program's collating sequence that
//     is current when the filter is bound (Hol$AccessColSeqInfo: "e" < "é" <
//     "f", "a" and "A" distinct), the shorter one padded with spaces, so
//     trailing spaces never matter ('ABC' = 'ABC   ').
//   - AND, OR and NOT take conditions or numbers (a number is true when it is
//     not zero); the filter itself is a condition or a number.
//   Anything else (a string compared with a number, a string added to a number,
//   two conditions compared, a filter that is a string) is a type error, found
//   when the filter is bound.
//
// Division by zero, and a real field that holds no number (NaN) or a decimal
// field with a nibble above 9, give an unknown value. Unknown propagates
// through arithmetic and comparisons; NOT unknown is unknown; false AND
// unknown is false, true OR unknown is true, any other mix with unknown is
// unknown. A filter keeps the records for which it is true: an unknown
// result leaves the record out, and never fails the build.
//
// Errors
// ------
// A filter that does not parse fails Hol$ParseCString; an unknown name, a
// field that cannot be read or a type error fails Hol$AnnotateParsed. Either
// posts the message as the host's file error (Hol$setfileerror, code text
// empty, message "Filter error at position P: WHAT"), where P is the 1-based
// byte position in the filter's text of the fault: the offending token, the
// operator of a type error, the end of the text plus one for a filter that
// stops short. A fault without a place (no text, no context, no memory) reads
// "Filter error: WHAT". The message is also kept for the program
// (HvHost_ExpressionError). Examples of WHAT: "unknown field NAMEX", "'(' is
// not closed", "')' has no matching '('", "unexpected '*'", "the string is not
// closed", "cannot compare a string with a number".
//
// Like every service these have C linkage and never let an exception out.
#pragma once

#include <stdint.h>

#include "hvrunx/services.h"

#ifdef __cplusplus
extern "C" {
#endif

// A parsed filter, owned by its caller until Hol$FreeParsed.
typedef struct HostParsed HostParsed;
// A field reference: one field of one declared file's record buffer, made by
// the binder for each field that a name could mean. Owned by whoever holds
// it: the binder hands each one to the context (operation 1); the references
// the context accepts belong to the parsed filter (Hol$FreeParsed releases
// them), each one it declines goes back to the context (operation 4), which
// releases it with Hol$FreeUfo.
typedef struct HostUfo HostUfo;

// The context that the binder consults: an object whose first member points at
// a table of four operations, in this slot order. The host calls each with the
// context itself as the first argument. A context may carry anything after
// its first member.
typedef struct HostExprContext HostExprContext;
typedef struct HostExprContextOps {
    // (1) Whether the field the reference denotes belongs to the table being
    // built: 1 (any nonzero) yes, the binder binds the name to it; 0 no.
    int32_t (*acceptsField)(HostExprContext* context, HostUfo* field);
    // (2), (3) Reserved: this host never calls them; a context fills them
    // with functions that do nothing (or null).
    void (*reserved2)(HostExprContext* context);
    void (*reserved3)(HostExprContext* context);
    // (4) Takes back a reference that operation 1 declined; the context
    // releases it (Hol$FreeUfo). The binder never touches it again; when
    // the slot is null the binder releases the reference itself.
    void (*releaseField)(HostExprContext* context, HostUfo* field);
} HostExprContextOps;
struct HostExprContext {
    const HostExprContextOps* ops;
};

// Parses a NUL-terminated filter text. Returns the parsed filter, or null when
// the text does not parse or is null, with the error posted (see Errors).
HVRUNX_API HostParsed* Hol$ParseCString(const char* text);

// Binds every name of the filter to a field of a declared file that the driver
// has activated: for each candidate field of that name it makes a reference
// and asks the context's operation 1; a declined reference goes to operation
// 4. Then checks the filter's types and takes a copy of the program's current
// collating sequence for its string comparisons. Binding again releases the
// previous binding first.
// Returns 0 when the filter is bound; -1 when it is not (null arguments, an
// unknown name, a field that cannot be read, a type error), with the error
// posted. A filter that failed to bind evaluates as unknown.
HVRUNX_API int32_t Hol$AnnotateParsed(HostParsed* parsed, HostExprContext* context);

// Evaluates a bound filter over the current bytes of its fields.
//   select nonzero (the driver passes 1): answers 1 for a record to leave out
//     (the filter is false or unknown), 0 for a record to keep (true);
//   select 0: answers the filter's truth, 1 true, 0 false, -1 unknown.
// A null or unbound filter is unknown.
HVRUNX_API int32_t Hol$EvalS(HostParsed* parsed, int32_t select);

// Releases the filter with every field reference bound in it. Null is ignored.
HVRUNX_API void Hol$FreeParsed(HostParsed* parsed);

// The address of the first byte of the reference's field in its record buffer;
// null for a null reference.
HVRUNX_API void* Hol$AddressUfo(HostUfo* field);

// Releases a field reference. Null is ignored.
HVRUNX_API void Hol$FreeUfo(HostUfo* field);

// Program side (the driver never calls it): the message of the last failed
// parse or bind ("" when the last call succeeded), and its position (0 when
// none) in *position when position is not null.
HVRUNX_API const char* HvHost_ExpressionError(int32_t* position);

#ifdef __cplusplus
}
#endif
