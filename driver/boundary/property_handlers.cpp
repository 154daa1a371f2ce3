#include "boundary/property_handlers.h"

#include <cstring>

#include "blocks/operations.h"
#include "boundary/driver_commands.h"
#include "boundary/redirection.h"
#include "boundary/registration.h"
#include "describe/properties.h"
#include "hvrunx/services.h"

namespace pwk {

namespace {

int32_t PropertyIndex(const CallContext& call) { return static_cast<int32_t>(call.Arg(0)); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The number of a property text, or -1 for a text that is no number.
int32_t NumberOf(const char* text) {
    int32_t number = 0;
    return ParsePropertyNumber(text, &number) ? number : -1;
}

// The registration record that the block was activated with (the driver's own
// when none was passed), as the description reads it.
DriverFacts FactsOf(const Drv_FCB* block) {
    const auto* record = static_cast<const PwkRegistration*>(block->registration);
    if (record == nullptr) record = &PWK_DrvReg;
    const PwkCapabilityLists* lists = record->CapabilityLists;
    return DriverFacts{record->DriverName, static_cast<int32_t>(sizeof record->DriverName),
                       record->CapabilityMask, lists != nullptr ? lists->SupportedOperations : nullptr,
                       lists != nullptr ? lists->SupportedTypes : nullptr};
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
    const int32_t n = NumberOf(number.get());
    const char* valueText = value != nullptr ? value.get() : "";
    // Redirection is switched through 29510; every other number of a
    // redirected file is the remote driver's and never arrives here.
    if (n == kRedirectionProperty) return SetRedirection(call, valueText);
    // The value goes on with the length it was given, NULs and all: a line
    // appended to the trace or a memo's contents are bytes. The properties
    // that keep a name take it only up to its first NUL.
    const int32_t valueLength = value != nullptr && call.string1.length >= 0
                                    ? call.string1.length
                                    : static_cast<int32_t>(std::strlen(valueText));
    int32_t error = 0;
    if (SetProperty(call.block, number.get(), PropertyIndex(call), valueText, valueLength, &error)) {
        return error;
    }
    if (IsDescriptionProperty(n)) return ERR_NOT_SUPPORTED;
    if (n == kFullBuildProperty) SetFullBuildOption(call.block, FullBuildValueIsOn(valueText));
    return 0;
}

int32_t GetPropertyHandler(CallContext& call) {
    const StringCopy number = CopyStringArgument(call.string1);
    if (number == nullptr) return 0;
    int32_t error = 0;
    if (GetProperty(call.block, number.get(), PropertyIndex(call), FactsOf(call.block), &call.resultText,
                    &call.resultLength, &error)) {
        return error;
    }
    // A number the description does not answer belongs to the remote driver.
    if (call.redirected) return ForwardToRemote(call);
    if (NumberOf(number.get()) == kFullBuildProperty && (call.block->openFlags & OPEN_FULL_BUILD) != 0) {
        call.resultText = "1";
        call.resultLength = 1;
    }
    return 0;
}

int32_t GetKeyPropertyHandler(CallContext& call) {
    const StringCopy number = CopyStringArgument(call.string1);
    if (number == nullptr) return 0;
    // A number that is no key property answers empty.
    GetKeyProperty(call.key, number.get(), PropertyIndex(call), &call.resultText, &call.resultLength);
    return 0;
}

bool DescribeForBlobProperty(CallContext& call, const char* number, int32_t blob, int32_t* error) {
    return GetProperty(call.block, number, blob, FactsOf(call.block), &call.resultText, &call.resultLength,
                       error);
}

}  // namespace pwk
