#include "boundary/driver_commands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>

#include "blocks/operations.h"
#include "boundary/heap_text.h"
#include "boundary/registration.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "storage/tree_entry.h"
#include "tables/entry_layout.h"
#include "tables/records.h"
#include "transactions/transactions.h"

namespace pwk {

namespace {

// Big enough for any pointer in unsigned decimal, with the terminator.
std::array<char, 44> registrationAnswer{};
// Big enough for any signed 32-bit number in decimal, with the terminator.
std::array<char, 16> flagsAnswer{};
// A copy of the PNM answer: the entry it comes from belongs to the tree, whose
// pages the end of the operation may release before the host takes the text.
// A stored key is shorter than kMaxEntryLength.
std::array<char, kMaxEntryLength> nameAnswer{};

void SetAnswer(const char* answer, int32_t answerLength, const char** text, int32_t* length) {
    *text = answer;
    *length = answerLength;
}

// Writes number in decimal, terminated, into the buffer and answers it.
template <size_t N, typename Number>
void SetDecimalAnswer(std::array<char, N>& buffer, Number number, const char** text, int32_t* length) {
    const std::to_chars_result end = std::to_chars(buffer.data(), buffer.data() + N - 1, number);
    *end.ptr = '\0';
    SetAnswer(buffer.data(), static_cast<int32_t>(end.ptr - buffer.data()), text, length);
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when text begins with word (upper case) in any letter case.
bool StartsWithAnyCase(const char* text, const char* word) {
    for (; *word != '\0'; ++text, ++word) {
        if (UpperAscii(*text) != *word) return false;
    }
    return true;
}

bool TableOpen(const Drv_FCB* block) {
    return (block->openFlags & OPEN_TABLE_OPEN) != 0 && block->file != nullptr;
}

// The explicit name is answered before it changes; the name it replaces stays
// alive as the previous one until the next change, so the answer stays valid.
void TcfCommand(const char* afterWord, const char** text, int32_t* length) {
    TransactionState& state = Transactions();
    if (state.explicitTcfName != nullptr) {
        SetAnswer(state.explicitTcfName, static_cast<int32_t>(std::strlen(state.explicitTcfName)), text,
                  length);
    }
    if (*afterWord != '=') return;
    const char* name = afterWord + 1;
    // Copied first: a copy that runs out of memory leaves both names as they were.
    char* replacement = *name != '\0' ? NewHeapText(name, -1) : nullptr;
    FreeHeapText(state.previousTcfName);
    state.previousTcfName = state.explicitTcfName;
    state.explicitTcfName = replacement;
}

// "FULLBUILD=ON" (any case, only the two letters after '=' count) sets the
// option; '=' followed by anything else clears it.
void FullBuildCommand(Drv_FCB* block, const char* command, const char** text, int32_t* length) {
    if ((block->openFlags & OPEN_FULL_BUILD) != 0) {
        SetAnswer("ON", 2, text, length);
    } else {
        SetAnswer("OFF", 3, text, length);
    }
    if (command[9] != '=') return;
    const bool on = UpperAscii(command[10]) == 'O' && UpperAscii(command[11]) == 'N';
    SetFullBuildOption(block, on);
}

// The number after '=' is read as the host's 32-bit long: out-of-range values
// saturate, as they do on the 32-bit build, so both builds store the same.
uint32_t ParseFlagsNumber(const char* digits) {
    long long number = std::strtoll(digits, nullptr, 10);
    if (number > INT32_MAX) number = INT32_MAX;
    if (number < INT32_MIN) number = INT32_MIN;
    return static_cast<uint32_t>(static_cast<int32_t>(number));
}

void FlagsCommand(Drv_FCB* block, const char* command, const char** text, int32_t* length) {
    if (!TableOpen(block)) return;
    block->file->EnterWriteMode();
    // Lowering towards 0 never changes the number: 0 counts as above all.
    const uint32_t old = SetRebuildFrom(block, kTableSubject, 0, true);
    SetDecimalAnswer(flagsAnswer, static_cast<int32_t>(old), text, length);
    if (command[5] == '=') SetRebuildFrom(block, kTableSubject, ParseFlagsNumber(command + 6), false);
}

// The name records' keys are 0xFE and the upper-case name; every greater key
// begins with 0xFF, whose answer is its key rest (the caller's end mark).
void NameCommand(Drv_FCB* block, const char* afterWord, const char** text, int32_t* length) {
    if (!TableOpen(block)) return;
    // No stored key reaches kMaxEntryLength, so a probe cut to that length
    // has exactly the same successor as the whole text.
    const size_t nameLength = std::min(std::strlen(afterWord), static_cast<size_t>(kMaxEntryLength - 2));
    OwnedEntry probe = TableNameProbe(afterWord, static_cast<uint32_t>(nameLength));
    const TreeEntry* next = NextEntry(*block->file, probe.get());
    if (next == nullptr || next->keyLength == 0) return;
    const uint32_t answerLength = next->keyLength - 1u;
    std::memcpy(nameAnswer.data(), next->Key() + 1, answerLength);
    SetAnswer(nameAnswer.data(), static_cast<int32_t>(answerLength), text, length);
}

}  // namespace

void SetFullBuildOption(Drv_FCB* block, bool on) {
    const uint16_t flags = block->openFlags;
    block->openFlags =
        on ? static_cast<uint16_t>(flags | OPEN_FULL_BUILD) : static_cast<uint16_t>(flags & ~OPEN_FULL_BUILD);
}

StringCopy CopyStringArgument(const HostString& string) {
    return StringCopy(_drv_MakeCSTRING(string.text, string.length), &std::free);
}

bool IsRegistrationQuery(const char* command) { return std::strcmp(command, "REGISTER") == 0; }

intptr_t AnswerRegistrationQuery(Drv_FCB* block, const char** text, int32_t* length) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(&PWK_DrvReg);
    SetDecimalAnswer(registrationAnswer, address, text, length);
    if ((block->stateWord & STATE_OPEN) == 0) block->controlWord = block->controlWord | CONTROL_FREE_BLOCK;
    return static_cast<intptr_t>(address);
}

int32_t RunDriverCommand(Drv_FCB* block, const char* command, const char** text, int32_t* length) {
    SetAnswer(nullptr, 0, text, length);
    if (const char* tcf = std::strstr(command, "TCF")) {
        TcfCommand(tcf + 3, text, length);
    } else if (StartsWithAnyCase(command, "FULLBUILD")) {
        FullBuildCommand(block, command, text, length);
    } else if (StartsWithAnyCase(command, "FLAGS")) {
        FlagsCommand(block, command, text, length);
    } else if (const char* pnm = std::strstr(command, "PNM=")) {
        NameCommand(block, pnm + 4, text, length);
    }
    return 0;
}

int32_t CommandHandler(CallContext& call) {
    const StringCopy command = CopyStringArgument(call.string1);
    if (command == nullptr) return 0;
    if (IsRegistrationQuery(command.get())) {
        call.value = AnswerRegistrationQuery(call.block, &call.resultText, &call.resultLength);
        return 0;
    }
    // Every other command of a redirected file belongs to the remote driver;
    // until redirection forwards it, it is refused like the other forwarded
    // operations.
    if (call.redirected) return ERR_NOT_SUPPORTED;
    return RunDriverCommand(call.block, command.get(), &call.resultText, &call.resultLength);
}

}  // namespace pwk
