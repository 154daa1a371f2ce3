// Operations 71 (set a file property), 72 (get one) and 86 (get a key
// property), and the description's answer to 79 (get a BLOB property).
//
// The property number arrives as decimal text of digits only ("29232x" is no
// number). Redirection owns 29510 when it is set. Every other number goes
// first to the description's property routines (describe/properties.h); a
// number they do not answer gets the default handling here:
//   - 29232 is the full-build option (the open-table flag OPEN_FULL_BUILD, also
//     reached by the "FULLBUILD" command);
//   - a number that the description defines but does not set (a read-only
//     number, an index that names nothing) is refused with 80 when set, so that
//     a program never takes a setting without effect for success;
//   - any other number is ignored when set (result 0) and answered empty.
//
// The full-build option's values: get answers "1" when it is set and empty
// otherwise; set switches it on for a value that, without surrounding blanks,
// is "ON", "TRUE" or "YES" in any letter case or a decimal integer other than
// zero (so "1", the get form's answer, sets it), and off for anything else,
// the empty value included.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"
#include "boundary/dispatcher.h"

namespace pwk {

inline constexpr int32_t kFullBuildProperty = 29232;
inline constexpr int32_t kRedirectionProperty = 29510;

// The full-build option's value text (see above).
bool FullBuildValueIsOn(const char* value);

// Argument 0 is the index. 71: string 1 the value, string 2 the number.
// 72: string 1 the number; the answer is the string result.
int32_t SetPropertyHandler(CallContext& call);
int32_t GetPropertyHandler(CallContext& call);
// Key operation; argument 0 is the component index, string 1 the number.
int32_t GetKeyPropertyHandler(CallContext& call);
// Operation 79's first step: the description's answer for the number with the
// BLOB number as index. True when it answered (the answer is then the string
// result and *error its result).
bool DescribeForBlobProperty(CallContext& call, const char* number, int32_t blob, int32_t* error);

}  // namespace pwk
