// Files by name: which operating-system file a name or an open file is,
// whatever name led to it; the rename and the whole-file copy.
//
// Two names of one file (a symbolic or hard link, a mapped drive beside a UNC
// path, a short 8.3 name, any other spelling) have one identity: the device and
// inode on Linux, the volume serial number and file index on Windows. Names
// alone cannot tell: code that must know whether two opens are one file (the
// driver's open-file list, every guard against copying a file onto itself)
// compares identities. An identity is meaningful only while the file exists:
// the system may give the number of a deleted file to a new one.
#pragma once

#include <cstdint>

#include "platform/os.h"

namespace pwk::os {

inline constexpr uint32_t kErrorNotSameDevice = 17;

struct FileIdentity {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

// 0 and the identity of the file the name leads to (through any link), or the
// error code: kErrorFileNotFound or kErrorPathNotFound when there is none.
uint32_t IdentityOfName(const char* name, FileIdentity* out);
// 0 and the identity of an open file, or the error code.
uint32_t IdentityOfFile(const File& file, FileIdentity* out);

// Renames a file as Windows renames it, on both builds: refused with
// kErrorSharingViolation while any handle (of this process or another) has it
// open, so that no writer's changes land in a file under a name it did not
// open; with kErrorFileExists when the new name exists (nothing is replaced);
// kErrorNotSameDevice when the names lie on different volumes.
uint32_t RenameFile(const char* from, const char* to);

// Copies every byte that the open `source` reads into the file `to`, created
// or truncated, denying all sharing while it is written, and flushes it. A
// copy that fails removes `to`: no partial target is left behind.
uint32_t CopyToFile(File& source, const char* to);

}  // namespace pwk::os
