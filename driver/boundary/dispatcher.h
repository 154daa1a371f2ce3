// The entry function PINEWICK and its operation table.
//
// PINEWICK frames every call the same way (threaded-file service, trap save,
// string arguments, block creation, stored-error and host state checks, trap,
// dispatch, trace, post-operation step, state update, string result, error
// posting) and dispatches on the operation code to exactly one handler. The
// boundary is the only code that knows operation codes.
//
// A handler receives the call's CallContext: the block (never null when a
// handler runs), the key block for key operations, the operation's own argument
// slots, the popped strings, and the value and string result it may set. It
// returns a result code: 0 success, -1 nothing to post, otherwise a host error
// number. Handlers never post errors themselves; the entry function posts the
// final result once. An internal error raised in a handler abandons it; the
// framing still runs to the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocks/control_blocks.h"
#include "hvrunx/services.h"

namespace pwk {

struct CallContext {
    int32_t operation = 0;
    HostFile* file = nullptr;
    Drv_FCB* block = nullptr;
    Drv_KCB* key = nullptr;    // key operations only
    intptr_t* args = nullptr;  // the operation's own slots (after the key slot); may be null
    HostString string1{};      // the string on top of the host's stack
    HostString string2{};      // the string below it
    bool poppedString1 = false;
    bool poppedString2 = false;
    intptr_t value = 0;                // the function's value
    const char* resultText = nullptr;  // string result of the operations that have one
    int32_t resultLength = 0;
    bool redirected = false;
    intptr_t remoteHandle = 0;
    int32_t remoteError = 0;  // a failed lookup of the remote file, kept for a property set
    bool activatedNow = false;
    bool closePending = false;
    uint32_t startTime = 0;

    // Argument slot i of the operation (0 when the host passed no slots).
    intptr_t Arg(size_t i) const { return args != nullptr ? args[i] : 0; }
};

using Handler = int32_t (*)(CallContext& call);

// Codes 0..kOperationLimit-1 index the table; every other code is refused.
constexpr int32_t kOperationLimit = 96;

// The handler of an operation; null for a code that is not an operation.
Handler FindHandler(int32_t operation);

// The fixed operation sets of the framing.
bool StartsFromFreshBlock(int32_t operation);  // set A
bool PopsString1(int32_t operation);           // set S1
bool PopsString2(int32_t operation);           // set S2
bool IsKeyOperation(int32_t operation);        // set K
bool HasStringResult(int32_t operation);       // set T

// What an operation does on a redirected file: it runs here as for any file,
// it is refused with 80, or it goes to the remote file. The handlers of open,
// close, create and property reads forward from inside (they keep their own
// bookkeeping and tests), so they count as run here.
enum class RedirectedRule : uint8_t { kLocal, kRefused, kForwarded };
RedirectedRule RuleWhenRedirected(int32_t operation);

// Test support (not exported from the library): replaces the handler of an
// operation code in the table and returns the previous one.
Handler InstallHandlerForTesting(int32_t operation, Handler handler);

}  // namespace pwk
