// The services of the host runtime hvrunx that the driver imports.
//
// Every service has C linkage and the C calling convention; the names are the
// host's own, '$' included. Only these functions (and the program-side
// functions of host_state.h) cross the library boundary: no C++ object and no
// exception ever passes between two modules. The C++ classes that the driver
// uses (class_descriptor.h, hash_table.h) are inline wrappers over services.
#pragma once

#include <stdint.h>

#include "blocks/control_blocks.h"

#if defined(_WIN32)
#if defined(HVRUNX_BUILDING)
#define HVRUNX_API __declspec(dllexport)
#else
#define HVRUNX_API __declspec(dllimport)
#endif
#else
#define HVRUNX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A string on the host's string stack: a text and its length. A string whose
// owned field is nonzero owns its text; Hol$freestr releases it.
typedef struct HostString {
    const char* text;
    int32_t length;
    int32_t owned;
} HostString;

// ------------------------------------------------------------------ module
// A module's start-up table: each routine takes 0 to start and nonzero to stop.
typedef void (*ModuleRoutine)(int);
typedef struct ModuleStartEntry {
    uint32_t priority;
    ModuleRoutine start;
    ModuleRoutine stop;
} ModuleStartEntry;
typedef struct ModuleDescriptor {
    const char* name;
    uint32_t entryCount;
    const ModuleStartEntry* entries;
} ModuleDescriptor;

// Runs the module's start routines (argument 0) in ascending priority (table
// order within a priority) and remembers the module under its instance handle.
// Returns 0; -1 for a missing table; 1 when the instance is already started
// (nothing runs twice). Null routines are skipped.
HVRUNX_API int __sysinit(const ModuleDescriptor* module, void* instance);
// Runs the stop routines (argument 1) of the module started for that
// instance, in the reverse order of their start, and forgets it.
HVRUNX_API void __systerm(void* instance);
// Makes sure the host's process state exists (message table with message
// 4101, empty string stack, no posted error); later calls change nothing.
HVRUNX_API void Hol$init(void);

// ------------------------------------------------------- file bookkeeping
// Counted per HostFile; for a file flagged HOSTFILE_THREADED the host also
// keeps the calling thread (Hol$THREAD).
HVRUNX_API void Hol$ThreadedFileOpen(HostFile* file);
HVRUNX_API void Hol$ThreadedFileClose(HostFile* file);
HVRUNX_API void Hol$activate_drv(HostFile* file, uint32_t mode, int a, int b, int c, int d, int e);
HVRUNX_API void Hol$deactivate_drv(HostFile* file);
// The calling thread's id: stable for the thread's life, never 0, never the
// id of another thread of the process.
HVRUNX_API uintptr_t Hol$THREAD(void);

// ------------------------------------------------------------ driver state
// The host keeps four bits of the block's state word that the driver only
// reads: bit 0 open and bit 3 batched writes, from the results of calls, and
// bit 1 record length mode and bit 16 keep the block, the program's settings
// (HostFileSettings, host_state.h, that HostFile::hostLink points at).
//
// Before an operation: 80 when a key block is given that is not one of the
// block's own (outside its key array, or naming another block as its table);
// otherwise copies the program's settings into the state word and gives 0.
HVRUNX_API int32_t _drv_check_state(Drv_FCB* block, Drv_KCB* key, HostString string1);
// After an operation whose result is 0 or -1: 25 and 48 set bit 0; 7 clears
// bits 0 and 3; 92 sets bit 3; 93 clears it. Failed operations change neither
// bit. Then copies the program's settings as _drv_check_state does.
HVRUNX_API void _drv_update_state(Drv_FCB* block, Drv_KCB* key, int32_t operation, int32_t result,
                                  int32_t activated);
// Appends one line about the call to the block's trace file, created when
// missing: the time, driver, file name, operation name and code, the key when
// one is given, the result and the elapsed hundredths; more with a nonzero
// details level (services/trace.cpp shows a line). Never any record bytes, the
// owner text or the call's strings. The file is opened for each line: the host
// leaves the block's trace file handle alone. A line that cannot be written is
// dropped.
HVRUNX_API void drv_TraceOp(Drv_FCB* block, Drv_KCB* key, const char* driverName, int32_t operation,
                            int32_t result, uint32_t elapsed);

// ------------------------------------------------------------------ errors
HVRUNX_API void Hol$seterror(int32_t error);
HVRUNX_API void Hol$SetErrorFile(HostFile* file);
HVRUNX_API void Hol$setfileerror(const char* codeText, const char* message);
HVRUNX_API void Hol$clearerror(void);
// The text of host message n, or null when the message table has none.
HVRUNX_API const char* Hol$IsfGetMsg(int32_t n);
// Records a runtime error (the program reads it); the process goes on.
HVRUNX_API void Hol$rterr(int32_t code, const char* text);

// ------------------------------------------------------------ string stack
// Pops the top string; its text stays valid until Hol$freestr (a copy the
// descriptor owns) or for as long as its pusher keeps it. An empty stack gives
// an empty string ("", length 0). A null out pops and discards.
HVRUNX_API void Hol$PopTemp(HostString* out);
// Pushes a string without copying it: the text must stay valid until it is
// popped, unless Hol$StackHeap gives the top string a copy of its own. A
// length of -1 or -2 is measured as _drv_MakeCSTRING measures it; a null text
// or another negative length pushes an empty string.
HVRUNX_API void Hol$PushString(const char* text, int32_t length);
HVRUNX_API void Hol$PushCString(const char* text);
HVRUNX_API void Hol$StackHeap(void);
HVRUNX_API void Hol$freestr(HostString* string);
// Pops the top string into a fixed buffer of size bytes, cut to the size and
// padded with spaces as the host fits strings.
HVRUNX_API void Hol$PopString(void* buffer, uint32_t size);
// Stores text into a fixed buffer as Hol$PopString does; with no text, fills
// the buffer by the fill code (0 blanks, -1 lowest values, 1 highest values,
// other codes that byte value).
HVRUNX_API void Hol$storestr(void* buffer, uint32_t size, const char* text, int32_t fill);
// A NUL-terminated copy of (text, length) that the caller releases with
// free(); null when there is no text. A length of -1 means NUL-terminated,
// -2 that the first byte holds the length (the host's name convention); a
// null text or another negative length gives null.
HVRUNX_API char* _drv_MakeCSTRING(const char* text, int32_t length);

// ------------------------------------------------- type descriptors, queues
enum {
    HOST_TYPE_RECORD = 1,
    HOST_TYPE_QUEUE = 2,
};
// The host's description of a record type or of a queue. For a record,
// fields[0] describes the record itself (a group) and fields[1..fieldCount]
// its fields in declaration order; labels and comments run in parallel (null
// entries for none). For a queue, nameText is "QUEUE:FIELD" and itemSize the
// size of one item.
typedef struct HostTypeDescriptor {
    uint32_t kind;
    const char* nameText;
    uint32_t fieldCount;
    const HostFieldDescriptor* fields;
    const char* const* labels;
    const char* const* comments;
    uint32_t itemSize;
} HostTypeDescriptor;

// A host queue: a list of items of one type, owned by whoever declares it.
typedef struct HostQueue {
    void* first;
    void* last;
    uint32_t count;
    const HostTypeDescriptor* type;
} HostQueue;

// Clears a record buffer (HOST_TYPE_RECORD) by the host's fill rules, or
// empties a queue (HOST_TYPE_QUEUE) and binds it to its type (fill unused).
//
// Only fields with storage of their own are filled: groups, overlays and the
// fields of overlaid groups keep what the fields below them get. Per element:
//   fill 0:  numbers 0, decimals +0 (all bytes 0), strings (18) spaces,
//            cstrings and pstrings (19, 20) and other types 0x00 bytes;
//   fill -1: lowest values: unsigned numbers 0, signed numbers their minimum,
//            reals the most negative finite value, decimals the most negative
//            value of their digits (sign nibble F, digits 9), strings and
//            other types 0x00 bytes;
//   fill 1:  highest values: numbers their maximum, reals the largest finite
//            value, decimals the largest value of their digits, strings and
//            other types 0xFF bytes, a pstring with its length byte set to its
//            full length;
//   other:   every byte that value (its low 8 bits).
// Fields reaching beyond the record (descriptor 0's size) are left alone.
HVRUNX_API void Hol$CLEAR(void* target, const HostTypeDescriptor* type, int32_t fill);
HVRUNX_API void Hol$FREEqueue(HostQueue* queue);

// ------------------------------------------------- class descriptor services
// Behind the ClassDesc / class_descriptor classes of class_descriptor.h.
// A handle for a HostTypeDescriptor of kind HOST_TYPE_RECORD; null for
// anything else. Descriptor i runs from 0 (the record) to the field count;
// a field without a label is labelled with its name.
HVRUNX_API void* Hol$ClassOpen(const void* recordType, int32_t flags);
HVRUNX_API void Hol$ClassClose(void* handle);
HVRUNX_API int32_t Hol$ClassFieldCount(void* handle);
HVRUNX_API const HostFieldDescriptor* Hol$ClassFieldDesc(void* handle, int32_t i);
HVRUNX_API const char* Hol$ClassFieldName(void* handle, int32_t i);
HVRUNX_API const char* Hol$ClassFieldLabel(void* handle, int32_t i);
// A heap copy of the field's comment (released with free()), or null.
HVRUNX_API char* Hol$ClassFieldComment(void* handle, int32_t i);

// ------------------------------------------------------ hash table services
// Behind the HashTable / HashElement classes of hash_table.h.
struct HashElement;
typedef struct HashElement* (*HashElementCreate)(void);
typedef void (*HashElementDestroy)(struct HashElement* element);
// Null for a key length outside 1..HASH_KEY_MAX. Without a factory, elements
// are plain HashElements.
HVRUNX_API void* Hol$HashCreate(int32_t keyLength);
HVRUNX_API void Hol$HashDestroy(void* table);
HVRUNX_API void Hol$HashSetFactory(void* table, HashElementCreate create, HashElementDestroy destroy);
HVRUNX_API struct HashElement* Hol$HashAdd(void* table, const void* key);
HVRUNX_API struct HashElement* Hol$HashFind(void* table, const void* key);
HVRUNX_API int32_t Hol$HashDelete(void* table, const void* key);

// -------------------------------------------------------- logout
// The host's logout (its transaction): the files that take part in it, in the
// order they were added. Adding a member again and removing a file that is no
// member change nothing; both answer 0. The logout number of a file is its
// 1-based place among the members, 0 when it is none.
HVRUNX_API int32_t Hol$addLogoutFile(HostFile* file);
HVRUNX_API int32_t Hol$deleteLogoutFile(HostFile* file);
HVRUNX_API int32_t Hol$getLogoutNumber(HostFile* file);

// ------------------------------------------------------------ remote files
// A driver's redirected files go to remote files that remote drivers, which a
// program registers with the host (remote_files.h), provide.
//
// Pops the redirection value (the top string), then the driver name, and
// gives the remote driver that serves them, or null. The handle stays valid
// while the remote driver stays registered.
HVRUNX_API void* _FindRemoteDriver(void);
// The remote file of the HostFile on that thread (0 for a file that is not
// threaded), made on first request; null when the remote driver has none.
HVRUNX_API void* _FindRemoteFile(void* driver, HostFile* file, uintptr_t thread);
// Runs an operation on a remote file and gives its result code. The further
// arguments, by operation (numbers as int32_t, texts as const char*):
//   7, 10, 24, 31, 41   none
//   25, 48              the access mode
//   44, 45              the key's 0-based number
//   60                  command text, 0, const char** result text, int32_t* result length
//   61                  0, result text, result length
//   62                  key number, result text, result length
//   63                  0, position text, its length
//   64                  key number, position text, its length
//   71                  property number, index, uint32_t* state word; the property
//                       text on top of the string stack, the value below it
//   72                  property text, index, result text, result length
// A result text stays valid until the next call of the remote file.
HVRUNX_API int32_t _CallRemoteFile(void* remoteFile, int32_t operation, ...);
// Destroys the remote file of the HostFile on that thread, if there is one.
HVRUNX_API void _DestroyRemoteFile(void* driver, HostFile* file, uintptr_t thread);

// -------------------------------------------------------- clock and events
// Wall-clock hundredths of a second.
HVRUNX_API uint32_t Hol$clock(void);
// Pauses for n milliseconds.
HVRUNX_API void Hol$DELAY(int32_t n);
// Raises a host event; a nonzero answer asks the driver to cancel.
HVRUNX_API int32_t Wsl$DoEvent(int32_t event, intptr_t argument);
// The window a program set (HvHost_SetActiveWindow), null by default.
HVRUNX_API void* Wsl$GetActiveWindow(void);

#ifdef __cplusplus
}
#endif
