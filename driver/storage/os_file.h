// OsFile: the storage engine's only road to the disk.
//
// Owns one operating-system file (through the platform layer), its retained
// name and, for a file opened with a non-empty password, the 64-byte cipher key.
// Reads and writes happen at absolute positions in multiples of 64 bytes; with a
// key, every 64-byte unit is enciphered on its way to the disk and deciphered on
// its way back, so nothing above this layer sees enciphered bytes. Byte-range
// locks on the same handle are taken by the lock protocol of PwkFile.
//
// Errors: reads raise internal errors 2272 (length not a multiple of 64), 2341
// (seek missed), 2277 (read failed), 2172 (exact read short); writes raise 2286
// (length not a multiple of 64) and otherwise remember the first failure in
// lastWriteError, skipping every later write until it is cleared. A failed
// flush is remembered there too: the writes before it may not have reached the
// disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pwk {

namespace os {
class File;
}

class OsFile {
public:
    OsFile();  // invalid handle, no name, no key, readerSlot = clock % 1023
    ~OsFile();
    OsFile(const OsFile&) = delete;
    OsFile& operator=(const OsFile&) = delete;

    // Opens by the mode word (access 0x3, sharing 0x30, direct 0x100, create or
    // truncate 0x200). Keeps the name even when the open fails. 0 on success,
    // else the platform's (Windows) error code; a sharing violation of a direct
    // open is reported as 5.
    uint32_t Open(const char* name, uint32_t mode, const char* password);
    void Close();  // closes the handle, releases the key and the name
    // Closes and deletes the file by its retained name: 0 or the error code.
    uint32_t Delete();

    uint32_t ReadAt(uint32_t position, void* buffer, uint32_t length);
    // The file's first kHeadViewLength bytes, as ReadAt(0, ...) reads them
    // (the count, deciphered when whole), from a shared view of the file's
    // first page where the file system keeps one coherent: a local file that
    // is at least that long. Elsewhere, and while the file is shorter, with a
    // read call; the view is made at the first whole read and kept until the
    // close. Only under the lock protocol's operation lock: a commit of
    // another process changes those bytes only while it holds every reader
    // slot and the writer byte.
    uint32_t ReadHead(void* buffer);
    // Whether ReadHead reads through a view now.
    bool HeadMapped() const { return head_ != nullptr; }
    void ReadExactAt(uint32_t position, void* buffer, uint32_t length);
    // The buffer holds the same bytes after the call as before it.
    void WriteAt(uint32_t position, void* buffer, uint32_t length);
    // 0 or the error code, which also becomes lastWriteError when none is set.
    uint32_t Flush();
    void Truncate(uint32_t size);
    uint32_t Length();

    bool IsOpen() const;
    // The open operating-system file, or null (for its identity).
    const os::File* Handle() const { return handle_.get(); }
    const std::string& Name() const { return name_; }
    bool Enciphered() const { return hasKey_; }

    // Byte-range locks on this handle: 0 when locked, else the error code
    // (kErrorLockViolation, 33, when another handle holds the range). A range
    // this handle already holds is refused, as LockFile refuses it. On a
    // handle that can take only shared locks every lock is shared (os.h).
    uint32_t LockRange(uint64_t offset, uint64_t length);
    // 0 while no other handle holds an exclusive lock on the range (nor this
    // handle any lock), else 33; nothing is taken (os::File::ProbeShared).
    uint32_t ProbeSharedRange(uint64_t offset, uint64_t length);
    void UnlockRange(uint64_t offset, uint64_t length);
    // Whether this handle holds a lock overlapping the range.
    bool HoldsRange(uint64_t offset, uint64_t length) const;

    uint32_t lastWriteError = 0;
    uint32_t readerSlot = 0;  // 0..1022, advanced by the lock protocol
    // False keeps ReadHead on the read call, as on a network file system
    // (for the tests that compare the two roads).
    bool mapHead = true;

private:
    std::unique_ptr<os::File> handle_;
    bool openedByHost_ = false;  // the handle came from __OsOpenFile and goes back to __OsCloseFile
    std::string name_;
    const uint8_t* head_ = nullptr;  // the view, owned by handle_
    bool headRefused_ = false;       // the platform refused the view: not asked again
    bool hasKey_ = false;
    uint32_t key_[16] = {};
};

// The file cipher on one 64-byte unit (16 little-endian words), and the key
// derivation from a password whose first byte is not zero. Part of the file
// format: never change them.
void EncipherUnit(uint8_t unit[64], const uint32_t key[16]);
void DecipherUnit(uint8_t unit[64], const uint32_t key[16]);
void DeriveCipherKey(const char* password, uint32_t key[16]);

}  // namespace pwk
