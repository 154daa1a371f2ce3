// Error posting, the message table and runtime errors.
//
// The posted error is the state a program reads after a call: the error
// number (Hol$seterror), the file it concerns (Hol$SetErrorFile) and the file
// error's code text and message (Hol$setfileerror, copied). Hol$clearerror
// clears all of it. A runtime error (Hol$rterr) is kept apart from the posted
// error and does not end the process: the program reads it and decides.
#include "host_process.h"

using namespace hvrunx;

namespace {
const char* TextOf(const char* text) { return text != nullptr ? text : ""; }
}  // namespace

extern "C" HVRUNX_API void Hol$seterror(int32_t error) {
    Guarded([&] { Process().posted.error = error; });
}

extern "C" HVRUNX_API void Hol$SetErrorFile(HostFile* file) {
    Guarded([&] { Process().posted.file = file; });
}

extern "C" HVRUNX_API void Hol$setfileerror(const char* codeText, const char* message) {
    Guarded([&] {
        PostedError& posted = Process().posted;
        posted.code = TextOf(codeText);
        posted.message = TextOf(message);
    });
}

extern "C" HVRUNX_API void Hol$clearerror(void) {
    Guarded([] { Process().posted = PostedError{}; });
}

// The text stays valid until the program changes that message.
extern "C" HVRUNX_API const char* Hol$IsfGetMsg(int32_t n) {
    return Guarded(static_cast<const char*>(nullptr), [&]() -> const char* {
        auto& messages = Process().messages;
        auto found = messages.find(n);
        return found == messages.end() ? nullptr : found->second.c_str();
    });
}

extern "C" HVRUNX_API void Hol$rterr(int32_t code, const char* text) {
    Guarded([&] {
        HostProcess& process = Process();
        process.runtimeError = TextOf(text);
        process.runtimeErrorCode = code;
    });
}

// ------------------------------------------------------------- program side

extern "C" HVRUNX_API void HvHost_SetMessage(int32_t number, const char* text) {
    Guarded([&] { Process().messages[number] = TextOf(text); });
}

extern "C" HVRUNX_API void HvHost_RemoveMessage(int32_t number) {
    Guarded([&] { Process().messages.erase(number); });
}

extern "C" HVRUNX_API int32_t HvHost_Error(void) {
    return Guarded(0, [] { return Process().posted.error; });
}

extern "C" HVRUNX_API HostFile* HvHost_ErrorFile(void) {
    return Guarded(static_cast<HostFile*>(nullptr), [] { return Process().posted.file; });
}

extern "C" HVRUNX_API const char* HvHost_FileErrorCode(void) {
    return Guarded(kEmptyText, [] { return Process().posted.code.c_str(); });
}

extern "C" HVRUNX_API const char* HvHost_FileErrorMessage(void) {
    return Guarded(kEmptyText, [] { return Process().posted.message.c_str(); });
}

extern "C" HVRUNX_API const char* HvHost_RuntimeError(void) {
    return Guarded(kEmptyText, [] { return Process().runtimeError.c_str(); });
}

extern "C" HVRUNX_API int32_t HvHost_RuntimeErrorCode(void) {
    return Guarded(0, [] { return Process().runtimeErrorCode; });
}

extern "C" HVRUNX_API void HvHost_ClearRuntimeError(void) {
    Guarded([] {
        HostProcess& process = Process();
        process.runtimeError.clear();
        process.runtimeErrorCode = 0;
    });
}
