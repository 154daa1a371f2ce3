// The internal-error trap: how an inconsistency found deep inside an operation
// reaches the host.
//
// RaiseInternalError (storage/internal_error.h) calls ReportInternalError, which
// records the file error with the host, and then throws InternalError. The entry
// function catches it where it arms the trap (before dispatching and before the
// post-operation step), takes back the changes of the failing call (its
// savepoint, storage/savepoint.h) and turns it into CatchInternalError: the
// table stores the code and refuses every further operation but close and name
// with 90 until it is closed (CheckStoredError). Refusing and closing take back
// nothing: what the table's file holds uncommitted then is other calls' work.
//
// The trap buffer is one process-wide 60-byte area, the size of the host's jump
// buffer. Each call saves it on entry and puts it back on exit, and arms it for
// itself while it runs a handler, so the buffer always names the innermost
// active call: after a nested call (a host event that re-enters the driver)
// returns, the outer call's trap is intact.
//
// Process-wide state, single-threaded as the host calls the driver.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"

namespace pwk {

#pragma pack(push, 1)
struct TrapFrame {
    uint32_t armed;  // nonzero while a call's trap is armed
    uint32_t depth;  // nesting depth of the call that armed it (1 = outermost)
    Drv_FCB* block;  // that call's block, or null
};

struct TrapBuffer {
    TrapFrame frame;
    uint8_t unused[60 - sizeof(TrapFrame)];
};
#pragma pack(pop)
static_assert(sizeof(TrapBuffer) == 60, "the trap buffer has the size of the host's jump buffer");

TrapBuffer& ProcessTrap();
void ArmTrap(Drv_FCB* block, uint32_t depth);

// Set by the first CheckStoredError of the process and never cleared. Before it
// is set, an internal error is reported as a host runtime error.
bool TrapInUse();
// The file name the message choice tests: set by CheckStoredError and by the
// table open. The text belongs to the block it came from.
void SetCurrentFileName(const char* name);
const char* CurrentFileName();

// Records an internal error with the host (installed as the reporter of
// RaiseInternalError).
void ReportInternalError(int32_t code);

// The result code for an internal error caught by the call of `block`: 37
// without a block, otherwise 90 with the code stored in the block.
int32_t CatchInternalError(Drv_FCB* block, int32_t code);

// Before every operation on a local table: 90 (with the file error recorded
// again) when the table holds a stored internal error, except for close, which
// marks the block open so that the close runs, and name.
int32_t CheckStoredError(Drv_FCB* block, int32_t operation);

// The message text of an internal error: host message 4101, cut to 219
// characters, or the driver's own text when the host has none.
const char* InternalErrorMessage();

// Test support: forgets the trap-in-use flag and the current file name, as at
// library load.
void ResetTrapForTesting();

}  // namespace pwk
