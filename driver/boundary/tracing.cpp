#include "boundary/tracing.h"

namespace pwk {

void ReadTraceSettings(Drv_FCB* block) { block->traceSwitch = 0; }

}  // namespace pwk
