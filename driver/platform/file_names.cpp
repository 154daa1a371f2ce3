// The whole-file copy that both builds share (file_names.h).
#include "platform/file_names.h"

#include <string>
#include <vector>

#include "platform/native.h"

namespace pwk::os {

namespace {

// Writes every byte that source reads into target, then flushes it.
uint32_t CopyBytes(File& source, File& target) {
    constexpr uint32_t kChunk = 64 * 1024;
    std::vector<uint8_t> buffer(kChunk);
    uint64_t position = 0;
    for (;;) {
        uint32_t count = 0;
        uint32_t error = source.ReadAt(position, buffer.data(), kChunk, &count);
        if (error != 0) return error;
        if (count == 0) return target.Flush();
        uint32_t written = 0;
        error = target.WriteAt(position, buffer.data(), count, &written);
        if (error == 0 && written != count) error = kErrorDiskFull;
        if (error != 0) return error;
        position += count;
    }
}

}  // namespace

uint32_t CopyToFile(File& source, const char* to) {
    FileIdentity identity;
    if (IdentityOfName(to, &identity) != 0) {
        std::unique_ptr<File> target;
        uint32_t error = File::Open(to, Access::ReadWrite, Sharing::None, Disposition::CreateAlways, &target);
        if (error != 0) return error;
        error = CopyBytes(source, *target);
        target.reset();
        if (error != 0) RemoveFile(to);
        return error;
    }
    // The file that has the name (through a link: the file the link names) is
    // held alone while its replacement is written.
    const std::string replaced = NativeFullPath(to);
    std::unique_ptr<File> held;
    uint32_t error =
        File::Open(replaced.c_str(), Access::ReadWrite, Sharing::None, Disposition::OpenExisting, &held);
    if (error != 0) return error;
    std::string created;
    error = CreateUniqueFileBeside(replaced.c_str(), &created);
    if (error != 0) return error;
    {
        std::unique_ptr<File> target;
        error =
            File::Open(created.c_str(), Access::ReadWrite, Sharing::None, Disposition::OpenExisting, &target);
        if (error == 0) error = CopyBytes(source, *target);
    }
    if (error == 0) error = MoveReplacing(created.c_str(), replaced.c_str(), &held);
    if (error != 0) RemoveFile(created.c_str());
    return error;
}

}  // namespace pwk::os
