// The operation table: one handler per operation code. Components fill their
// entries here as they provide handlers.
#include <array>
#include <initializer_list>

#include "blocks/operations.h"
#include "boundary/boundary_handlers.h"
#include "boundary/build_handlers.h"
#include "boundary/dispatcher.h"
#include "boundary/driver_commands.h"
#include "boundary/memo_handlers.h"
#include "boundary/navigation_handlers.h"
#include "boundary/property_handlers.h"
#include "boundary/record_handlers.h"
#include "boundary/transaction_handlers.h"

namespace pwk {

namespace {

using CodeSet = std::array<bool, kOperationLimit>;

// Its sets are built at compile time, so a code outside 0 to kOperationLimit - 1 stops the build
// instead of writing past the array. Listing a code twice changes nothing.
constexpr CodeSet MakeSet(std::initializer_list<int32_t> codes) {
    CodeSet set{};
    for (int32_t code : codes) set[code] = true;
    return set;
}

// The sets are independent of the handler table: a new operation must be added to each set that
// applies to it, because a code left out simply answers false. Here the property setters 71 and 78
// are listed and the getters 72 and 79 are not.
constexpr CodeSet kFreshBlock = MakeSet({3, 6, 7, 9, 10, 23, 25, 37, 38, 48, 60, 71, 78, 85, 88, 89, 90});
// What string 1 holds differs by operation: 71 and 78 take the value there and the property in
// string 2, while 72 and 79 take the property in string 1. For 63, 64, 66 and 67 it is the
// position.
constexpr CodeSet kString1 = MakeSet({5, 9, 34, 38, 60, 63, 64, 66, 67, 71, 72, 78, 79, 85, 86, 88, 89, 90});
// Every code here is also in kString1, so no operation has a second string without a first.
constexpr CodeSet kString2 = MakeSet({34, 71, 78, 85});
// The navigation handlers that pass call.key on, those of 15, 42, 44 to 47, 62, 64 and 67, all
// have their codes here. 17 and 28 are listed too, although the handlers they share with 16 and 27
// do not read the key.
constexpr CodeSet kKey = MakeSet({5, 6, 15, 17, 28, 33, 34, 42, 44, 45, 46, 47, 57, 62, 64, 67, 85, 86, 89});
// The handlers of these operations answer through call.resultText and call.resultLength; those of
// 61 and 62 fill them only when the position was obtained.
constexpr CodeSet kStringResult = MakeSet({23, 60, 61, 62, 72, 79, 86});
// A redirected file's operations that go to the remote file, and those that are
// refused; the deferrable builds 3 and 26 refuse in their handlers, after the
// deferral test.
constexpr CodeSet kForwarded = MakeSet({24, 31, 41, 44, 45, 60, 61, 62, 63, 64, 71});
// Shares no code with kForwarded. 72 is in neither set: GetPropertyHandler runs here even for a
// redirected file and itself forwards the numbers that the description does not answer.
constexpr CodeSet kRefused = MakeSet({1, 9, 11, 18, 29, 30, 32, 36, 37, 56});

// The range test must come before the index: -1 then answers false instead of being converted to a
// huge array index.
constexpr bool InSet(const CodeSet& set, int32_t operation) {
    return operation >= 0 && operation < kOperationLimit && set[operation];
}

// Works in two passes whose order matters: the loop gives its codes UnavailableHandler, then the
// single assignments overwrite it. Reversed, the loop would wipe out the real handlers. A code
// that gets neither stays null.
constexpr std::array<Handler, kOperationLimit> BuildTable() {
    std::array<Handler, kOperationLimit> table{};
    // Each code in this list is assigned again below, so the placeholder remains only where such
    // an assignment is taken out. Codes assigned below but absent from the list, such as
    // OP_FILE_NAME or OP_BEGIN_BATCH, would fall back to null instead.
    for (int32_t code : {OP_ADD_RECORD,
                         OP_TEST_BEGINNING,
                         OP_BUILD_ALL_KEYS,
                         OP_ADD_WITHOUT_KEYS,
                         OP_BUILD_FROM_COMPONENTS,
                         OP_BUILD_ONE_KEY,
                         OP_CLOSE,
                         OP_COMMIT,
                         OP_COPY_FILE,
                         OP_CREATE,
                         OP_DELETE_RECORD,
                         OP_TEST_DUPLICATE,
                         OP_EMPTY_TABLE,
                         OP_TEST_END,
                         OP_READ_BY_KEY,
                         OP_READ_BY_NUMBER,
                         OP_READ_BY_NUMBER_KEY,
                         OP_REQUEST_HOLD,
                         OP_REQUEST_HOLD_WAIT,
                         OP_LOCK_TABLE,
                         OP_LOCK_TABLE_WAIT,
                         OP_JOIN_TRANSACTION,
                         OP_READ_NEXT,
                         OP_OPEN,
                         OP_BUILD_AND_SHRINK,
                         OP_CURRENT_NUMBER,
                         OP_CURRENT_NUMBER_KEY,
                         OP_FLUSH,
                         OP_UPDATE_RECORD,
                         OP_READ_PREVIOUS,
                         OP_COUNT_RECORDS,
                         OP_COUNT_KEY_ENTRIES,
                         OP_BUILD_FROM_COMPONENTS_FILTERED,
                         OP_RELEASE_HOLD,
                         OP_REMOVE,
                         OP_RENAME,
                         OP_ROLLBACK,
                         OP_ORDER_RECORDS,
                         OP_LOCATE_THEN_RECORDS,
                         OP_ORDER_RECORDS_AT,
                         OP_ORDER_KEY,
                         OP_LOCATE_THEN_KEY,
                         OP_ORDER_KEY_AT_RECORD,
                         OP_ORDER_KEY_AT_VALUE,
                         OP_OPEN_SECOND,
                         OP_SKIP_RECORDS,
                         OP_UNLOCK_TABLE,
                         OP_SIZE,
                         OP_UPDATE_BY_NUMBER,
                         OP_TEST_DUPLICATE_KEY,
                         OP_REQUEST_WATCH,
                         OP_COMMAND,
                         OP_GET_POSITION,
                         OP_GET_KEY_POSITION,
                         OP_ORDER_RECORDS_FROM_POSITION,
                         OP_ORDER_KEY_FROM_POSITION,
                         OP_REQUEST_NO_MEMOS,
                         OP_READ_BY_POSITION,
                         OP_READ_BY_KEY_POSITION,
                         OP_SET_PROPERTY,
                         OP_GET_PROPERTY,
                         OP_BLOB_READ,
                         OP_BLOB_WRITE,
                         OP_BLOB_SIZE,
                         OP_SET_BLOB_PROPERTY,
                         OP_GET_BLOB_PROPERTY,
                         OP_CLEAR_BUFFER,
                         OP_RUN_DEFERRED,
                         OP_GET_KEY_PROPERTY,
                         OP_COUNT_EXCEEDS}) {
        table[code] = &UnavailableHandler;
    }
    table[OP_FILE_NAME] = &FileNameHandler;
    table[OP_IGNORED] = &IgnoredHandler;
    table[OP_SET_KEY_PROPERTY] = &IgnoredHandler;
    table[OP_GET_KEY_PROPERTY] = &GetKeyPropertyHandler;
    table[OP_CURRENT_KEY] = &CurrentKeyHandler;
    table[OP_GET_ENTRY] = &EntryAddressHandler;
    table[OP_BEGIN_BATCH] = &BeginBatchHandler;
    table[OP_END_BATCH] = &EndBatchHandler;
    table[OP_OPEN] = &OpenHandler;
    table[OP_OPEN_SECOND] = &OpenHandler;
    table[OP_CLOSE] = &CloseHandler;
    table[OP_CREATE] = &CreateHandler;
    table[OP_COPY_FILE] = &CopyHandler;
    table[OP_RENAME] = &RenameHandler;
    table[OP_EMPTY_TABLE] = &EmptyHandler;
    table[OP_REMOVE] = &RemoveHandler;
    table[OP_FLUSH] = &FlushHandler;
    table[OP_SIZE] = &SizeHandler;
    table[OP_LOCK_TABLE] = &LockTableHandler;
    table[OP_LOCK_TABLE_WAIT] = &LockTableWaitHandler;
    table[OP_UNLOCK_TABLE] = &UnlockTableHandler;
    table[OP_ADD_RECORD] = &AddRecordHandler;
    table[OP_ADD_WITHOUT_KEYS] = &AddWithoutKeysHandler;
    table[OP_DELETE_RECORD] = &DeleteRecordHandler;
    table[OP_TEST_DUPLICATE] = &TestDuplicateHandler;
    table[OP_UPDATE_RECORD] = &UpdateRecordHandler;
    table[OP_COUNT_RECORDS] = &CountRecordsHandler;
    table[OP_COUNT_KEY_ENTRIES] = &CountKeyEntriesHandler;
    table[OP_RELEASE_HOLD] = &ReleaseHoldHandler;
    table[OP_UPDATE_BY_NUMBER] = &UpdateByNumberHandler;
    table[OP_TEST_DUPLICATE_KEY] = &TestDuplicateKeyHandler;
    table[OP_REQUEST_WATCH] = &RequestWatchHandler;
    table[OP_COUNT_EXCEEDS] = &CountExceedsHandler;
    table[OP_TEST_BEGINNING] = &TestBeginningHandler;
    table[OP_TEST_END] = &TestEndHandler;
    table[OP_READ_BY_KEY] = &ReadByKeyHandler;
    table[OP_READ_BY_NUMBER] = &ReadByNumberHandler;
    table[OP_READ_BY_NUMBER_KEY] = &ReadByNumberHandler;
    table[OP_REQUEST_HOLD] = &RequestHoldHandler;
    table[OP_REQUEST_HOLD_WAIT] = &RequestHoldWaitHandler;
    table[OP_READ_NEXT] = &ReadNextHandler;
    table[OP_CURRENT_NUMBER] = &CurrentNumberHandler;
    table[OP_CURRENT_NUMBER_KEY] = &CurrentNumberHandler;
    table[OP_READ_PREVIOUS] = &ReadPreviousHandler;
    // From here to OP_ORDER_KEY_AT_VALUE the handlers finish in Positioned, which changes the
    // block's current key only on result 0: to null for the record orders, to call.key for the key
    // orders. A failed positioning keeps the former key.
    table[OP_ORDER_RECORDS] = &OrderRecordsHandler;
    table[OP_LOCATE_THEN_RECORDS] = &LocateThenRecordsHandler;
    table[OP_ORDER_RECORDS_AT] = &OrderRecordsAtHandler;
    table[OP_ORDER_KEY] = &OrderKeyHandler;
    table[OP_LOCATE_THEN_KEY] = &LocateThenKeyHandler;
    table[OP_ORDER_KEY_AT_RECORD] = &OrderKeyAtRecordHandler;
    table[OP_ORDER_KEY_AT_VALUE] = &OrderKeyAtValueHandler;
    table[OP_SKIP_RECORDS] = &SkipRecordsHandler;
    table[OP_GET_POSITION] = &GetPositionHandler;
    table[OP_GET_KEY_POSITION] = &GetKeyPositionHandler;
    table[OP_ORDER_RECORDS_FROM_POSITION] = &OrderRecordsFromPositionHandler;
    table[OP_ORDER_KEY_FROM_POSITION] = &OrderKeyFromPositionHandler;
    table[OP_REQUEST_NO_MEMOS] = &RequestNoMemosHandler;
    table[OP_READ_BY_POSITION] = &ReadByPositionHandler;
    table[OP_READ_BY_KEY_POSITION] = &ReadByKeyPositionHandler;
    // The five BLOB handlers take the BLOB number from the low 16 bits of argument 0, so a slot
    // holding 0x10002 names BLOB 2.
    table[OP_BLOB_READ] = &BlobReadHandler;
    table[OP_BLOB_WRITE] = &BlobWriteHandler;
    table[OP_BLOB_SIZE] = &BlobSizeHandler;
    table[OP_SET_BLOB_PROPERTY] = &SetBlobPropertyHandler;
    table[OP_GET_BLOB_PROPERTY] = &GetBlobPropertyHandler;
    table[OP_CLEAR_BUFFER] = &ClearBufferHandler;
    table[OP_JOIN_TRANSACTION] = &JoinTransactionHandler;
    table[OP_COMMIT] = &CommitTransactionHandler;
    table[OP_ROLLBACK] = &RollbackTransactionHandler;
    table[OP_BUILD_ALL_KEYS] = &BuildAllKeysHandler;
    table[OP_BUILD_AND_SHRINK] = &BuildAndShrinkHandler;
    table[OP_BUILD_ONE_KEY] = &BuildOneKeyHandler;
    table[OP_BUILD_FROM_COMPONENTS] = &BuildFromComponentsHandler;
    table[OP_BUILD_FROM_COMPONENTS_FILTERED] = &BuildFilteredHandler;
    table[OP_RUN_DEFERRED] = &RunDeferredHandler;
    table[OP_COMMAND] = &CommandHandler;
    table[OP_SET_PROPERTY] = &SetPropertyHandler;
    table[OP_GET_PROPERTY] = &GetPropertyHandler;
    // OP_NOTHING never reaches the table: the entry function returns at once.
    return table;
}

// constinit makes the table complete before any dynamic initialisation runs, so lookups do not
// depend on start-up order. It is not const because InstallHandlerForTesting writes to it.
constinit std::array<Handler, kOperationLimit> handlers = BuildTable();

}  // namespace

// Null means either a code out of range or one without an entry, such as OP_NOTHING, so the caller
// must test the result before calling it.
Handler FindHandler(int32_t operation) {
    if (operation < 0 || operation >= kOperationLimit) return nullptr;
    return handlers[operation];
}

bool StartsFromFreshBlock(int32_t operation) { return InSet(kFreshBlock, operation); }
bool PopsString1(int32_t operation) { return InSet(kString1, operation); }
bool PopsString2(int32_t operation) { return InSet(kString2, operation); }
bool IsKeyOperation(int32_t operation) { return InSet(kKey, operation); }
bool HasStringResult(int32_t operation) { return InSet(kStringResult, operation); }

// The two sets are disjoint, so the order of the tests does not affect the answer: 24 is
// forwarded, 18 is refused and 72 is local. A code out of range also comes out as local, so this
// is no check that the operation exists.
RedirectedRule RuleWhenRedirected(int32_t operation) {
    if (InSet(kForwarded, operation)) return RedirectedRule::kForwarded;
    if (InSet(kRefused, operation)) return RedirectedRule::kRefused;
    return RedirectedRule::kLocal;
}

// Returns the replaced handler so that the caller can put it back with a second call. A null
// return is ambiguous: the code was out of range and nothing changed, or the entry was empty and
// is now filled. The table has no lock, so swap entries only while no other thread looks up
// handlers.
Handler InstallHandlerForTesting(int32_t operation, Handler handler) {
    if (operation < 0 || operation >= kOperationLimit) return nullptr;
    Handler previous = handlers[operation];
    handlers[operation] = handler;
    return previous;
}

}  // namespace pwk
