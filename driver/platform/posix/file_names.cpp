// File identity and rename on Linux (file_names.h).
//
// The identity is the device and inode that stat and fstat report; stat
// follows symbolic links, so a link and its target are one file.
//
// A rename must not move a file that another handle has open, as Windows
// refuses to: the renamed file's writers would go on changing it under a name
// they never opened. The sharing emulation of posix/file.cpp tells: an open
// that denies all sharing succeeds only while no other open of the file exists,
// in this process or another, and while it lasts every other open is refused.
// The rename happens under such an open. Between two file systems, where no
// rename reaches, the file is copied through that open and then deleted, as
// MoveFileA moves a file to another volume.
#include "platform/file_names.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace pwk::os {
namespace {

uint32_t NameError(int error) {
    switch (error) {
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EEXIST:
        case ENOTEMPTY:
            return kErrorFileExists;
        case EXDEV:
            return kErrorNotSameDevice;
        case ENAMETOOLONG:
            return kErrorFilenameTooLong;
        case ENOSPC:
        case EDQUOT:
            return kErrorDiskFull;
        case EBUSY:
            return kErrorSharingViolation;
        default:
            return kErrorAccessDenied;
    }
}

FileIdentity IdentityOfStatus(const struct stat& status) {
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

}  // namespace

uint32_t IdentityOfName(const char* name, FileIdentity* out) {
    struct stat status = {};
    if (name == nullptr || name[0] == '\0') return kErrorPathNotFound;
    if (stat(name, &status) != 0) return NameError(errno);
    *out = IdentityOfStatus(status);
    return 0;
}

uint32_t IdentityOfFile(const File& file, FileIdentity* out) {
    struct stat status = {};
    if (fstat(static_cast<int>(file.native_), &status) != 0) return NameError(errno);
    *out = IdentityOfStatus(status);
    return 0;
}

uint32_t RenameFile(const char* from, const char* to) {
    std::unique_ptr<File> alone;
    uint32_t error = File::Open(from, Access::Read, Sharing::None, Disposition::OpenExisting, &alone);
    if (error != 0) return error;
    // Nothing is replaced: the check and the rename are one step where the
    // file system offers it.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno == EINVAL || errno == ENOSYS) {
        struct stat existing = {};
        if (lstat(to, &existing) == 0) return kErrorFileExists;
        if (::rename(from, to) == 0) return 0;
    }
    error = NameError(errno);
    if (error != kErrorNotSameDevice) return error;
    struct stat status = {};
    if (lstat(to, &status) == 0) return kErrorFileExists;
    error = CopyToFile(*alone, to);
    if (error != 0) return error;
    if (unlink(from) == 0) return 0;
    // Not moved after all: one file, under its old name.
    error = NameError(errno);
    unlink(to);
    return error;
}

uint32_t CreateUniqueFileBeside(const char* name, std::string* created) {
    std::string pattern = name;
    const size_t slash = pattern.rfind('/');
    pattern.resize(slash == std::string::npos ? 0 : slash + 1);
    pattern += ".pwk-copy-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    const int fd = mkstemp(text.data());
    if (fd < 0) return NameError(errno);
    ::close(fd);
    created->assign(text.data());
    return 0;
}

// rename replaces the file in one step, also while `held` keeps it open, so
// the hold lasts until after the rename: no other open slips in between. The
// new file takes the permissions of the one it replaces (mkstemp made it
// private to its owner).
uint32_t MoveReplacing(const char* from, const char* to, std::unique_ptr<File>* held) {
    struct stat replaced = {};
    if (stat(to, &replaced) == 0) chmod(from, replaced.st_mode & 07777);
    const uint32_t error = ::rename(from, to) == 0 ? 0 : NameError(errno);
    held->reset();
    return error;
}

}  // namespace pwk::os
