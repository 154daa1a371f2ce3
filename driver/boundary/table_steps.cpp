#include "boundary/table_steps.h"

namespace pwk {

// No table of this build is ever open (see the header), so there is nothing to
// finish or commit.
int32_t PostOperationStep(Drv_FCB* /*block*/, int32_t /*operation*/) { return 0; }

int32_t CommitAndReadMode(Drv_FCB* /*block*/) { return 0; }

}  // namespace pwk
