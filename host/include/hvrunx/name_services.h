// The host runtime's name services: the name check that every file name of a
// declared file passes before the driver opens it, the directory test, the
// whole-file copy or rename, and the names of the field types.
//
// Directory separators: on Windows the backslash (a slash is accepted and
// turned into a backslash); on Linux the slash (a backslash is accepted and
// turned into a slash, so that the names programs write for Windows name the
// same files). File names are otherwise left as given, case included.
#pragma once

#include <stdint.h>

#include "hvrunx/services.h"

#ifdef __cplusplus
extern "C" {
#endif

// The size of a normalized-name buffer: 260 bytes on Windows, the platform's
// path limit on Linux.
#if defined(_WIN32)
#define HOST_NAME_BUFFER 260
#else
#define HOST_NAME_BUFFER 4096
#endif

// Errors of _drv_ChkName (0 = the name is valid and out holds it).
enum {
    HOST_NAME_EMPTY = 45,      // no name, or a name of nothing but blanks
    HOST_NAME_TOO_LONG = 206,  // the normalized name does not fit HOST_NAME_BUFFER
};

// Normalizes a file name into out (HOST_NAME_BUFFER bytes, NUL-terminated):
// leading and trailing blanks removed, every directory separator in the
// platform's form, and defaultExtension (for example ".PWK") appended when the
// last path component has no extension of its own (no '.' in it). A null or
// empty defaultExtension adds nothing. flags is reserved and must be 0. On an
// error out holds an empty string.
HVRUNX_API int32_t _drv_ChkName(const char* name, char* out, const char* defaultExtension, int32_t flags);

// 1 when the name (separators as _drv_ChkName accepts them) names an existing
// directory, else 0.
HVRUNX_API int32_t _drv_PathIsDirectory(const char* name);

// Copies (rename 0) or renames (rename 1) the whole file oldName to newName;
// when newName is an existing directory the file goes into it under its own
// last path component. Both names are taken as _drv_ChkName accepts them.
// Returns 0 or a Windows error code: 2 when oldName is missing, 80 when a
// rename would replace an existing file (a copy replaces it), 5 when source
// and target are the same file, or the error of the failed read, write or
// rename. A failed copy leaves no partial target behind.
HVRUNX_API int32_t _drv_CopyOrRenameFile(const char* oldName, const char* newName, int32_t rename);

// The size of the buffer that _drv_NextDrvStr fills, and the state that
// starts a walk.
#define HOST_DRIVER_OPTION_BUFFER 50
#define HOST_DRIVER_OPTION_START 50

// Walks the driver options of the block's options text, one option per call.
// Options are separated by '/', ',', ';' and blanks ("/OEM /ALLOWDETAILS"
// holds OEM and ALLOWDETAILS). The state starts at HOST_DRIVER_OPTION_START
// and carries, from call to call, where the next option begins (the start
// value plus its offset in the text). Each call that finds an option copies it
// into buffer (HOST_DRIVER_OPTION_BUFFER bytes, cut to fit, NUL-terminated),
// advances the state and returns 1; when no option is left it empties the
// buffer, sets the state to 0 and returns 0, as it does for a state of 0 or
// below the start value, a null block or a null buffer.
HVRUNX_API int32_t _drv_NextDrvStr(const Drv_FCB* block, char* buffer, uint32_t* state);

// The name of a host field type code ("byte", "int16", "uint16", "uint32",
// "date", "int32", "time", "real32", "real64", "decimal", "string",
// "cstring", "pstring", "group"); "" for a code that is no type. The text is
// static.
HVRUNX_API const char* _drv_GetTypeName(uint8_t type);

#ifdef __cplusplus
}
#endif
