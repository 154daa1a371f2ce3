// Files on Linux with the behaviour of the Windows kernel services.
//
// Byte-range locks. Windows locks belong to the handle and conflict between
// any two handles, also two handles of one process. Open-file-description
// locks (F_OFD_SETLK) behave the same way: they belong to the open file
// description of one open() and conflict with every other description, in
// this process or another. Offsets are 64 bits. An exclusive lock needs a
// descriptor open for writing: every open therefore asks for O_RDWR, also a
// read-only one (whose writes file.cpp refuses), and falls back to O_RDONLY
// only when the file's permissions allow no writing. Such a descriptor can
// take only shared (read) locks, so every lock it takes is shared: it
// conflicts with the exclusive locks of every process that may write the
// file, which is all the lock protocol needs from a process that can only
// read (a commit's lock on all reader slots keeps it out, and its holds keep
// writers off), and it never fails as an exclusive lock would, with EBADF.
// What OFD locks do differently (a handle may re-lock a range it holds) is
// handled above this file, in file.cpp.
//
// Sharing modes. Windows refuses an open whose access the sharing of an
// existing open denies, or whose sharing denies the access of an existing open
// (ERROR_SHARING_VIOLATION). Four reserved bytes far above every lock the
// driver takes (hold numbers end below 2^34) carry this, as shared OFD locks
// held for the whole life of an open:
//   kShareBase + 0  held by every open with read access (every open)
//   kShareBase + 1  held by every open with write access
//   kShareBase + 2  held by every open that denies reading to others
//   kShareBase + 3  held by every open that denies writing to others
//   kShareBase + 4  held by every open while it has its head mapped
// A new open first takes its own bytes, then tests with F_OFD_GETLK (which
// ignores its own description's locks) whether any other open holds a byte
// that conflicts: the deny byte of an access it wants, or the access byte of
// something it denies. Taking before testing means two racing opens can both
// fail, never both succeed. A failed open closes its descriptor, which drops
// its bytes. RemoveFile tests the access bytes too, since Windows cannot
// delete a file that is open.
//
// Mapped heads. Windows refuses to cut a file below a view that any process
// has mapped (ERROR_USER_MAPPED_FILE), for SetEndOfFile and for an open that
// truncates. On Linux the cut would succeed and the next read of the view
// would end the reader with SIGBUS, so the mapped byte above carries the rule:
// Truncate below the view and a CreateAlways open test whether another open
// holds it, as the sharing check does, and refuse; a handle that has the view
// cannot cut the file at all, as on Windows. (Windows may also refuse another
// open's cut above the view.) Only the first page is mapped,
// and only its first kHeadViewLength bytes are read, which stay inside the file while it is that long; a file
// that grows past the page changes nothing in the view.
//
// Network file systems. A mapping on NFS, SMB and their kin shows the pages
// this machine has cached, not what another machine wrote since: statfs's
// f_type names the file system, and every type of a network, cluster or
// user-space file system (FUSE may be sshfs and the like) keeps the read call.
//
// Descriptors are O_CLOEXEC, so a child started with exec holds none of the
// parent's locks. File names are taken as they are (case-sensitive).
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "platform/native.h"

namespace pwk::os {
namespace {

constexpr off_t kShareBase = off_t{1} << 40;
constexpr off_t kReadAccessByte = kShareBase + 0;
constexpr off_t kWriteAccessByte = kShareBase + 1;
constexpr off_t kDenyReadByte = kShareBase + 2;
constexpr off_t kDenyWriteByte = kShareBase + 3;
constexpr off_t kMappedByte = kShareBase + 4;

// The library is loaded by file name into a running program: the dynamic TLS
// model would make every access a lookup, and the sanitizer's leak check at
// exit has been seen to crash walking a loaded library's dynamic TLS. One word
// fits the static surplus that the loader keeps for such libraries.
thread_local uint32_t lastError __attribute__((tls_model("initial-exec"))) = 0;

uint32_t FromErrno(int error) {
    switch (error) {
        case 0:
            return 0;
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ETXTBSY:
            return kErrorAccessDenied;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case EBADF:
            return kErrorInvalidHandle;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EEXIST:
            return kErrorFileExists;
        case EINVAL:
        case EFBIG:
            return kErrorInvalidParameter;
        case ENOSPC:
        case EDQUOT:
            return kErrorDiskFull;
        case ENAMETOOLONG:
            return kErrorFilenameTooLong;
        case EIO:
            return kErrorIoDevice;
        default:
            return kErrorGenFailure;
    }
}

int SetLock(int fd, short type, off_t start, off_t length) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &lock);
}

// True when another open file description holds a lock on the byte.
bool HeldByOther(int fd, off_t byte) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
    return lock.l_type != F_UNLCK;
}

uint32_t TakeSharing(int fd, Access access, Sharing sharing) {
    const bool writes = access == Access::ReadWrite;
    const bool deniesRead = sharing == Sharing::None;
    const bool deniesWrite = sharing != Sharing::ReadWrite;
    if (SetLock(fd, F_RDLCK, kReadAccessByte, 1) != 0) return FromErrno(errno);
    if (writes && SetLock(fd, F_RDLCK, kWriteAccessByte, 1) != 0) return FromErrno(errno);
    if (deniesRead && SetLock(fd, F_RDLCK, kDenyReadByte, 1) != 0) return FromErrno(errno);
    if (deniesWrite && SetLock(fd, F_RDLCK, kDenyWriteByte, 1) != 0) return FromErrno(errno);
    const bool conflict = HeldByOther(fd, kDenyReadByte) || (writes && HeldByOther(fd, kDenyWriteByte)) ||
                          (deniesRead && HeldByOther(fd, kReadAccessByte)) ||
                          (deniesWrite && HeldByOther(fd, kWriteAccessByte));
    return conflict ? kErrorSharingViolation : 0;
}

}  // namespace

uint32_t LastOsError() { return lastError; }

void SetLastOsError(uint32_t error) { lastError = error; }

uint32_t NativeFile::Open(File& file, const char* name, Access access, Sharing sharing,
                          Disposition disposition) {
    const int create = disposition == Disposition::OpenExisting ? 0 : O_CREAT;
    int fd = -1;
    do {
        fd = ::open(name, O_RDWR | O_CLOEXEC | create, 0666);
    } while (fd < 0 && errno == EINTR);
    bool writable = true;
    if (fd < 0 && (errno == EACCES || errno == EROFS) && access == Access::Read) {
        writable = false;
        do {
            fd = ::open(name, O_RDONLY | O_CLOEXEC | create, 0666);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return FromErrno(errno);
    file.sharedLocksOnly_ = !writable;
    struct stat status = {};
    uint32_t error = 0;
    if (fstat(fd, &status) != 0) {
        error = FromErrno(errno);
    } else if (!S_ISREG(status.st_mode)) {
        error = kErrorAccessDenied;
    } else {
        error = TakeSharing(fd, access, sharing);
    }
    // Truncation waits until the sharing check passed: a refused open leaves
    // the file as it was.
    if (error == 0 && disposition == Disposition::CreateAlways) {
        if (!writable) {
            error = kErrorAccessDenied;
        } else if (HeldByOther(fd, kMappedByte)) {
            error = kErrorUserMappedFile;
        } else if (ftruncate(fd, 0) != 0) {
            error = FromErrno(errno);
        }
    }
    if (error != 0) {
        ::close(fd);
        return error;
    }
    file.native_ = fd;
    return 0;
}

void NativeFile::Close(File& file) {
    if (file.native_ >= 0) ::close(static_cast<int>(file.native_));
    file.native_ = -1;
}

uint32_t NativeFile::Read(File& file, uint64_t position, void* buffer, uint32_t length, uint32_t* count) {
    const int fd = static_cast<int>(file.native_);
    uint32_t done = 0;
    while (done < length) {
        const ssize_t got =
            pread(fd, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(position + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *count = done;
            return FromErrno(errno);
        }
        if (got == 0) break;
        done += static_cast<uint32_t>(got);
    }
    *count = done;
    return 0;
}

uint32_t NativeFile::Write(File& file, uint64_t position, const void* buffer, uint32_t length,
                           uint32_t* written) {
    const int fd = static_cast<int>(file.native_);
    uint32_t done = 0;
    while (done < length) {
        const ssize_t put = pwrite(fd, static_cast<const char*>(buffer) + done, length - done,
                                   static_cast<off_t>(position + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            *written = done;
            return put < 0 ? FromErrno(errno) : kErrorDiskFull;
        }
        done += static_cast<uint32_t>(put);
    }
    *written = done;
    return 0;
}

uint32_t NativeFile::Flush(File& file) {
    return fsync(static_cast<int>(file.native_)) == 0 ? 0 : FromErrno(errno);
}

uint32_t NativeFile::Truncate(File& file, uint64_t size) {
    if (file.head_ != nullptr ||
        (size < kHeadViewLength && HeldByOther(static_cast<int>(file.native_), kMappedByte))) {
        return kErrorUserMappedFile;
    }
    return ftruncate(static_cast<int>(file.native_), static_cast<off_t>(size)) == 0 ? 0 : FromErrno(errno);
}

uint32_t NativeFile::Length(File& file, uint64_t* length) {
    struct stat status = {};
    if (fstat(static_cast<int>(file.native_), &status) != 0) return FromErrno(errno);
    *length = static_cast<uint64_t>(status.st_size);
    return 0;
}

uint32_t NativeFile::Lock(File& file, uint64_t offset, uint64_t length) {
    if (offset + length > static_cast<uint64_t>(kShareBase)) return kErrorInvalidParameter;
    const short type = file.sharedLocksOnly_ ? F_RDLCK : F_WRLCK;
    if (SetLock(static_cast<int>(file.native_), type, static_cast<off_t>(offset),
                static_cast<off_t>(length)) == 0) {
        return 0;
    }
    if (errno == EAGAIN || errno == EACCES) return kErrorLockViolation;
    return FromErrno(errno);
}

// F_OFD_GETLK answers for the locks of other descriptions only, as asked.
uint32_t NativeFile::ProbeShared(File& file, uint64_t offset, uint64_t length) {
    if (offset + length > static_cast<uint64_t>(kShareBase)) return kErrorInvalidParameter;
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = static_cast<off_t>(length);
    if (fcntl(static_cast<int>(file.native_), F_OFD_GETLK, &lock) != 0) return FromErrno(errno);
    return lock.l_type == F_UNLCK ? 0 : kErrorLockViolation;
}

uint32_t NativeFile::Unlock(File& file, uint64_t offset, uint64_t length) {
    return SetLock(static_cast<int>(file.native_), F_UNLCK, static_cast<off_t>(offset),
                   static_cast<off_t>(length)) == 0
               ? 0
               : FromErrno(errno);
}

uint32_t NativeFile::MapHead(File& file) {
    const int fd = static_cast<int>(file.native_);
    const long page = sysconf(_SC_PAGESIZE);
    const size_t length = page > 0 ? static_cast<size_t>(page) : kHeadViewLength;
    if (SetLock(fd, F_RDLCK, kMappedByte, 1) != 0) return FromErrno(errno);
    void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const uint32_t error = FromErrno(errno);
        SetLock(fd, F_UNLCK, kMappedByte, 1);
        return error;
    }
    file.head_ = static_cast<const uint8_t*>(view);
    file.headMapping_ = static_cast<intptr_t>(length);
    return 0;
}

void NativeFile::UnmapHead(File& file) {
    munmap(const_cast<uint8_t*>(file.head_), static_cast<size_t>(file.headMapping_));
    SetLock(static_cast<int>(file.native_), F_UNLCK, kMappedByte, 1);
}

bool NetworkFileSystemType(uint64_t type) {
    switch (static_cast<uint32_t>(type)) {
        case 0x00006969:  // NFS
        case 0x0000517B:  // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x0000564C:  // NCP
        case 0x73757245:  // Coda
        case 0x5346414F:  // AFS
        case 0x6B414653:  // kAFS
        case 0x01021997:  // 9P
        case 0x00C36400:  // Ceph
        case 0x01161970:  // GFS2
        case 0x7461636F:  // OCFS2
        case 0x0BD00BD0:  // Lustre
        case 0x47504653:  // GPFS
        case 0x65735546:  // FUSE
            return true;
        default:
            return false;
    }
}

// A file system that cannot be named is taken for a network one: the read
// call is right everywhere, the mapping only where writes are coherent.
bool NativeFile::OnNetworkFileSystem(const File& file) {
    struct statfs status = {};
    if (fstatfs(static_cast<int>(file.native_), &status) != 0) return true;
    return NetworkFileSystemType(static_cast<uint64_t>(status.f_type));
}

uint32_t NativeFile::OpenForRestore(File& file, const char* fullPath) {
    const int fd = ::open(fullPath, O_RDWR | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    file.native_ = fd;
    return 0;
}

// mkostemp makes the name and creates the file in one step, exclusively and
// readable by this user only; the name is unlinked at once, so the data lives
// exactly as long as the descriptor, also when the process is killed.
uint32_t NativeFile::CreateTemporary(File& file) {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
    pattern += "/pwk-sort-XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    if (unlink(pattern.c_str()) != 0) {
        const uint32_t error = FromErrno(errno);
        ::close(fd);
        return error;
    }
    file.native_ = fd;
    return 0;
}

uint32_t NativeRemove(const char* name) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const bool open = HeldByOther(fd, kReadAccessByte);
        ::close(fd);
        if (open) return kErrorSharingViolation;
    }
    return unlink(name) == 0 ? 0 : FromErrno(errno);
}

std::string NativeFullPath(const char* name) {
    char resolved[PATH_MAX];
    if (realpath(name, resolved) != nullptr) return resolved;
    return name;
}

FaultPlanState* NativeHostFaultPlan() {
    using PlanService = void* (*)();
    auto service = reinterpret_cast<PlanService>(dlsym(RTLD_DEFAULT, "__OsFaultPlan"));
    return service != nullptr ? static_cast<FaultPlanState*>(service()) : nullptr;
}

void NativeExit(int code) { _exit(code); }

void NativePause(uint32_t microseconds) {
    if (microseconds == 0) {
        sched_yield();
        return;
    }
    struct timespec pause = {static_cast<time_t>(microseconds / 1000000),
                             static_cast<long>(microseconds % 1000000) * 1000};
    // A signal cuts the pause short, which only makes the next try earlier.
    nanosleep(&pause, nullptr);
}

}  // namespace pwk::os
