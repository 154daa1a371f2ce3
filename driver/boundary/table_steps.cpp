/*
 * Forwards the boundary's two table steps to FinishOperation and CommitTable, converting their
 * results to int32_t.
 */
#include "boundary/table_steps.h"

#include "tables/finish.h"

namespace pwk {

int32_t PostOperationStep(Drv_FCB* block, int32_t operation) {
    return static_cast<int32_t>(FinishOperation(block, operation));
}

int32_t CommitAndReadMode(Drv_FCB* block) { return static_cast<int32_t>(CommitTable(block)); }

}  // namespace pwk
