/*
 * Defines the constant data that describes the driver to the host: the capability lists and the
 * packed record pointing to them. Each list begins with its own count, 70 and 17, so adding a code
 * means changing that count and the array size together.
 */
#include "boundary/registration.h"

namespace pwk {

// Operations in the order the host expects them; the entry function also takes
// 73, 74, 82, 84, 91, 92, 93 and 95 without advertising them.
const PwkCapabilityLists kCapabilityLists = {
    {70, 1,  4,  2,  5,  3,  6,  52, 14, 7,  8,  9,  10, 11, 12, 57, 13, 29, 15, 16, 17, 72, 86, 18,
     19, 20, 21, 22, 23, 24, 65, 25, 26, 27, 28, 61, 62, 31, 30, 54, 32, 33, 66, 67, 36, 37, 38, 63,
     64, 40, 60, 41, 42, 43, 44, 47, 45, 46, 71, 85, 48, 49, 56, 50, 58, 34, 75, 76, 77, 78, 79},
    {17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 19, 20, 21, 27, 22, 24},
};

}  // namespace pwk

// The initialisers are positional and must follow the member order of PwkRegistration.
extern "C" const PwkRegistration PWK_DrvReg = {
    "PINEWICK",
    "HVPWK.DLL",
    "Pinewick driver, (c) Pinewick developers",
    "Pinewick (PWK)",
    &PINEWICK,
    29224895,
    0,
    15000,
    {14999, 15000, 15000, 0, 14999, 0, 15000, 0},
    4,
    240,
    255,
    0,
    250,
    250,
    0,
    sizeof(FieldDesc),
    sizeof(Drv_KCB),
    sizeof(MemoDesc),
    sizeof(Drv_FCB),
    {},
    &pwk::kCapabilityLists,
    "HVPWKS.DLL",
};
