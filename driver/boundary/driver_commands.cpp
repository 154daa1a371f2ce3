#include "boundary/driver_commands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

#include "blocks/operations.h"
#include "boundary/heap_text.h"
#include "boundary/registration.h"
#include "storage/page_cache.h"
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
// The old value of a setting (below), in decimal, with the terminator.
std::array<char, 24> settingAnswer{};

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

// The driver's own settings, beyond the commands every driver of the format
// knows. WORD answers the current value in decimal; WORD=N sets it to N and
// answers the value it had. N is a whole number in [minimum, maximum] written
// in decimal digits only; any other text after '=' changes nothing and gives
// an empty answer, so that a program can tell it was refused. A WORD followed
// by anything but '=' only queries, as FULLBUILD does.
//
//   PAGESTORE     this table's file: the budget of its store of decoded pages
//                 in MiB (default 16); open tables only
//   PROCESSSTORE  the process: the budget of the stores of all files together
//                 in MiB (default 64)
//   BATCHPAGES    this table's file: the dirty pages at which batched writes
//                 commit (default 40); open tables only
//   BATCHOPS      this table's file: the operations after which batched writes
//                 commit (default 5000); open tables only
struct Setting {
    const char* word;
    bool needsOpenTable;
    uint64_t minimum;
    uint64_t maximum;
    uint64_t (*get)(Drv_FCB* block);
    void (*set)(Drv_FCB* block, uint64_t value);
};

constexpr uint64_t kMebibyte = uint64_t{1} << 20;
// Budgets in MiB whose byte count fits a size_t; counts that fit an int32.
constexpr uint64_t kMaximumStoreMebibytes = std::min<uint64_t>(SIZE_MAX / kMebibyte, INT32_MAX);
constexpr uint64_t kMaximumCount = INT32_MAX;

const Setting kSettings[] = {
    {"PAGESTORE", true, 0, kMaximumStoreMebibytes,
     [](Drv_FCB* block) -> uint64_t { return block->file->cache.retained.budget / kMebibyte; },
     [](Drv_FCB* block, uint64_t value) {
         SetStoreBudget(*block->file, static_cast<size_t>(value * kMebibyte));
     }},
    {"PROCESSSTORE", false, 0, kMaximumStoreMebibytes,
     [](Drv_FCB*) -> uint64_t { return ProcessStoreBudget() / kMebibyte; },
     [](Drv_FCB*, uint64_t value) { SetProcessStoreBudget(static_cast<size_t>(value * kMebibyte)); }},
    {"BATCHPAGES", true, 1, kMaximumCount,
     [](Drv_FCB* block) -> uint64_t { return block->file->batchDirtyPageLimit; },
     [](Drv_FCB* block, uint64_t value) { block->file->batchDirtyPageLimit = static_cast<uint32_t>(value); }},
    {"BATCHOPS", true, 1, kMaximumCount,
     [](Drv_FCB* block) -> uint64_t { return block->file->batchOperationLimit; },
     [](Drv_FCB* block, uint64_t value) { block->file->batchOperationLimit = static_cast<uint32_t>(value); }},
};

const Setting* FindSetting(const char* command) {
    for (const Setting& setting : kSettings) {
        if (StartsWithAnyCase(command, setting.word)) return &setting;
    }
    return nullptr;
}

// Digits only, at least one, within the range.
bool ParseSettingValue(const char* digits, const Setting& setting, uint64_t* value) {
    if (*digits == '\0') return false;
    uint64_t number = 0;
    for (; *digits != '\0'; ++digits) {
        if (*digits < '0' || *digits > '9') return false;
        number = number * 10 + static_cast<uint64_t>(*digits - '0');
        if (number > setting.maximum) return false;
    }
    if (number < setting.minimum) return false;
    *value = number;
    return true;
}

void SettingCommand(Drv_FCB* block, const Setting& setting, const char* command, const char** text,
                    int32_t* length) {
    if (setting.needsOpenTable && !TableOpen(block)) return;
    const char* after = command + std::strlen(setting.word);
    uint64_t value = 0;
    if (*after == '=' && !ParseSettingValue(after + 1, setting, &value)) return;
    SetDecimalAnswer(settingAnswer, setting.get(block), text, length);
    if (*after == '=') setting.set(block, value);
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

bool IsRegistrationQuery(const char* command, size_t length) {
    return length == 8 && std::memcmp(command, "REGISTER", 8) == 0;
}

intptr_t AnswerRegistrationQuery(Drv_FCB* block, const char** text, int32_t* length) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(&PWK_DrvReg);
    SetDecimalAnswer(registrationAnswer, address, text, length);
    if ((block->stateWord & STATE_OPEN) == 0) block->controlWord = block->controlWord | CONTROL_FREE_BLOCK;
    return static_cast<intptr_t>(address);
}

int32_t RunDriverCommand(Drv_FCB* block, const char* command, const char** text, int32_t* length) {
    SetAnswer(nullptr, 0, text, length);
    // A name walk step is tested first: the name it carries is a table's, and
    // may hold "TCF" like any other letters.
    if (std::strncmp(command, "PNM=", 4) == 0) {
        NameCommand(block, command + 4, text, length);
    } else if (const char* tcf = std::strstr(command, "TCF")) {
        TcfCommand(tcf + 3, text, length);
    } else if (StartsWithAnyCase(command, "FULLBUILD")) {
        FullBuildCommand(block, command, text, length);
    } else if (StartsWithAnyCase(command, "FLAGS")) {
        FlagsCommand(block, command, text, length);
    } else if (const Setting* setting = FindSetting(command)) {
        SettingCommand(block, *setting, command, text, length);
    } else if (const char* pnm = std::strstr(command, "PNM=")) {
        NameCommand(block, pnm + 4, text, length);
    }
    return 0;
}

int32_t CommandHandler(CallContext& call) {
    const StringCopy command = CopyStringArgument(call.string1);
    if (command == nullptr) return 0;
    // A popped string carries its measured length; the copy holds that many
    // bytes and a terminator.
    const size_t length =
        call.string1.length >= 0 ? static_cast<size_t>(call.string1.length) : std::strlen(command.get());
    if (IsRegistrationQuery(command.get(), length)) {
        call.value = AnswerRegistrationQuery(call.block, &call.resultText, &call.resultLength);
        return 0;
    }
    // Every other command of a redirected file is the remote driver's: the
    // framing forwards it, and only the registration query arrives here.
    // No command word, name or number holds a NUL: a command whose text holds
    // one is none of them, rather than the part before the NUL.
    if (std::memchr(command.get(), '\0', length) != nullptr) return 0;
    return RunDriverCommand(call.block, command.get(), &call.resultText, &call.resultLength);
}

}  // namespace pwk
