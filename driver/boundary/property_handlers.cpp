#include "boundary/property_handlers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blocks/operations.h"
#include "boundary/driver_commands.h"
#include "hvrunx/services.h"

namespace pwk {

namespace {

int32_t PropertyNumber(const char* number) { return static_cast<int32_t>(std::strtol(number, nullptr, 10)); }

int32_t PropertyIndex(const CallContext& call) { return static_cast<int32_t>(call.Arg(0)); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int32_t SetLogoutMembership(const CallContext& call, const char* value) {
    if ((call.block->stateWord & STATE_OPEN) == 0) return ERR_NOT_OPEN;
    return std::strtol(value, nullptr, 10) < 0 ? Hol$deleteLogoutFile(call.file)
                                               : Hol$addLogoutFile(call.file);
}

// The answer stays valid until the next get of the property.
void GetLogoutNumber(CallContext& call) {
    static char answer[16];
    std::snprintf(answer, sizeof answer, "%ld", static_cast<long>(Hol$getLogoutNumber(call.file)));
    call.resultText = answer;
    call.resultLength = static_cast<int32_t>(std::strlen(answer));
}

// True when [begin, end) is word (upper case) in any letter case.
bool EqualsAnyCase(const char* begin, const char* end, const char* word) {
    for (; begin != end; ++begin, ++word) {
        const char c = *begin >= 'a' && *begin <= 'z' ? static_cast<char>(*begin - 'a' + 'A') : *begin;
        if (*word == '\0' || c != *word) return false;
    }
    return *word == '\0';
}

}  // namespace

bool GetProperty(Drv_FCB* /*block*/, const char* /*number*/, int32_t /*index*/, const void* /*registration*/,
                 const char** /*text*/, int32_t* /*length*/, int32_t* /*error*/) {
    return false;
}

bool SetProperty(Drv_FCB* /*block*/, const char* /*number*/, int32_t /*index*/, const char* /*value*/,
                 int32_t /*valueLength*/, int32_t* /*error*/) {
    return false;
}

bool FullBuildValueIsOn(const char* value) {
    const char* begin = value;
    while (IsBlank(*begin)) ++begin;
    const char* end = begin + std::strlen(begin);
    while (end != begin && IsBlank(end[-1])) --end;
    if (EqualsAnyCase(begin, end, "ON") || EqualsAnyCase(begin, end, "TRUE") ||
        EqualsAnyCase(begin, end, "YES")) {
        return true;
    }
    if (begin == end) return false;
    const char* digits = *begin == '+' || *begin == '-' ? begin + 1 : begin;
    if (digits == end) return false;
    bool nonzero = false;
    for (const char* p = digits; p != end; ++p) {
        if (*p < '0' || *p > '9') return false;
        nonzero = nonzero || *p != '0';
    }
    return nonzero;
}

int32_t SetPropertyHandler(CallContext& call) {
    const StringCopy value = CopyStringArgument(call.string1);
    const StringCopy number = CopyStringArgument(call.string2);
    if (number == nullptr) return 0;
    // Redirection is switched through 29510 only; until it is available the
    // property is refused, for local and redirected files alike. Every other
    // number of a redirected file belongs to the remote driver.
    if (PropertyNumber(number.get()) == kRedirectionProperty || call.redirected) return ERR_NOT_SUPPORTED;
    const char* valueText = value != nullptr ? value.get() : "";
    if (PropertyNumber(number.get()) == kLogoutProperty) return SetLogoutMembership(call, valueText);
    int32_t error = 0;
    if (SetProperty(call.block, number.get(), PropertyIndex(call), valueText,
                    static_cast<int32_t>(std::strlen(valueText)), &error)) {
        return error;
    }
    if (PropertyNumber(number.get()) == kFullBuildProperty)
        SetFullBuildOption(call.block, FullBuildValueIsOn(valueText));
    return 0;
}

int32_t GetPropertyHandler(CallContext& call) {
    const StringCopy number = CopyStringArgument(call.string1);
    if (number == nullptr) return 0;
    if (PropertyNumber(number.get()) == kLogoutProperty && !call.redirected) {
        GetLogoutNumber(call);
        return 0;
    }
    int32_t error = 0;
    if (GetProperty(call.block, number.get(), PropertyIndex(call), call.block->registration, &call.resultText,
                    &call.resultLength, &error)) {
        return error;
    }
    // A number the description does not answer belongs to the remote driver.
    if (call.redirected) return ERR_NOT_SUPPORTED;
    if (PropertyNumber(number.get()) == kFullBuildProperty &&
        (call.block->openFlags & OPEN_FULL_BUILD) != 0) {
        call.resultText = "1";
        call.resultLength = 1;
    }
    return 0;
}

}  // namespace pwk
