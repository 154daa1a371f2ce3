#include "key_state.h"

#include <cstring>

#include "blocks/control_blocks.h"
#include "storage/internal_error.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "tables/entry_layout.h"

namespace pwk::tool {
namespace {

// Direct open, read only, other processes and the driver's own open of the
// file may go on reading and writing.
constexpr uint32_t kReadOnlySharedMode = 0x100;
constexpr char kSeparator[] = "\\!";

}  // namespace

bool ReadPendingFrom(Table& table, const std::string& owner, std::vector<uint32_t>* pendingFrom,
                     std::string* problem) {
    const Drv_FCB* block = table.File().Block();
    if (block == nullptr || block->fileName == nullptr) {
        *problem = "the table is not open";
        return false;
    }
    // The driver keeps the normalized name of the open, the table part after
    // the last separator.
    std::string fileName = block->fileName;
    const size_t separator = fileName.rfind(kSeparator);
    if (separator != std::string::npos) fileName.erase(separator);

    uint8_t key[kStatisticsKeyLength];
    std::memcpy(key, block->tableNumber, kRawNumberLength);
    key[kKindOffset] = kStatisticsKind;
    const size_t keyCount = table.Layout().keys.size();
    pendingFrom->assign(keyCount, 0);

    PwkFile file;
    try {
        const uint32_t error =
            file.Open(fileName.c_str(), kReadOnlySharedMode, owner.empty() ? nullptr : owner.c_str());
        if (error != 0) {
            *problem = "cannot read the keys' state (error " + std::to_string(error) + ")";
            return false;
        }
        for (size_t k = 0; k < keyCount; ++k) {
            key[5] = static_cast<uint8_t>(k);
            const TreeEntry* record = FindExact(file, key, kStatisticsKeyLength);
            if (record != nullptr && ClassifyEntry(record) == EntryKind::kStatistics)
                (*pendingFrom)[k] = StatisticsRebuildFrom(record);
        }
        file.EndOperation();
        file.Close();
    } catch (const InternalError& error) {
        *problem = "cannot read the keys' state (internal error " + std::to_string(error.code) + ")";
        return false;
    }
    return true;
}

}  // namespace pwk::tool
