// The name services: the name check, the directory test, the whole-file copy
// or rename, and the type names (name_services.h).
//
// A checked name is made absolute and lexically normal, so that two spellings
// of one path ("a.PWK", "./a.PWK", "dir/../a.PWK") give one name and the
// driver's open-file list finds one open file for them. The copy reads and
// writes through the OS layer, so that it respects the sharing of every other
// open of either file, in this process or another; so does the rename, which
// refuses, as Windows does, to move a file that any handle has open. Whether
// two names are one file is told by the files' identities, never by the names
// (a link, a mapped drive, a short name).
//
// The copy takes none of the driver's locks: a copy of a file that other
// processes may be committing to is consistent only while the caller holds a
// reader slot on it, which the driver takes around its call.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "hvrunx/name_services.h"
#include "platform/file_names.h"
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

uint32_t CopyWholeFile(const std::string& from, const std::string& to) {
    std::unique_ptr<pwk::os::File> source;
    const uint32_t error =
        pwk::os::File::Open(from.c_str(), pwk::os::Access::Read, pwk::os::Sharing::ReadWrite,
                            pwk::os::Disposition::OpenExisting, &source);
    return error != 0 ? error : pwk::os::CopyToFile(*source, to.c_str());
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
        pwk::os::FileIdentity source;
        if (pwk::os::IdentityOfName(from.c_str(), &source) != 0)
            return static_cast<int32_t>(pwk::os::kErrorFileNotFound);
        pwk::os::FileIdentity target;
        if (pwk::os::IdentityOfName(to.c_str(), &target) == 0) {
            if (target == source) return static_cast<int32_t>(pwk::os::kErrorAccessDenied);
            if (rename != 0) return static_cast<int32_t>(pwk::os::kErrorFileExists);
        }
        const uint32_t error =
            rename != 0 ? pwk::os::RenameFile(from.c_str(), to.c_str()) : CopyWholeFile(from, to);
        return static_cast<int32_t>(error);
    } catch (...) {
        return static_cast<int32_t>(pwk::os::kErrorGenFailure);
    }
}

extern "C" HVRUNX_API const char* _drv_GetTypeName(uint8_t type) {
    switch (type) {
        case FIELD_BYTE:
            return "byte";
        case FIELD_SHORT:
            return "int16";
        case FIELD_USHORT:
            return "uint16";
        case FIELD_ULONG:
            return "uint32";
        case FIELD_DATE:
            return "date";
        case FIELD_LONG:
            return "int32";
        case FIELD_TIME:
            return "time";
        case FIELD_REAL4:
            return "real32";
        case FIELD_REAL8:
            return "real64";
        case FIELD_DECIMAL:
            return "decimal";
        case FIELD_STRING:
            return "string";
        case FIELD_CSTRING:
            return "cstring";
        case FIELD_PSTRING:
            return "pstring";
        case FIELD_GROUP:
            return "group";
        default:
            return "";
    }
}
