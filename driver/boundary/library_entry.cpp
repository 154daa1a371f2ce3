// The library entry of HVPWKX: start-up when the library is loaded, shut-down
// when it is unloaded, both through the host runtime's module services.
#include "boundary/startup.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_DETACH) __systerm(instance);
    if (reason == DLL_PROCESS_ATTACH) __sysinit(&pwk::kModuleDescriptor, instance);
    return TRUE;
}

#else

namespace {

// The instance handle is an address inside the library, the same for load and
// unload.
void* Instance();

__attribute__((constructor)) void LoadLibraryEntry() { __sysinit(&pwk::kModuleDescriptor, Instance()); }
__attribute__((destructor)) void UnloadLibraryEntry() { __systerm(Instance()); }

void* Instance() { return reinterpret_cast<void*>(&LoadLibraryEntry); }

}  // namespace

#endif
