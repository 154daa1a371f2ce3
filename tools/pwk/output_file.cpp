#include "output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pwk::tool {
namespace {

// ------------------------------------------------------------------ interrupts

// The handler may only touch what is safe in a signal handler: fixed buffers,
// flags and the removal call itself.
constexpr int kInterruptSlots = 8;
constexpr size_t kPathBytes = 4096;
char interruptPaths[kInterruptSlots][kPathBytes];
volatile std::sig_atomic_t interruptUsed[kInterruptSlots];

bool RemovePath(const char* path) {
#if defined(_WIN32)
    return DeleteFileA(path) != 0;
#else
    return unlink(path) == 0;
#endif
}

// A folder goes only once it is empty.
bool RemoveFolder(const char* path) {
#if defined(_WIN32)
    return RemoveDirectoryA(path) != 0;
#else
    return rmdir(path) == 0;
#endif
}

extern "C" void RemoveAndEnd(int signal) {
    // Files first, then the folders they emptied; each call fails harmlessly
    // on a name of the other kind.
    for (int i = 0; i < kInterruptSlots; ++i) {
        if (interruptUsed[i]) RemovePath(interruptPaths[i]);
    }
    for (int i = 0; i < kInterruptSlots; ++i) {
        if (interruptUsed[i]) RemoveFolder(interruptPaths[i]);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A signal that the process was started ignoring stays ignored, as in every
// program run in the background or under nohup.
void Catch(int signal) {
    if (std::signal(signal, RemoveAndEnd) == SIG_IGN) std::signal(signal, SIG_IGN);
}

void InstallHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    Catch(SIGINT);
    Catch(SIGTERM);
#if !defined(_WIN32)
    // A closed terminal, and a write past the file size limit, end the
    // process as well.
    Catch(SIGHUP);
    Catch(SIGXFSZ);
#endif
}

// 64 bits from the system's source of randomness, as hex: a name that another
// program cannot guess in advance.
std::string RandomName() {
    std::random_device source;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const unsigned bits = source();
        for (int shift = 0; shift < 16; shift += 4) name.push_back(kHex[(bits >> shift) & 0xF]);
    }
    return name;
}

// Opens a new file for writing; fails when anything, a link too, has the name.
FILE* CreateNew(const std::string& path) {
#if defined(_WIN32)
    // Others may delete it while it is open, so that the interrupt handler can
    // remove it without closing it first.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* stream = _fdopen(descriptor, "wb");
    if (stream == nullptr) _close(descriptor);
    return stream;
#else
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (descriptor < 0) return nullptr;
    FILE* stream = fdopen(descriptor, "wb");
    if (stream == nullptr) close(descriptor);
    return stream;
#endif
}

// Whether the name, links followed, is a file that a rename must not replace:
// anything but a regular file or a folder.
bool IsSpecialFile(const std::string& path) {
#if defined(_WIN32)
    (void)path;
    return false;
#else
    struct stat info;
    return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
#endif
}

// Opens an existing special file for writing, as it is.
FILE* OpenSpecial(const std::string& path) {
#if defined(_WIN32)
    (void)path;
    return nullptr;
#else
    const int descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    FILE* stream = fdopen(descriptor, "wb");
    if (stream == nullptr) close(descriptor);
    return stream;
#endif
}

bool FlushToDisk(FILE* stream) {
    if (fflush(stream) != 0 || ferror(stream)) return false;
#if defined(_WIN32)
    return _commit(_fileno(stream)) == 0;
#else
    return fsync(fileno(stream)) == 0;
#endif
}

// Replaces the target, also when it exists.
bool Replace(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return rename(from.c_str(), to.c_str()) == 0;
#endif
}

std::string SystemError() {
#if defined(_WIN32)
    return "system error " + std::to_string(GetLastError());
#else
    return std::strerror(errno);
#endif
}

}  // namespace

void RemoveOnInterrupt(const std::string& path) {
    if (path.size() >= kPathBytes) return;
    InstallHandlers();
    for (int i = 0; i < kInterruptSlots; ++i) {
        if (interruptUsed[i]) continue;
        std::memcpy(interruptPaths[i], path.c_str(), path.size() + 1);
        interruptUsed[i] = 1;
        return;
    }
}

void ForgetOnInterrupt(const std::string& path) {
    for (int i = 0; i < kInterruptSlots; ++i) {
        if (interruptUsed[i] && path == interruptPaths[i]) interruptUsed[i] = 0;
    }
}

std::string SortFolder() {
#if defined(_WIN32)
    char folder[MAX_PATH];
    const DWORD length = GetTempPathA(MAX_PATH, folder);
    return length == 0 || length >= MAX_PATH ? std::string() : std::string(folder, length);
#else
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
#endif
}

std::string CannotCreateIn(const std::string& folder) {
    if (folder.empty()) return "no such folder";
    const std::string trial =
        folder + (folder.back() == '/' || folder.back() == '\\' ? "" : "/") + ".pwk-" + RandomName() + ".tmp";
    FILE* stream = CreateNew(trial);
    if (stream == nullptr) return SystemError();
    fclose(stream);
    RemovePath(trial.c_str());
    return {};
}

// ------------------------------------------------------------------ OutputFile

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Create(const std::string& target, std::string* problem, bool direct) {
    target_ = target;
    if (IsSpecialFile(target)) {
        if (!direct) {
            *problem = "is not a regular file; name a file";
            return false;
        }
        stream_ = OpenSpecial(target);
        if (stream_ == nullptr) {
            *problem = "cannot be opened for writing: " + SystemError();
            return false;
        }
        direct_ = true;
        return true;
    }
#if defined(_WIN32)
    const size_t slash = target.find_last_of("\\/:");
#else
    const size_t slash = target.find_last_of('/');
#endif
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    // A few tries: a clash of two random names is all but impossible, a file
    // that someone planted under the name only makes this try fail.
    // Each name is given to the interrupt handler before the file exists, so
    // that no moment remains in which an interrupt would leave it behind.
    for (int attempt = 0; attempt < 4 && stream_ == nullptr; ++attempt) {
        temporary_ = folder + "." + leaf + "." + RandomName() + ".tmp";
        RemoveOnInterrupt(temporary_);
        stream_ = CreateNew(temporary_);
        if (stream_ == nullptr) ForgetOnInterrupt(temporary_);
    }
    if (stream_ == nullptr) {
        *problem = "cannot create a file in its folder: " + SystemError();
        temporary_.clear();
        return false;
    }
    return true;
}

bool OutputFile::CloseStream() {
    if (stream_ == nullptr) return true;
    const bool closed = fclose(stream_) == 0;
    stream_ = nullptr;
    return closed;
}

bool OutputFile::Commit(std::string* problem) {
    if (direct_) {
        const bool written = stream_ != nullptr && fflush(stream_) == 0 && !ferror(stream_);
        const bool closed = stream_ != nullptr && fclose(stream_) == 0;
        stream_ = nullptr;
        if (!written || !closed) *problem = "write failed: " + SystemError();
        return written && closed;
    }
    if (temporary_.empty()) return false;
    if (stream_ != nullptr) {
        const bool flushed = FlushToDisk(stream_);
        const bool closed = fclose(stream_) == 0;
        stream_ = nullptr;
        if (!flushed || !closed) {
            *problem = "write failed: " + SystemError();
            Discard();
            return false;
        }
    }
    if (!Replace(temporary_, target_)) {
        *problem = "cannot replace it: " + SystemError();
        Discard();
        return false;
    }
    ForgetOnInterrupt(temporary_);
    temporary_.clear();
    return true;
}

void OutputFile::Discard() {
    if (stream_ != nullptr) fclose(stream_);
    stream_ = nullptr;
    if (temporary_.empty()) return;
    RemovePath(temporary_.c_str());
    ForgetOnInterrupt(temporary_);
    temporary_.clear();
}

}  // namespace pwk::tool
