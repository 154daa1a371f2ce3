// File identity and rename through the Windows kernel services
// (file_names.h): the identity is what GetFileInformationByHandle reports,
// and MoveFileA already refuses to rename a file that a handle has open.
#include "platform/file_names.h"

#include <windows.h>

namespace pwk::os {
namespace {

uint32_t Failure() {
    const DWORD error = GetLastError();
    return error != 0 ? error : kErrorGenFailure;
}

uint32_t IdentityOfHandle(HANDLE handle, FileIdentity* out) {
    BY_HANDLE_FILE_INFORMATION information = {};
    ::SetLastError(0);
    if (!GetFileInformationByHandle(handle, &information)) return Failure();
    out->volume = information.dwVolumeSerialNumber;
    out->index = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return 0;
}

}  // namespace

uint32_t IdentityOfName(const char* name, FileIdentity* out) {
    if (name == nullptr || name[0] == '\0') return kErrorPathNotFound;
    // No access asked: only the file's information is read, which no sharing
    // mode of another open forbids.
    ::SetLastError(0);
    const HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Failure();
    const uint32_t error = IdentityOfHandle(handle, out);
    CloseHandle(handle);
    return error;
}

uint32_t IdentityOfFile(const File& file, FileIdentity* out) {
    return IdentityOfHandle(reinterpret_cast<HANDLE>(file.native_), out);
}

uint32_t RenameFile(const char* from, const char* to) {
    ::SetLastError(0);
    if (MoveFileA(from, to)) return 0;
    const uint32_t error = Failure();
    return error == ERROR_ALREADY_EXISTS ? kErrorFileExists : error;
}

}  // namespace pwk::os
