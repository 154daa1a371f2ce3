// The window resource PWKDIAL_RSC (resource type DABDUMP): the module
// "drvdial$pwkdial" with the windows "Select" and "Import File", in the host's
// window-definition format (scripts/make-pwkdial.py documents it).
//
// No driver code opens the windows; the library carries them for the host. The
// bytes come from the checked-in resources/pwkdial.dab: the Windows build also
// compiles that file into the DLL's resources, and both builds carry it as the
// array below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pwk {

extern const uint8_t kWindowResource[];
extern const size_t kWindowResourceSize;

constexpr const char kWindowResourceName[] = "PWKDIAL_RSC";
constexpr const char kWindowResourceType[] = "DABDUMP";

}  // namespace pwk
