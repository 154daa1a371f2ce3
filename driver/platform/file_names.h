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
#include <memory>
#include <string>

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

// Copies every byte that the open `source` reads into the file `to` and
// flushes it. A new `to` is written in place, denying all sharing, and removed
// when the copy fails. An existing `to` is replaced only by a complete copy:
// the bytes go to a new file of a unique name beside it, which then takes its
// name in one step; a copy that fails leaves the old `to` as it was and
// removes the new file. An existing `to` that another handle has open is
// refused (kErrorSharingViolation), as truncating it would be.
uint32_t CopyToFile(File& source, const char* to);

// The two steps of a replacing copy that each build does its own way.
// Creates an empty file of a unique name (made by the system, never guessed)
// in the folder of `name`, its name in *created.
uint32_t CreateUniqueFileBeside(const char* name, std::string* created);
// Gives `from` the name `to`, replacing the file that has it, in one step;
// `held` is the replaced file's open that kept other opens out until now,
// released by the call where the system would refuse to replace a file that
// is open.
uint32_t MoveReplacing(const char* from, const char* to, std::unique_ptr<File>* held);

}  // namespace pwk::os
