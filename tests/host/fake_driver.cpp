// A minimal driver library for the program API's tests: it registers itself
// through PWK_DrvReg like a driver (the entry point at offset 106), runs a
// start-up table through the host's module start-up, and answers a few
// operations that exercise the program API's call path.
//   1: pops string 1 and string 2 and pushes "<string 1>+<string 2>"; posts
//      args[0] as the error (with a file error) when nonzero; value args[1].
//   2: leaves the stack alone; value 0.
//   4: creates a block for the file.
//  73: releases the block when its control word asks for it.
#include <cstdlib>
#include <string>

#include "hvrunx/services.h"

#if defined(_WIN32)
#include <windows.h>
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

intptr_t Entry(int32_t operation, HostFile* file, intptr_t* args) {
    static std::string result;
    switch (operation) {
        case 1: {
            HostString first{}, second{};
            Hol$PopTemp(&first);
            Hol$PopTemp(&second);
            result = std::string(first.text, first.length) + "+" + std::string(second.text, second.length);
            Hol$freestr(&first);
            Hol$freestr(&second);
            Hol$PushString(result.data(), static_cast<int32_t>(result.size()));
            if (args[0] != 0) {
                Hol$seterror(static_cast<int32_t>(args[0]));
                Hol$SetErrorFile(file);
                Hol$setfileerror("1163", "Possible data corruption in file");
            }
            return args[1];
        }
        case 4: {
            auto* block = static_cast<Drv_FCB*>(std::calloc(1, sizeof(Drv_FCB)));
            block->hostFile = file;
            file->block = block;
            return 0;
        }
        case 73: {
            Drv_FCB* block = file->block;
            if (block != nullptr && (block->controlWord & CONTROL_FREE_BLOCK)) {
                std::free(block);
                file->block = nullptr;
            }
            return 0;
        }
        default:
            return 0;
    }
}

// The start routine raises host event 1, the stop routine event 2.
void StartStop(int stop) { Wsl$DoEvent(stop ? 2 : 1, 0); }

const ModuleStartEntry kStartTable[] = {{5, StartStop, StartStop}};
const ModuleDescriptor kModule = {"fake", 1, kStartTable};

}  // namespace

#pragma pack(push, 1)
struct Registration {
    char driverName[21];
    char dllName[13];
    char noticeText[41];
    char description[31];
    intptr_t (*entryPoint)(int32_t, HostFile*, intptr_t*);
};
#pragma pack(pop)
static_assert(sizeof(Registration) == 106 + sizeof(void*), "entry point at offset 106");

extern "C" FAKE_EXPORT const Registration PWK_DrvReg = {"FAKE", "FAKE.DLL", "", "Fake driver", Entry};

#if defined(_WIN32)
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) __sysinit(&kModule, instance);
    if (reason == DLL_PROCESS_DETACH) __systerm(instance);
    return TRUE;
}
#else
namespace {
__attribute__((constructor)) void Load() { __sysinit(&kModule, const_cast<ModuleDescriptor*>(&kModule)); }
__attribute__((destructor)) void Unload() { __systerm(const_cast<ModuleDescriptor*>(&kModule)); }
}  // namespace
#endif
