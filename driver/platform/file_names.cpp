// The whole-file copy that both builds share (file_names.h).
#include "platform/file_names.h"

#include <vector>

namespace pwk::os {

uint32_t CopyToFile(File& source, const char* to) {
    constexpr uint32_t kChunk = 64 * 1024;
    std::unique_ptr<File> target;
    uint32_t error = File::Open(to, Access::ReadWrite, Sharing::None, Disposition::CreateAlways, &target);
    if (error != 0) return error;
    std::vector<uint8_t> buffer(kChunk);
    uint64_t position = 0;
    for (;;) {
        uint32_t count = 0;
        error = source.ReadAt(position, buffer.data(), kChunk, &count);
        if (error != 0 || count == 0) break;
        uint32_t written = 0;
        error = target->WriteAt(position, buffer.data(), count, &written);
        if (error == 0 && written != count) error = kErrorDiskFull;
        if (error != 0) break;
        position += count;
    }
    if (error == 0) error = target->Flush();
    target.reset();
    if (error != 0) RemoveFile(to);
    return error;
}

}  // namespace pwk::os
