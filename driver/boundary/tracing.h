// Per-file tracing of calls.
//
// The entry function reads a file's trace settings once, when it creates the
// file's block, and traces every call of a block whose trace switch is on
// through the host's drv_TraceOp.
#pragma once

#include "blocks/control_blocks.h"

namespace pwk {

// Fills the block's trace switch, details level and trace file name from the
// profile. This build reads no profile yet: the switch stays 0, so no call is
// traced.
void ReadTraceSettings(Drv_FCB* block);

}  // namespace pwk
