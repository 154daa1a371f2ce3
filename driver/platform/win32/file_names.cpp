// File identity and rename through the Windows kernel services
// (file_names.h): the identity is what GetFileInformationByHandle reports,
// and MoveFileA already refuses to rename a file that a handle has open.
#include "platform/file_names.h"

#include <windows.h>

#include <string>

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

uint32_t CreateUniqueFileBeside(const char* name, std::string* created) {
    std::string folder = name;
    const size_t separator = folder.find_last_of("\\/");
    folder.resize(separator == std::string::npos ? 0 : separator + 1);
    if (folder.empty()) folder = ".";
    char unique[MAX_PATH];
    ::SetLastError(0);
    if (GetTempFileNameA(folder.c_str(), "pwk", 0, unique) == 0) return Failure();
    created->assign(unique);
    return 0;
}

// MoveFileExA does not replace a file that a handle has open without delete
// sharing, ours included: the hold ends first. An open by another process in
// between makes the move fail, and the old file stays.
uint32_t MoveReplacing(const char* from, const char* to, std::unique_ptr<File>* held) {
    held->reset();
    ::SetLastError(0);
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    return Failure();
}

}  // namespace pwk::os
