// Files that a command writes in full or not at all, and the files that an
// interrupted command must not leave behind.
//
// An OutputFile writes to a new file in the target's folder, under a name no
// other program can guess or have prepared (random, created exclusively, so
// that neither a file nor a link planted there is written through), and only
// a complete, flushed file replaces the target, by a rename. A command that
// fails, or is ended by one of the signals below, leaves the target as it was
// and its own file removed.
#pragma once

#include <cstdio>
#include <string>

namespace pwk::tool {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file beside the target; false with the reason.
    // A target that exists and is neither a regular file nor a folder (a
    // device such as the null device, a named pipe, or a link to one) cannot
    // be replaced by a rename, and must not be: with `direct` the stream then
    // writes to the target itself (nothing to rename or remove), without it
    // the target is refused.
    bool Create(const std::string& target, std::string* problem, bool direct = true);
    FILE* Stream() const { return stream_; }
    // For a command that writes the file by its name instead of the stream:
    // the name, and the stream closed (false when it did not close cleanly).
    const std::string& TemporaryName() const { return temporary_; }
    bool CloseStream();
    // Flushes the file to the disk (when its stream is still open) and renames
    // it onto the target; false with the reason, and then the temporary file
    // is gone and the target as it was.
    bool Commit(std::string* problem);
    // Closes and removes the temporary file; the target stays as it was.
    void Discard();

private:
    std::string target_;
    std::string temporary_;
    FILE* stream_ = nullptr;
    bool direct_ = false;  // the stream writes to the target itself
};

// Files that a command created and that must go when it does not finish:
// removed when SIGINT or SIGTERM (on Linux also SIGHUP, and SIGXFSZ, a write
// past the file size limit) ends the process, after which the signal takes
// its usual course; unless Forget was called first. A few at a time. A folder
// named here goes too once the files named here are gone, if that empties it.
// Where the system cannot remove a file that is still open (Windows), the
// removal of a file the driver holds open fails and the file stays.
void RemoveOnInterrupt(const std::string& path);
void ForgetOnInterrupt(const std::string& path);

// The folder where the driver's sorts keep their temporary files (TMPDIR,
// else /tmp; on Windows the system's temporary folder), and why a new file
// cannot be made in it: empty when one can (the trial file is removed).
std::string SortFolder();
std::string CannotCreateIn(const std::string& folder);
// The environment variable that names that folder.
#if defined(_WIN32)
inline constexpr const char* kSortFolderVariable = "TMP";
#else
inline constexpr const char* kSortFolderVariable = "TMPDIR";
#endif

}  // namespace pwk::tool
