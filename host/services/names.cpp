// The file-name services: the name check, the directory test and the
// whole-file copy or rename (name_services.h).
//
// A checked name is made absolute and lexically normal, so that two spellings
// of one path ("a.PWK", "./a.PWK", "dir/../a.PWK") give one name and the
// driver's open-file list finds one open file for them. The copy reads and
// writes through the OS layer, so that it respects the sharing of every other
// open of either file, in this process or another.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "hvrunx/name_services.h"
#include "platform/os.h"

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr char kSeparator = '\\';
constexpr char kForeignSeparator = '/';
#else
constexpr char kSeparator = '/';
constexpr char kForeignSeparator = '\\';
#endif

constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kCopyChunk = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The name with blanks trimmed and separators in the platform's form.
std::string PlatformForm(const char* name) {
    if (name == nullptr) return {};
    std::string text(name);
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    size_t last = text.size();
    while (last > first && IsBlank(text[last - 1])) --last;
    text = text.substr(first, last - first);
    for (char& c : text) {
        if (c == kForeignSeparator) c = kSeparator;
    }
    return text;
}

bool IsSeparator(char c) {
#if defined(_WIN32)
    return c == kSeparator || c == ':';
#else
    return c == kSeparator;
#endif
}

// The last path component of a name in platform form.
std::string LastComponent(const std::string& name) {
    size_t at = name.size();
    while (at > 0 && !IsSeparator(name[at - 1])) --at;
    return name.substr(at);
}

// A Windows error code for a failure of the standard library's file system
// calls: on Windows they report the system's own codes.
uint32_t WindowsError(const std::error_code& error) {
#if defined(_WIN32)
    return error.value() != 0 ? static_cast<uint32_t>(error.value()) : pwk::os::kErrorGenFailure;
#else
    switch (error.value()) {
        case ENOENT:
            return pwk::os::kErrorFileNotFound;
        case ENOTDIR:
            return pwk::os::kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return pwk::os::kErrorAccessDenied;
        case EEXIST:
            return pwk::os::kErrorFileExists;
        case EXDEV:
            return kErrorNotSameDevice;
        case ENOSPC:
            return pwk::os::kErrorDiskFull;
        case ENAMETOOLONG:
            return pwk::os::kErrorFilenameTooLong;
        default:
            return pwk::os::kErrorGenFailure;
    }
#endif
}

uint32_t CopyWholeFile(const std::string& from, const std::string& to) {
    using pwk::os::File;
    std::unique_ptr<File> source;
    uint32_t error = File::Open(from.c_str(), pwk::os::Access::Read, pwk::os::Sharing::ReadWrite,
                                pwk::os::Disposition::OpenExisting, &source);
    if (error != 0) return error;
    std::unique_ptr<File> target;
    error = File::Open(to.c_str(), pwk::os::Access::ReadWrite, pwk::os::Sharing::None,
                       pwk::os::Disposition::CreateAlways, &target);
    if (error != 0) return error;
    std::vector<uint8_t> buffer(kCopyChunk);
    uint64_t position = 0;
    for (;;) {
        uint32_t count = 0;
        error = source->ReadAt(position, buffer.data(), kCopyChunk, &count);
        if (error != 0 || count == 0) break;
        uint32_t written = 0;
        error = target->WriteAt(position, buffer.data(), count, &written);
        if (error == 0 && written != count) error = pwk::os::kErrorDiskFull;
        if (error != 0) break;
        position += count;
    }
    if (error == 0) error = target->Flush();
    target.reset();
    if (error != 0) pwk::os::RemoveFile(to.c_str());
    return error;
}

}  // namespace

extern "C" HVRUNX_API int32_t _drv_ChkName(const char* name, char* out, const char* defaultExtension,
                                           int32_t /*flags*/) {
    if (out != nullptr) out[0] = '\0';
    try {
        std::string text = PlatformForm(name);
        if (text.empty()) return HOST_NAME_EMPTY;
        const std::string last = LastComponent(text);
        if (!last.empty() && last.find('.') == std::string::npos && defaultExtension != nullptr)
            text += defaultExtension;
        std::error_code failed;
        fs::path full = fs::absolute(fs::path(text), failed);
        if (!failed) text = full.lexically_normal().string();
        if (out == nullptr || text.size() + 1 > HOST_NAME_BUFFER) return HOST_NAME_TOO_LONG;
        std::memcpy(out, text.c_str(), text.size() + 1);
        return 0;
    } catch (...) {
        return HOST_NAME_TOO_LONG;
    }
}

extern "C" HVRUNX_API int32_t _drv_PathIsDirectory(const char* name) {
    try {
        const std::string text = PlatformForm(name);
        if (text.empty()) return 0;
        std::error_code failed;
        return fs::is_directory(fs::path(text), failed) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

extern "C" HVRUNX_API int32_t _drv_CopyOrRenameFile(const char* oldName, const char* newName,
                                                    int32_t rename) {
    try {
        const std::string from = PlatformForm(oldName);
        std::string to = PlatformForm(newName);
        if (from.empty() || to.empty()) return static_cast<int32_t>(pwk::os::kErrorFileNotFound);
        std::error_code failed;
        if (!fs::is_regular_file(fs::path(from), failed))
            return static_cast<int32_t>(pwk::os::kErrorFileNotFound);
        if (fs::is_directory(fs::path(to), failed)) {
            if (!IsSeparator(to.back())) to += kSeparator;
            to += LastComponent(from);
        }
        if (fs::exists(fs::path(to), failed)) {
            if (fs::equivalent(fs::path(from), fs::path(to), failed) || failed)
                return static_cast<int32_t>(pwk::os::kErrorAccessDenied);
            if (rename != 0) return static_cast<int32_t>(pwk::os::kErrorFileExists);
        }
        if (rename == 0) return static_cast<int32_t>(CopyWholeFile(from, to));
        fs::rename(fs::path(from), fs::path(to), failed);
        return failed ? static_cast<int32_t>(WindowsError(failed)) : 0;
    } catch (...) {
        return static_cast<int32_t>(pwk::os::kErrorGenFailure);
    }
}
