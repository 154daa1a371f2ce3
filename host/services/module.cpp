// Module start-up and shut-down, and the host's process initialisation.
//
// __sysinit runs a module's start routines in ascending priority, keeping the
// table order within one priority (a stable sort), and remembers the order it
// used under the module's instance handle; __systerm runs the stop routines of
// that instance in exactly the reverse order and forgets it. A start routine
// is called with 0, a stop routine with 1.
#include <algorithm>
#include <map>
#include <vector>

#include "host_process.h"

namespace hvrunx {

const char kEmptyText[] = "";

HostProcess& Process() {
    // Never destroyed: stop routines may run after static destructors.
    static HostProcess* process = [] {
        auto* created = new HostProcess;
        created->messages[4101] = "Possible data corruption in file";
        return created;
    }();
    return *process;
}

namespace {

// The stop routines of each started module, in start order.
std::map<void*, std::vector<ModuleRoutine>>& StartedModules() {
    static auto* modules = new std::map<void*, std::vector<ModuleRoutine>>;
    return *modules;
}

}  // namespace
}  // namespace hvrunx

using namespace hvrunx;

// Returns 0, or -1 for a missing table and 1 when the instance is already
// started (its routines are not run twice).
extern "C" HVRUNX_API int __sysinit(const ModuleDescriptor* module, void* instance) {
    return Guarded(-1, [&] {
        if (module == nullptr || (module->entryCount > 0 && module->entries == nullptr)) return -1;
        auto& started = StartedModules();
        if (started.count(instance)) return 1;
        std::vector<ModuleStartEntry> order(module->entries, module->entries + module->entryCount);
        std::stable_sort(
            order.begin(), order.end(),
            [](const ModuleStartEntry& a, const ModuleStartEntry& b) { return a.priority < b.priority; });
        std::vector<ModuleRoutine>& stops = started[instance];
        for (const ModuleStartEntry& entry : order) {
            if (entry.start != nullptr) entry.start(0);
            stops.push_back(entry.stop);
        }
        return 0;
    });
}

extern "C" HVRUNX_API void __systerm(void* instance) {
    Guarded([&] {
        auto& started = StartedModules();
        auto found = started.find(instance);
        if (found == started.end()) return;
        std::vector<ModuleRoutine> stops = std::move(found->second);
        started.erase(found);
        for (auto stop = stops.rbegin(); stop != stops.rend(); ++stop) {
            if (*stop != nullptr) (*stop)(1);
        }
    });
}

// The process state is set up once, with the default message table, on the
// first use of any service; Hol$init only makes sure of it. Later calls (each
// loaded driver makes one) leave a program's changes, such as a replaced
// message table, as they are.
extern "C" HVRUNX_API void Hol$init(void) {
    Guarded([] { Process().initialised = true; });
}
