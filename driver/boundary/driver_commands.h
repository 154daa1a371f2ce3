// Driver command strings: the text commands a program sends to a declared file
// (operation 60).
//
// A command queries a setting, or sets it and answers the value it had before.
// The registration query "REGISTER" is answered for every file, also a
// redirected one; the other commands are recognised, in this order, by
//   "PNM=" at the start (case matters)   the table name after the given one
//   "TCF" anywhere (case matters)    the process-wide transaction control file
//   "FULLBUILD" at the start, any case   the open-table flag OPEN_FULL_BUILD
//   "FLAGS" at the start, any case   the table's flags number, kept as the
//                                    rebuild-from number of its own statistics
//                                    record
//   "PAGESTORE", "PROCESSSTORE", "BATCHPAGES", "BATCHOPS" at the start, any
//                                    case: the driver's own settings of the
//                                    store of decoded pages and of batched
//                                    writes (driver_commands.cpp, kSettings)
//   "PNM=" anywhere (case matters)   as at the start
// "PNM=" at the start is tested first, so that a walk over the names goes on
// past a table whose name holds "TCF". A command is read over its whole given
// length: one that holds a NUL is none of them. Anything else, FLAGS, PNM and
// the settings of a file on a table that is not open, a setting given a value
// it refuses, and a PNM walk past the last name answer empty.
// No command fails: the result is always 0.
//
// Answers live in process-wide buffers: the registration query's and the FLAGS
// number's and a setting's until the next query of their own kind, the PNM name until the next
// PNM command, the TCF name until the name has changed twice. The host never
// calls the driver on two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "blocks/control_blocks.h"
#include "boundary/dispatcher.h"

namespace pwk {

// True for the exact text "REGISTER", compared over the command's whole given
// length ("REGISTER" followed by a NUL and more is not the query).
bool IsRegistrationQuery(const char* command, size_t length);
// Answers the registration query: the text is the address of PWK_DrvReg in
// unsigned decimal; returns that address. A block that is not open is marked
// to be freed at the end of the call, so the query leaves nothing behind.
intptr_t AnswerRegistrationQuery(Drv_FCB* block, const char** text, int32_t* length);

// Runs every command but the registration query on a file that is not
// redirected; the command is NUL-terminated and holds no other NUL. *text and
// *length are the answer, null and 0 when empty.
int32_t RunDriverCommand(Drv_FCB* block, const char* command, const char** text, int32_t* length);

// The handler of operation 60: string 1 is the command.
int32_t CommandHandler(CallContext& call);

// Sets or clears the full-build option of the block's table.
void SetFullBuildOption(Drv_FCB* block, bool on);

// A NUL-terminated copy of a host string argument, null when the host's
// conversion gives no text.
using StringCopy = std::unique_ptr<char, decltype(&std::free)>;
StringCopy CopyStringArgument(const HostString& string);

}  // namespace pwk
