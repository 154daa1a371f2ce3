// Per-file tracing of calls.
//
// A file's trace settings live in its block: the trace switch, the details
// level and the trace file name (null while tracing is off, never cut: the
// host opens it as given). The entry function reads them from the user's
// profile when it creates the block, and traces every call of a block whose
// switch is on through the host's drv_TraceOp, which writes the lines; a
// program changes them later through the trace properties (29443 the file,
// 29481 the details level) and appends lines of its own (29442).
//
// Profile section "QVPINEWICK":
//   "Profile"    trace switch: the low 8 bits; nonzero traces the file
//   "TraceFile"  the trace file's name; missing or empty: "PINEWICK.LOG"
//   "Details"    details level: the low 8 bits
// A file whose declaration asks for gated details (attribute bit 0) takes the
// "Details" setting only when its driver options include "ALLOWDETAILS", in
// any letter case; otherwise its details level stays 0.
//
// Tracing never fails an operation: a profile without the section, a name the
// trace file cannot be opened under, a write that fails all leave the call's
// result as it is.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"

namespace pwk {

inline constexpr char kTraceSection[] = "QVPINEWICK";
inline constexpr char kDefaultTraceFile[] = "PINEWICK.LOG";

// The longest trace file name the profile may give: 260 characters on
// Windows, the path limit on Linux. A longer setting is taken as no name (the
// default), never cut: a cut name could be another file, which the trace
// would then be appended to.
#if defined(_WIN32)
inline constexpr uint32_t kTraceNameLimit = 260;
#else
inline constexpr uint32_t kTraceNameLimit = 4095;
#endif

// Fills the new block's trace switch, details level and trace file name from
// the profile. Left off when memory runs out.
void ReadTraceSettings(Drv_FCB* block);
// The details level from the profile, through the gate described above.
void ReadDetailsLevel(Drv_FCB* block);

// 29443: a non-empty name switches tracing on to that file, an empty one (or
// none) switches it off and releases the name. Either way a trace file handle
// the block holds is closed and forgotten: it belongs to the old name.
void SetTraceFile(Drv_FCB* block, const char* name);
// 29481: the value as a long integer, its low 8 bits.
void SetTraceDetails(Drv_FCB* block, const char* value);
// 29442: while tracing is on, appends the text's length bytes and CR LF at the
// end of the trace file, through the block's trace file handle when it holds
// one, else through a handle opened (or, for a missing file, created) for this
// line. Does nothing while tracing is off.
void AppendTraceLine(Drv_FCB* block, const char* text, int32_t length);

}  // namespace pwk
