#include "storage/os_file.h"

#include <cstring>

#include "hvrunx/os_services.h"
#include "hvrunx/services.h"
#include "platform/os.h"
#include "storage/internal_error.h"

namespace pwk {
namespace {

constexpr uint32_t kUnit = 64;
constexpr uint32_t kModeDirect = 0x100;
constexpr uint32_t kModeCreate = 0x200;

void DecipherUnits(uint8_t* bytes, uint32_t length, const uint32_t key[16]) {
    for (uint32_t at = 0; at < length; at += kUnit) DecipherUnit(bytes + at, key);
}

void EncipherUnits(uint8_t* bytes, uint32_t length, const uint32_t key[16]) {
    for (uint32_t at = 0; at < length; at += kUnit) EncipherUnit(bytes + at, key);
}

}  // namespace

OsFile::OsFile() : readerSlot(Hol$clock() % 1023) {}

OsFile::~OsFile() { Close(); }

uint32_t OsFile::Open(const char* name, uint32_t mode, const char* password) {
    Close();
    name_ = name != nullptr ? name : "";
    os::SetLastOsError(0);
    uint32_t error = 0;
    if ((mode & kModeDirect) != 0) {
        const os::Disposition disposition =
            (mode & kModeCreate) != 0 ? os::Disposition::CreateAlways : os::Disposition::OpenAlways;
        error = os::File::Open(name_.c_str(), os::AccessOfMode(mode), os::SharingOfMode(mode), disposition,
                               &handle_);
        // A direct open reports a file held by another open as access denied.
        if (error == os::kErrorSharingViolation) error = os::kErrorAccessDenied;
    } else {
        void* handle = nullptr;
        error = __OsOpenFile(name_.c_str(), &handle, mode);
        if (error == 0) {
            handle_.reset(static_cast<os::File*>(handle));
            openedByHost_ = true;
        }
    }
    if (error == 0 && password != nullptr && password[0] != '\0') {
        DeriveCipherKey(password, key_);
        hasKey_ = true;
    }
    return error;
}

void OsFile::Close() {
    head_ = nullptr;
    headRefused_ = false;
    if (openedByHost_) {
        __OsCloseFile(handle_.release());
        openedByHost_ = false;
    }
    handle_.reset();
    name_.clear();
    hasKey_ = false;
    for (uint32_t& word : key_) word = 0;
    os::SetLastOsError(0);
}

uint32_t OsFile::Delete() {
    // The name is the one thing Close would take that Delete still needs.
    std::string name = std::move(name_);
    Close();
    name_ = std::move(name);
    os::SetLastOsError(0);
    return os::RemoveFile(name_.c_str());
}

bool OsFile::IsOpen() const { return handle_ != nullptr; }

// Reads are positioned, so no seek can miss its position: the check of
// internal error 2341 has nothing to guard here.
uint32_t OsFile::ReadAt(uint32_t position, void* buffer, uint32_t length) {
    if (length % kUnit != 0) RaiseInternalError(2272);
    if (!IsOpen()) return 0;
    os::SetLastOsError(0);
    uint32_t count = 0;
    if (handle_->ReadAt(position, buffer, length, &count) != 0) RaiseInternalError(2277);
    if (count == length && hasKey_) DecipherUnits(static_cast<uint8_t*>(buffer), length, key_);
    return count;
}

// The bytes are copied out of the view before they are deciphered or looked
// at, so that every check sees one consistent image.
uint32_t OsFile::ReadHead(void* buffer) {
    constexpr uint32_t kLength = os::kHeadViewLength;
    if (head_ != nullptr) {
        std::memcpy(buffer, head_, kLength);
        if (hasKey_) DecipherUnits(static_cast<uint8_t*>(buffer), kLength, key_);
        return kLength;
    }
    const uint32_t count = ReadAt(0, buffer, kLength);
    if (count == kLength && mapHead && !headRefused_ && IsOpen()) {
        if (handle_->MapHead(&head_) != 0) {
            head_ = nullptr;
            headRefused_ = true;
        }
        os::SetLastOsError(0);
    }
    return count;
}

void OsFile::ReadExactAt(uint32_t position, void* buffer, uint32_t length) {
    if (ReadAt(position, buffer, length) != length) RaiseInternalError(2172);
}

// With a key the units are enciphered in the caller's buffer for the write and
// deciphered again after it, whatever the write did.
void OsFile::WriteAt(uint32_t position, void* buffer, uint32_t length) {
    if (length % kUnit != 0) RaiseInternalError(2286);
    if (!IsOpen() || lastWriteError != 0) return;
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (hasKey_) EncipherUnits(bytes, length, key_);
    os::SetLastOsError(0);
    uint32_t written = 0;
    const uint32_t error = handle_->WriteAt(position, bytes, length, &written);
    if (error != 0) {
        lastWriteError = error;
    } else if (written != length) {
        lastWriteError = os::kErrorAccessDenied;
    }
    if (hasKey_) DecipherUnits(bytes, length, key_);
}

// A flush that fails may have dropped what was written since the last one
// (after a failed fsync the system may discard those pages), so it counts as a
// failed write: a commit then stops before its next step and reports it.
uint32_t OsFile::Flush() {
    if (!IsOpen()) return 0;
    os::SetLastOsError(0);
    const uint32_t error = handle_->Flush();
    if (error != 0 && lastWriteError == 0) lastWriteError = error;
    os::SetLastOsError(0);
    return error;
}

// The view goes first: Windows refuses to cut a file that any view maps, and
// the next ReadHead maps the file again.
void OsFile::Truncate(uint32_t size) {
    if (!IsOpen()) return;
    if (head_ != nullptr) {
        handle_->UnmapHead();
        head_ = nullptr;
    }
    os::SetLastOsError(0);
    handle_->Truncate(size);
    os::SetLastOsError(0);
}

// Through the host's services, as every other reader of a file's length, with
// the handle's position saved and restored around it.
uint32_t OsFile::Length() {
    if (!IsOpen()) return 0;
    void* handle = handle_.get();
    const uint32_t position = __OsGetFilePos(handle);
    const uint32_t length = __OsGetFileLen(handle);
    __OsSeekFile(handle, static_cast<int32_t>(position), 0);
    return length;
}

uint32_t OsFile::LockRange(uint64_t offset, uint64_t length) {
    if (!IsOpen()) return 0;
    return handle_->Lock(offset, length);
}

uint32_t OsFile::ProbeSharedRange(uint64_t offset, uint64_t length) {
    if (!IsOpen()) return 0;
    return handle_->ProbeShared(offset, length);
}

void OsFile::UnlockRange(uint64_t offset, uint64_t length) {
    if (IsOpen()) handle_->Unlock(offset, length);
}

bool OsFile::HoldsRange(uint64_t offset, uint64_t length) const {
    return IsOpen() && handle_->Holds(offset, length);
}

}  // namespace pwk
