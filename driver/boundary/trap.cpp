/*
 * Carries an internal error from where it is raised to the host and into the table's block. A
 * static installer hooks ReportInternalError into the storage layer; the reporter picks the host
 * call by trapInUse and the text by currentFileName, both of which CheckStoredError sets before an
 * operation. CatchInternalError then stores the code in the block, and later CheckStoredError
 * calls read it from there, so the block and not the trap buffer keeps the error between calls.
 */
#include "boundary/trap.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "blocks/operations.h"
#include "hvrunx/services.h"
#include "storage/internal_error.h"

namespace pwk {

namespace {

constexpr size_t kMessageLimit = 219;
constexpr const char kFallbackMessage[] = "Possible data corruption in file";
constexpr const char kEmptyTextMessage[] = "Pinewick File Driver Error";
constexpr int32_t kHostMessageCorruption = 4101;
constexpr int32_t kEventDeferredEnd = 5698;

TrapBuffer processTrap{};
bool trapInUse = false;
const char* currentFileName = nullptr;
// The chosen message; static because the host keeps the pointer it is given
// only for the duration of the call.
char messageBuffer[kMessageLimit + 1];

struct DecimalText {
    char text[16];
};
// Returned by value, so the text lives until the end of the calling statement; the longest,
// -2147483648, takes 12 of the 16 bytes with its terminator.
DecimalText Decimal(int32_t code) {
    DecimalText decimal;
    std::snprintf(decimal.text, sizeof decimal.text, "%ld", static_cast<long>(code));
    return decimal;
}

// Installs the reporter before any call can raise: the hook's constant
// initialisation precedes this dynamic initialisation.
struct ReporterInstaller {
    ReporterInstaller() { internalErrorReporter = &ReportInternalError; }
} reporterInstaller;

}  // namespace

TrapBuffer& ProcessTrap() { return processTrap; }

void ArmTrap(Drv_FCB* block, uint32_t depth) {
    processTrap = TrapBuffer{};
    processTrap.frame.armed = 1;
    processTrap.frame.depth = depth;
    processTrap.frame.block = block;
}

bool TrapInUse() { return trapInUse; }
void SetCurrentFileName(const char* name) { currentFileName = name; }
const char* CurrentFileName() { return currentFileName; }

const char* InternalErrorMessage() {
    const char* message = Hol$IsfGetMsg(kHostMessageCorruption);
    if (message == nullptr) message = kFallbackMessage;
    size_t length = strnlen(message, kMessageLimit);
    std::memcpy(messageBuffer, message, length);
    messageBuffer[length] = '\0';
    return messageBuffer;
}

void ReportInternalError(int32_t code) {
    // Without a current file name the text stays empty: the file error then gets the general
    // driver message, and a runtime error for code 5 reads just " (5)".
    std::string text = currentFileName != nullptr ? InternalErrorMessage() : "";
    if (trapInUse) {
        Hol$setfileerror(Decimal(code).text, text.empty() ? kEmptyTextMessage : text.c_str());
        return;
    }
    text += " (";
    text += Decimal(code).text;
    text += ")";
    Hol$rterr(0, text.c_str());
}

int32_t CatchInternalError(Drv_FCB* block, int32_t code) {
    if (block == nullptr) return ERR_NOT_OPEN;
    // CheckStoredError takes 0 as no stored error, so only a nonzero code makes the table refuse
    // later operations.
    block->caughtError = static_cast<uint32_t>(code);
    if ((block->stateWord & STATE_DEFERRED_RUNNING) != 0) {
        Hol$seterror(ERR_INTERNAL);
        Wsl$DoEvent(kEventDeferredEnd, 1);
        // The deferred build ends here: left set, the bit would keep every
        // later operation of the table from committing at its end.
        block->stateWord = block->stateWord & ~STATE_DEFERRED_RUNNING;
    }
    return ERR_INTERNAL;
}

int32_t CheckStoredError(Drv_FCB* block, int32_t operation) {
    trapInUse = true;
    // Without a block the file name of the previous check stays current.
    if (block == nullptr) return 0;
    currentFileName = block->fileName != nullptr ? block->fileName : block->secondName;
    uint32_t stored = block->caughtError;
    if (stored == 0) return 0;
    if (operation == OP_CLOSE) {
        block->stateWord = block->stateWord | STATE_OPEN;
        return 0;
    }
    if (operation == OP_FILE_NAME) return 0;
    Hol$setfileerror(Decimal(static_cast<int32_t>(stored)).text, InternalErrorMessage());
    return ERR_INTERNAL;
}

void ResetTrapForTesting() {
    trapInUse = false;
    currentFileName = nullptr;
}

}  // namespace pwk
