// The logout bookkeeping: which declared files take part in the program's
// transaction. The driver reads and changes it through property 29441.
#include <algorithm>

#include "blocks/operations.h"
#include "host_process.h"

namespace {

using hvrunx::Process;

std::vector<const HostFile*>::iterator FindMember(const HostFile* file) {
    auto& logout = Process().logout;
    return std::find(logout.begin(), logout.end(), file);
}

}  // namespace

extern "C" {

HVRUNX_API int32_t Hol$addLogoutFile(HostFile* file) {
    return hvrunx::Guarded<int32_t>(ERR_NO_MEMORY, [&] {
        if (file != nullptr && FindMember(file) == Process().logout.end()) Process().logout.push_back(file);
        return 0;
    });
}

HVRUNX_API int32_t Hol$deleteLogoutFile(HostFile* file) {
    const auto member = FindMember(file);
    if (member != Process().logout.end()) Process().logout.erase(member);
    return 0;
}

HVRUNX_API int32_t Hol$getLogoutNumber(HostFile* file) {
    const auto member = FindMember(file);
    if (member == Process().logout.end()) return 0;
    return static_cast<int32_t>(member - Process().logout.begin()) + 1;
}

}  // extern "C"
