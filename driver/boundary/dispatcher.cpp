// PINEWICK: the framing of every call.
//
// Steps 1 to 16 run in order and a step that ends the call jumps to the end
// with its result code; the closing steps (trace, post-operation step, trap
// restore, string release, state update, string result, block bookkeeping,
// error posting) run for every call but OP_NOTHING. No exception leaves this
// file: internal errors are caught where the trap is armed, running out of
// memory becomes 8, anything else 90; each of them first takes back the
// call's own changes (its savepoint, storage/savepoint.h).
//
// Internal error code 2700: a call was stopped by a failure that is neither an
// internal error nor a lack of memory. The host sees 90 with a file error under
// that code, as for any other internal error; the table is not failed by it
// (nothing stored was found inconsistent, and the call's changes were taken
// back), so its next operation runs normally.
#include "boundary/dispatcher.h"

#include <cstring>
#include <new>
#include <string>

#include "blocks/operations.h"
#include "boundary/driver_commands.h"
#include "boundary/property_handlers.h"
#include "boundary/redirection.h"
#include "boundary/registration.h"
#include "boundary/table_steps.h"
#include "boundary/tracing.h"
#include "boundary/trap.h"
#include "describe/activation.h"
#include "describe/properties.h"
#include "storage/commit.h"
#include "storage/internal_error.h"
#include "storage/savepoint.h"

namespace pwk {

namespace {

// Nesting depth of active calls: a host event raised inside a call may call
// the driver again on the same thread.
uint32_t callDepth = 0;

constexpr int32_t kUnexpectedFailureCode = 2700;

constexpr char kUndecidedCommitText[] =
    "The file holds an unfinished commit whose transaction control file another process holds: try again";

// Saves the process-wide trap on entry and puts it back on every way out.
class SavedTrap {
public:
    SavedTrap() : saved_(ProcessTrap()) { ++callDepth; }
    ~SavedTrap() { Restore(); }
    SavedTrap(const SavedTrap&) = delete;
    SavedTrap& operator=(const SavedTrap&) = delete;
    void Restore() {
        if (restored_) return;
        ProcessTrap() = saved_;
        --callDepth;
        restored_ = true;
    }

private:
    TrapBuffer saved_;
    bool restored_ = false;
};

// 90 with the file error of kUnexpectedFailureCode.
int32_t UnexpectedFailure() {
    Hol$setfileerror(std::to_string(kUnexpectedFailureCode).c_str(), InternalErrorMessage());
    return ERR_INTERNAL;
}

// Runs a step under the call's own trap: an internal error raised inside it
// becomes CatchInternalError's result. Whatever stops a step first takes back
// the changes of this call (the savepoint's), and only those: other calls'
// uncommitted work on the same files (another block's batched writes) stays.
template <typename Step>
int32_t UnderTrap(CallContext& call, Savepoint& savepoint, Step step) {
    ArmTrap(call.block, callDepth);
    try {
        return step();
    } catch (const InternalError& error) {
        savepoint.Undo();
        return CatchInternalError(call.block, error.code);
    } catch (const UndecidedPendingCommit& undecided) {
        // Nothing was changed on disk and the table stays usable: a later
        // call decides the pending commit.
        savepoint.Undo();
        Hol$setfileerror(std::to_string(undecided.code).c_str(), kUndecidedCommitText);
        return static_cast<int32_t>(undecided.code);
    } catch (const std::bad_alloc&) {
        savepoint.Undo();
        return ERR_NO_MEMORY;
    } catch (...) {
        savepoint.Undo();
        return UnexpectedFailure();
    }
}

int32_t Dispatch(CallContext& call) {
    Handler handler = FindHandler(call.operation);
    if (handler == nullptr) return ERR_NOT_SUPPORTED;
    return handler(call);
}

// A redirected file's operation, by the table's rule. The registration query
// and property 29510 are this driver's own also for a redirected file.
int32_t DispatchRedirected(CallContext& call) {
    switch (RuleWhenRedirected(call.operation)) {
        case RedirectedRule::kLocal:
            return Dispatch(call);
        case RedirectedRule::kRefused:
            return ERR_NOT_SUPPORTED;
        case RedirectedRule::kForwarded:
            break;
    }
    if (call.operation == OP_COMMAND) {
        const StringCopy command = CopyStringArgument(call.string1);
        if (command == nullptr) return 0;
        const size_t length =
            call.string1.length >= 0 ? static_cast<size_t>(call.string1.length) : std::strlen(command.get());
        if (IsRegistrationQuery(command.get(), length)) return Dispatch(call);
    }
    if (call.operation == OP_SET_PROPERTY) {
        const StringCopy number = CopyStringArgument(call.string2);
        int32_t property = 0;
        if (number != nullptr && ParsePropertyNumber(number.get(), &property) &&
            property == kRedirectionProperty)
            return Dispatch(call);
    }
    if (call.remoteError != 0) return call.remoteError;
    return ForwardToRemote(call);
}

// The key block of a key operation, when the HostKey in slot 0 has one that
// belongs to this block; compared by address, so a stale link is never followed.
Drv_KCB* KeyOfCall(const Drv_FCB* block, intptr_t* args) {
    if (args == nullptr) return nullptr;
    const HostKey* hostKey = reinterpret_cast<const HostKey*>(args[0]);
    if (hostKey == nullptr) return nullptr;
    Drv_KCB* key = hostKey->keyBlock;
    const uintptr_t address = reinterpret_cast<uintptr_t>(key);
    const uintptr_t first = reinterpret_cast<uintptr_t>(block->keys);
    const uintptr_t end = first + static_cast<uintptr_t>(block->keyCount) * sizeof(Drv_KCB);
    if (key == nullptr || first == 0 || address < first || address >= end ||
        (address - first) % sizeof(Drv_KCB) != 0) {
        return nullptr;
    }
    return key;
}

// Steps 4 to 16: everything up to and including the handler. Returns the
// result code; the call's state says what the closing steps have to do.
int32_t Prepare(CallContext& call, Savepoint& savepoint) {
    HostFile* file = call.file;
    const int32_t operation = call.operation;

    if (StartsFromFreshBlock(operation) && file->block != nullptr &&
        (file->block->stateWord & (STATE_OPEN | STATE_KEEP)) == 0) {
        if (operation == OP_CLOSE) {
            call.closePending = true;
        } else {
            DeactivateFile(file);
        }
    }
    call.block = file->block;

    if ((file->redirection & 1) != 0) {
        // A remote driver or file that is gone ends the call, but for a
        // property set: the redirection must still be removable.
        int32_t error = FindRemoteHandle(file, &call.remoteHandle);
        if (error != 0 && operation != OP_SET_PROPERTY) return error;
        call.remoteError = error;
        // Another thread's redirection of a threaded file leaves this one local.
        call.redirected = error != 0 || call.remoteHandle != 0;
    }

    if (PopsString1(operation)) {
        Hol$PopTemp(&call.string1);
        call.poppedString1 = true;
    }
    if (PopsString2(operation)) {
        Hol$PopTemp(&call.string2);
        call.poppedString2 = true;
    }

    if (call.block == nullptr) {
        call.activatedNow = true;
        int32_t error = ActivateFile(file, &PWK_DrvReg);
        call.block = file->block;
        if (error != 0) {
            if (call.block != nullptr) call.block->controlWord = call.block->controlWord | CONTROL_FREE_BLOCK;
            return error;
        }
        ReadTraceSettings(call.block);
    }
    if (call.block->traceSwitch != 0) call.startTime = Hol$clock();

    // A failed table answers 90 to every operation, also a key operation
    // whose key slot names no key of it.
    if (!call.redirected) {
        int32_t error = CheckStoredError(call.block, operation);
        if (error != 0) return error;
    }
    if (IsKeyOperation(operation)) {
        call.key = KeyOfCall(call.block, call.args);
        if (call.key == nullptr) return ERR_NOT_SUPPORTED;
        call.args = call.args + 1;
    }

    int32_t error = _drv_check_state(call.block, call.key, call.string1);
    if (error != 0) return error;

    return UnderTrap(call, savepoint,
                     [&] { return call.redirected ? DispatchRedirected(call) : Dispatch(call); });
}

intptr_t Frame(int32_t operation, HostFile* file, intptr_t* args) {
    Hol$ThreadedFileOpen(file);
    SavedTrap savedTrap;
    CallContext call;
    call.operation = operation;
    call.file = file;
    call.args = args;
    // The changes of this call, from the handler to the post-operation step.
    Savepoint savepoint;

    int32_t result = Prepare(call, savepoint);
    Drv_FCB* block = call.block;

    if (block != nullptr && block->traceSwitch != 0) {
        uint32_t now = Hol$clock();
        uint32_t start = call.startTime != 0 ? call.startTime : Hol$clock();
        drv_TraceOp(block, call.key, DriverName(), operation, result, now - start);
    }

    int32_t finished =
        UnderTrap(call, savepoint, [&] { return call.redirected ? 0 : PostOperationStep(block, operation); });
    if (result == 0) result = finished;

    savedTrap.Restore();
    if (call.poppedString1) Hol$freestr(&call.string1);
    if (call.poppedString2) Hol$freestr(&call.string2);

    if (block != nullptr) _drv_update_state(block, call.key, operation, result, call.activatedNow ? 1 : 0);

    if (HasStringResult(operation)) {
        if (block != nullptr) {
            Hol$PushString(call.resultText != nullptr ? call.resultText : "", call.resultLength);
            if ((block->controlWord & CONTROL_FREE_BLOCK) != 0) Hol$StackHeap();
        } else {
            Hol$PushString("", 0);
        }
    }

    if (block != nullptr) {
        if (result != RESULT_NOTHING) {
            block->lastResult = static_cast<uint32_t>(result);
            if (result == 0 && (block->controlWord & CONTROL_CLEAR_ERROR) != 0) Hol$clearerror();
        } else {
            block->lastResult = 0;
        }
        if ((block->controlWord & CONTROL_REMEMBER_OP) != 0)
            block->lastOperation = static_cast<uint32_t>(operation);
        if ((block->controlWord & CONTROL_FREE_BLOCK) != 0 || call.closePending) DeactivateFile(file);
    }

    if (result != 0 && result != RESULT_NOTHING) {
        Hol$seterror(result);
        Hol$SetErrorFile(file);
    }
    // A failed test of the sequence's ends reads as "at the end".
    if (result != 0 && (operation == OP_TEST_BEGINNING || operation == OP_TEST_END)) return 1;
    return call.value;
}

// A call without a declared file has nothing to work on: it is refused, but the
// host's string stack is kept as every call keeps it (the strings it pushed for
// the operation are taken, an operation with a string result leaves an empty
// one).
intptr_t RefuseWithoutFile(int32_t operation) {
    for (bool pops : {PopsString1(operation), PopsString2(operation)}) {
        if (!pops) continue;
        HostString string{};
        Hol$PopTemp(&string);
        Hol$freestr(&string);
    }
    if (HasStringResult(operation)) Hol$PushString("", 0);
    Hol$seterror(ERR_NOT_SUPPORTED);
    return 0;
}

}  // namespace

}  // namespace pwk

extern "C" intptr_t PINEWICK(int32_t operation, HostFile* file, intptr_t* args) {
    if (operation == OP_NOTHING) return 0;
    if (file == nullptr) return pwk::RefuseWithoutFile(operation);
    try {
        return pwk::Frame(operation, file, args);
    } catch (const std::bad_alloc&) {
        Hol$seterror(ERR_NO_MEMORY);
        Hol$SetErrorFile(file);
        return 0;
    } catch (...) {
        // Only the framing's own steps (activation, deactivation, the host's
        // services) run outside a trap; no exception may cross into the host.
        Hol$seterror(pwk::UnexpectedFailure());
        Hol$SetErrorFile(file);
        return 0;
    }
}
