// Operations 71 (set a file property) and 72 (get one).
//
// The property number arrives as decimal text. Redirection owns 29510 when it
// is set; 29441, the logout membership, is answered here for a local file.
// Every other number goes first to the description's property routines
// (GetProperty, SetProperty); a number they do not answer gets the default
// handling here: 29232 is the full-build option (the open-table flag
// OPEN_FULL_BUILD, also reached by the "FULLBUILD" command), any other number
// is ignored when set (result 0) and answered empty when read.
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
// The table's membership in the host's logout (its transaction): set adds the
// file (a value of 0 or more) or removes it (a negative value), only for a
// table the host has open (else 37), with the host's answer as the error; get
// answers the host's logout number of the file.
inline constexpr int32_t kLogoutProperty = 29441;

// The description's property routines: the index selects the table (0), field
// N (N > 0) or the N-th memo that is not a BLOB (-N). They return whether they
// answered the number; an answered number may also set *error. They answer
// nothing yet: every number takes the default handling.
bool GetProperty(Drv_FCB* block, const char* number, int32_t index, const void* registration,
                 const char** text, int32_t* length, int32_t* error);
bool SetProperty(Drv_FCB* block, const char* number, int32_t index, const char* value, int32_t valueLength,
                 int32_t* error);

// The full-build option's value text (see above).
bool FullBuildValueIsOn(const char* value);

// Argument 0 is the index. 71: string 1 the value, string 2 the number.
// 72: string 1 the number; the answer is the string result.
int32_t SetPropertyHandler(CallContext& call);
int32_t GetPropertyHandler(CallContext& call);

}  // namespace pwk
