// The operating-system interface: the only code that talks to the OS.
//
// Everything above this layer sees one behaviour on both builds, the one of
// the Windows kernel services: files opened with an access and a sharing mode
// that other opens must respect, positioned reads and writes, byte-range locks
// that belong to the open handle and conflict between any two handles (also
// two handles of one process), and Windows error codes for every failure.
// win32/ calls the Windows API; posix/ provides the same behaviour on Linux
// (the scheme is described in posix/file.cpp).
//
// Besides files the layer carries the pause between the tries of a lock wait
// (Backoff), the sorter's temporary files, the profile reads (profile.h),
// movable memory, OEM conversion and posted messages. The clock is
// the host's (Hol$clock), not this layer's.
//
// The fault plan (for tests) lives here too: one per process, armed through
// FaultPlan, it counts writes and flushes, fails a chosen write or flush, or
// stops the process at a chosen write, optionally losing every write that was
// not flushed. Its state lives in the host runtime, so that every copy of this
// library in the process (the driver's, the host's, a test program's) acts on
// the same plan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pwk::os {

// Windows error codes, as every function of this layer reports them.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorNotLocked = 158;
inline constexpr uint32_t kErrorFilenameTooLong = 206;
inline constexpr uint32_t kErrorIoDevice = 1117;

// Byte-range locks live at and above this offset; no data byte ever does. A
// write or truncation that would reach it is refused with kErrorDiskFull.
inline constexpr uint64_t kLockAreaBase = 0x80000000u;

enum class Access : uint8_t { Read, ReadWrite };
// What other opens of the same file may do while this one is open.
enum class Sharing : uint8_t { None, Read, ReadWrite };
enum class Disposition : uint8_t {
    OpenAlways,    // open, or create an empty file when missing
    CreateAlways,  // create, or truncate to 0 bytes when present
    OpenExisting,  // open; kErrorFileNotFound when missing
};

// The access and sharing bits of the host's open mode word: access 0 (of
// 0x3) reads only, any other value reads and writes; sharing 0x00 (of 0x30)
// lets others read and write, 0x20 lets them only read, 0x10 and 0x30 nothing.
inline Access AccessOfMode(uint32_t mode) { return (mode & 0x3) == 0 ? Access::Read : Access::ReadWrite; }
inline Sharing SharingOfMode(uint32_t mode) {
    const uint32_t sharing = mode & 0x30;
    return sharing == 0x00 ? Sharing::ReadWrite : sharing == 0x20 ? Sharing::Read : Sharing::None;
}

// The thread's last operating-system error as a Windows code. Every call of
// this layer leaves its own result there; callers clear it so that no stale
// error is left for the host to report.
uint32_t LastOsError();
void SetLastOsError(uint32_t error);

struct FaultJournal;
struct FileIdentity;

// One open operating-system file. Owns its handle (closed by the destructor)
// and the byte-range locks taken through it, which end with it.
class File {
public:
    // 0 and the file in *out, or the error code and *out empty. Refused with
    // kErrorSharingViolation when this open's access or sharing conflicts with
    // another open of the file, in this process or another.
    static uint32_t Open(const char* name, Access access, Sharing sharing, Disposition disposition,
                         std::unique_ptr<File>* out);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to length bytes at position: *count is short at the end of the
    // file (0 at or past it), which is not an error.
    uint32_t ReadAt(uint64_t position, void* buffer, uint32_t length, uint32_t* count);
    // Writes length bytes at position; *written tells how many reached the file.
    uint32_t WriteAt(uint64_t position, const void* buffer, uint32_t length, uint32_t* written);
    uint32_t Flush();
    // Sets the length, cutting or extending (with zero bytes) the file.
    uint32_t Truncate(uint64_t size);
    uint32_t Length(uint64_t* length);

    // Tries to lock [offset, offset + length) exclusively, without waiting:
    // 0, or kErrorLockViolation when another handle holds an overlapping range
    // or this handle holds one (a held range is never locked twice). Any other
    // error is a failure of the lock itself, which no retry mends.
    //
    // A handle that can take only shared locks (on Linux, a file whose
    // permissions let this process open it for reading only) takes a shared
    // lock instead: it still conflicts with every exclusive lock of another
    // handle, only not with another shared one. A process that cannot write
    // the file loses nothing by that but the exclusion between two such
    // processes.
    uint32_t Lock(uint64_t offset, uint64_t length);
    // Whether a shared lock of the range would be granted now, without taking
    // any: 0 while no other handle holds an exclusive lock overlapping it (nor
    // this handle any lock), else kErrorLockViolation; any other error is a
    // failure. Cheaper than a lock and its release (one call on Linux).
    uint32_t ProbeShared(uint64_t offset, uint64_t length);
    // Releases a range exactly as it was locked; kErrorNotLocked otherwise.
    uint32_t Unlock(uint64_t offset, uint64_t length);
    // Whether this handle holds a lock overlapping the range.
    bool Holds(uint64_t offset, uint64_t length) const;

    Access access() const { return access_; }
    // The file's full path as the system resolved it at the open (the name as
    // given when it could not be resolved): names the same file from any
    // current folder.
    const std::string& FullPath() const { return fullPath_; }

    // The sequential position used by the host's file services (seek, write,
    // position); positioned reads and writes neither use nor move it.
    uint64_t position = 0;

private:
    File() = default;
    friend struct NativeFile;
    friend struct FaultJournals;
    friend uint32_t CreateTemporaryFile(std::unique_ptr<File>* out);
    friend uint32_t IdentityOfFile(const File& file, FileIdentity* out);

    intptr_t native_ = -1;  // descriptor (posix) or HANDLE (win32)
    Access access_ = Access::Read;
    bool sharedLocksOnly_ = false;  // see Lock
    std::string fullPath_;          // see FullPath; also the fault plan's undo after a close
    std::vector<std::pair<uint64_t, uint64_t>> heldRanges_;
    FaultJournal* journal_ = nullptr;
};

// Deletes a file by name: 0 or the error code (kErrorSharingViolation while
// another handle has it open, as on Windows).
uint32_t RemoveFile(const char* name);

// A new, empty scratch file, open for reading and writing through *out only:
// its name is made unique by the operating system's own call in the
// temporary folder (TMPDIR, else /tmp, on Linux; GetTempPath on Windows), so
// no other program can guess it beforehand or have it ready. The file never
// outlives its handle, whatever ends the process: on Linux it leaves the
// folder as soon as it is created, on Windows it is deleted when the handle
// closes. 0, or the error code of the creation (kErrorPathNotFound for a
// missing folder, kErrorAccessDenied for one that cannot be written).
uint32_t CreateTemporaryFile(std::unique_ptr<File>* out);

// ---------------------------------------------------------------- waiting

// Suspends the calling thread for about the given time (at least one
// scheduler tick on Windows); 0 only yields the processor to a thread that is
// ready to run.
void PauseThread(uint32_t microseconds);

// The pauses between the tries of a wait for a lock that another process
// holds. The first retry follows a mere yield, since most locks are held for a
// moment; after that the pause doubles from kFirstPause up to kLongestPause. A
// long wait so costs next to no processor time and still notices a release
// within a few milliseconds. One Backoff serves one wait.
class Backoff {
public:
    static constexpr uint32_t kFirstPause = 50;      // microseconds
    static constexpr uint32_t kLongestPause = 4000;  // microseconds

    void Wait() {
        PauseThread(next_);
        next_ = next_ == 0 ? kFirstPause : next_ >= kLongestPause / 2 ? kLongestPause : next_ * 2;
    }

private:
    uint32_t next_ = 0;
};

// ---------------------------------------------------------------- fault plan

enum class FaultStop : uint32_t {
    Before = 1,  // the Nth write does nothing
    After = 2,   // the Nth write completes
    Torn = 3,    // only a prefix of the Nth write, rounded down to 512 bytes
};

// The process exit code of a simulated stop.
inline constexpr int kFaultStopExitCode = 86;

// The plan's state: a plain record, one per process, owned by the host runtime
// (__OsFaultPlan). Only this layer reads and writes it.
struct FaultPlanState {
    uint32_t failAt;          // 1-based number of the write to fail, 0 = none
    uint32_t failError;       // the error code that write reports
    uint32_t failLater;       // nonzero: every write after it fails too
    uint32_t stopAt;          // 1-based number of the write to stop at, 0 = none
    uint32_t stopPoint;       // a FaultStop
    uint32_t tornBytes;       // FaultStop::Torn: bytes written, rounded down to 512
    uint32_t loseUnflushed;   // nonzero: a stop undoes the writes not flushed
    int32_t exitCode;         // of the stop
    uint32_t writes;          // counted writes (attempted, failed ones included)
    uint32_t flushes;         // counted flushes (attempted, failed ones included)
    FaultJournal* journals;   // undo journals of the files written since their flush
    uint32_t failFlushAt;     // 1-based number of the flush to fail, 0 = none
    uint32_t failFlushError;  // the error code that flush reports
};

// A crash test runs its workload in a child process that arms the plan (Reset,
// LoseUnflushedWrites, StopAtWrite(n, ...)) before the work; the child ends
// with kFaultStopExitCode at the nth write, and the parent reopens the files
// and checks them. Counting the writes of a dry run (Writes) gives the range
// of n to enumerate. The plan is looked up at its first use, when the host
// runtime is already loaded.
class FaultPlan {
public:
    // Disarms every mode, zeroes the counters and forgets the undo journals.
    static void Reset();
    // The nth write from now (1 = the next) does nothing and reports error;
    // with andLater, every write after it fails the same way.
    static void FailWrite(uint32_t nth, uint32_t error, bool andLater = false);
    // The nth flush from now reports error and makes nothing durable: with
    // lose-unflushed on, a later stop still undoes the writes before it.
    static void FailFlush(uint32_t nth, uint32_t error);
    // The process stops at the nth write from now with kFaultStopExitCode.
    // For FaultStop::Torn, tornBytes of that write reach the file (rounded down
    // to a multiple of 512).
    static void StopAtWrite(uint32_t nth, FaultStop point, uint32_t tornBytes = 0);
    // From now on keep the old bytes of every write until its file is flushed,
    // and undo what was not flushed when the process stops.
    static void LoseUnflushedWrites(bool on);
    static uint32_t Writes();
    static uint32_t Flushes();
};

}  // namespace pwk::os
