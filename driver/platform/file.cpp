// The part of File that both builds share: the checks that the OS would not
// make the same way on both (access, the lock-area limit, a range locked twice
// through one handle) and the fault plan's hooks around every change.
#include <algorithm>

#include "platform/fault_journal.h"
#include "platform/native.h"
#include "platform/os.h"

namespace pwk::os {

// A failed open leaves *out null, because the new File moves there only after the native open
// succeeds. The failed one is still destroyed through ~File, so FaultJournals::Closed and
// NativeFile::Close also run for a File that never got a handle.
uint32_t File::Open(const char* name, Access access, Sharing sharing, Disposition disposition,
                    std::unique_ptr<File>* out) {
    out->reset();
    if (name == nullptr || name[0] == '\0') {
        SetLastOsError(kErrorPathNotFound);
        return kErrorPathNotFound;
    }
    std::unique_ptr<File> file(new File());
    file->access_ = access;
    const uint32_t error = NativeFile::Open(*file, name, access, sharing, disposition);
    SetLastOsError(error);
    if (error != 0) return error;
    // Resolved after the open, when a file that this call creates already exists.
    file->fullPath_ = NativeFullPath(name);
    *out = std::move(file);
    return 0;
}

// The handle is closed last, so the view is unmapped and the journal told while the file is still
// open.
File::~File() {
    UnmapHead();
    FaultJournals::Closed(*this);
    NativeFile::Close(*this);
}

// CopyBytes takes error 0 with a count of 0 as the end of the file.
uint32_t File::ReadAt(uint64_t position, void* buffer, uint32_t length, uint32_t* count) {
    *count = 0;
    const uint32_t error = NativeFile::Read(*this, position, buffer, length, count);
    SetLastOsError(error);
    return error;
}

uint32_t File::WriteAt(uint64_t position, const void* buffer, uint32_t length, uint32_t* written) {
    *written = 0;
    uint32_t error = 0;
    // Access is tested first, so a read-only handle gets kErrorAccessDenied at any position. A
    // write that ends exactly at kLockAreaBase passes.
    if (access_ != Access::ReadWrite) {
        error = kErrorAccessDenied;
    } else if (position + length > kLockAreaBase) {
        error = kErrorDiskFull;
    }
    if (error != 0) {
        SetLastOsError(error);
        return error;
    }
    // The verdict can change the length, so a return of 0 doesn't prove that the whole buffer was
    // written. Callers compare *written, as CopyBytes does.
    const WriteVerdict verdict = FaultJournals::BeforeWrite(*this, length);
    if (verdict.error != 0) {
        SetLastOsError(verdict.error);
        return verdict.error;
    }
    // Must come before the write, while the range still holds its old bytes.
    FaultJournals::BeforeChange(*this, position, verdict.length);
    error = NativeFile::Write(*this, position, buffer, verdict.length, written);
    if (verdict.stopAfter) FaultJournals::Stop();
    SetLastOsError(error);
    return error;
}

uint32_t File::Flush() {
    uint32_t error = FaultJournals::BeforeFlush(*this);
    if (error == 0) error = NativeFile::Flush(*this);
    // The journal hears of a flush only once the system has completed it.
    if (error == 0) FaultJournals::Flushed(*this);
    SetLastOsError(error);
    return error;
}

uint32_t File::Truncate(uint64_t size) {
    uint32_t error = 0;
    uint64_t length = 0;
    if (access_ != Access::ReadWrite) {
        error = kErrorAccessDenied;
    } else if (size > kLockAreaBase) {
        error = kErrorDiskFull;
    } else {
        error = NativeFile::Length(*this, &length);
    }
    if (error == 0) {
        // Cutting 1000 bytes to 600 reports 400 bytes at 600. Growing 600 to 1000 reports offset
        // 600 with length 0, as no old bytes are lost.
        if (size < length) FaultJournals::BeforeChange(*this, size, length - size);
        if (size > length) FaultJournals::BeforeChange(*this, length, 0);
        error = NativeFile::Truncate(*this, size);
    }
    SetLastOsError(error);
    return error;
}

uint32_t File::Length(uint64_t* length) {
    *length = 0;
    const uint32_t error = NativeFile::Length(*this, length);
    SetLastOsError(error);
    return error;
}

uint32_t File::MapHead(const uint8_t** view) {
    *view = nullptr;
    uint32_t error = 0;
    uint64_t length = 0;
    // An existing view is handed out again without new checks; it stays valid until UnmapHead or
    // the destructor.
    if (head_ == nullptr) {
        if (NativeFile::OnNetworkFileSystem(*this)) {
            error = kErrorNotSupported;
        } else {
            error = NativeFile::Length(*this, &length);
            // NativeFile::MapHead relies on the file being at least kHeadViewLength long.
            if (error == 0 && length < kHeadViewLength) error = kErrorInvalidParameter;
            if (error == 0) error = NativeFile::MapHead(*this);
        }
    }
    if (error == 0) *view = head_;
    SetLastOsError(error);
    return error;
}

void File::UnmapHead() {
    if (head_ != nullptr) NativeFile::UnmapHead(*this);
    // Cleared so that a repeated call does nothing and the next MapHead maps afresh.
    head_ = nullptr;
    headMapping_ = 0;
}

bool File::OnNetworkFileSystem() const { return NativeFile::OnNetworkFileSystem(*this); }

// Ranges are half-open: with (100, 10) held, (105, 1) overlaps but (110, 5) only touches and
// doesn't. The sums can't wrap, since Lock and ProbeShared refuse such ranges first.
bool File::Holds(uint64_t offset, uint64_t length) const {
    return std::any_of(heldRanges_.begin(), heldRanges_.end(), [&](const auto& held) {
        return offset < held.first + held.second && held.first < offset + length;
    });
}

uint32_t File::Lock(uint64_t offset, uint64_t length) {
    uint32_t error = 0;
    if (length == 0 || offset + length < offset) {
        error = kErrorInvalidParameter;
    } else {
        error = Holds(offset, length) ? kErrorLockViolation : NativeFile::Lock(*this, offset, length);
        // Recorded only once granted, so Unlock finds no range that the system refused.
        if (error == 0) heldRanges_.emplace_back(offset, length);
    }
    SetLastOsError(error);
    return error;
}

// Records nothing; a range held through this same handle counts as a conflict.
uint32_t File::ProbeShared(uint64_t offset, uint64_t length) {
    uint32_t error = 0;
    if (length == 0 || offset + length < offset) {
        error = kErrorInvalidParameter;
    } else {
        error = Holds(offset, length) ? kErrorLockViolation : NativeFile::ProbeShared(*this, offset, length);
    }
    SetLastOsError(error);
    return error;
}

uint32_t File::Unlock(uint64_t offset, uint64_t length) {
    // Only the exact pair matches: with (100, 10) held, unlocking (100, 5) gives kErrorNotLocked
    // and leaves the lock in place.
    const auto held = std::find(heldRanges_.begin(), heldRanges_.end(), std::make_pair(offset, length));
    uint32_t error = kErrorNotLocked;
    if (held != heldRanges_.end()) {
        heldRanges_.erase(held);
        error = NativeFile::Unlock(*this, offset, length);
    }
    SetLastOsError(error);
    return error;
}

uint32_t CreateTemporaryFile(std::unique_ptr<File>* out) {
    out->reset();
    std::unique_ptr<File> file(new File());
    // Set by hand because File::Open is bypassed; WriteAt and Truncate test it. fullPath_ isn't
    // set here.
    file->access_ = Access::ReadWrite;
    const uint32_t error = NativeFile::CreateTemporary(*file);
    SetLastOsError(error);
    if (error == 0) *out = std::move(file);
    return error;
}

void PauseThread(uint32_t microseconds) { NativePause(microseconds); }

// Replaces the last OS error, with 0 on success, so cleanup code must keep its own error code, as
// CopyToFile does.
uint32_t RemoveFile(const char* name) {
    const uint32_t error = NativeRemove(name);
    SetLastOsError(error);
    return error;
}

}  // namespace pwk::os
