// The host's trace writer: drv_TraceOp (services.h), one line per call.
//
// A line holds, separated by blanks:
//   2026-12-25T10:05:11.23Z  wall-clock time, UTC, to the hundredth
//   PINEWICK                 the driver's name
//   "people.pwk\!PEOPLE"      the block's file name, quoted
//   OP_READ_BY_KEY(15)       the operation's name and code
//   key="BY_ID"              the key of a key operation, when there is one
//   result=35                the call's result code
//   elapsed=3                the call's time in hundredths of a second
// and with a details level of 1 or more:
//   pid=4711 thread=1 state=0x00000001 current="BY_ID"  the process, the
//                            calling thread, the block's state word and its
//                            current key ("-" for none)
// Names are written with every control character, '"' and DEL as \xNN, so
// that no name can end a line early or forge one. Nothing of the records, the
// owner text or the call's string arguments is ever written: a trace may be
// sent to someone who must not read the data.
//
// The file is opened for each line, in append mode, and closed again; it is
// created when missing. A line that cannot be written (a missing or read-only
// folder, a full disk) is dropped: tracing never fails an operation.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "blocks/operations.h"
#include "host_process.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace hvrunx {
namespace {

struct OperationName {
    int32_t code;
    const char* name;
};

constexpr OperationName kOperationNames[] = {
    {1, "OP_ADD_RECORD"},
    {2, "OP_TEST_BEGINNING"},
    {3, "OP_BUILD_ALL_KEYS"},
    {4, "OP_ADD_WITHOUT_KEYS"},
    {5, "OP_BUILD_FROM_COMPONENTS"},
    {6, "OP_BUILD_ONE_KEY"},
    {7, "OP_CLOSE"},
    {8, "OP_COMMIT"},
    {9, "OP_COPY_FILE"},
    {10, "OP_CREATE"},
    {11, "OP_DELETE_RECORD"},
    {12, "OP_TEST_DUPLICATE"},
    {13, "OP_EMPTY_TABLE"},
    {14, "OP_TEST_END"},
    {15, "OP_READ_BY_KEY"},
    {16, "OP_READ_BY_NUMBER"},
    {17, "OP_READ_BY_NUMBER_KEY"},
    {18, "OP_REQUEST_HOLD"},
    {19, "OP_REQUEST_HOLD_WAIT"},
    {20, "OP_LOCK_TABLE"},
    {21, "OP_LOCK_TABLE_WAIT"},
    {22, "OP_JOIN_TRANSACTION"},
    {23, "OP_FILE_NAME"},
    {24, "OP_READ_NEXT"},
    {25, "OP_OPEN"},
    {26, "OP_BUILD_AND_SHRINK"},
    {27, "OP_CURRENT_NUMBER"},
    {28, "OP_CURRENT_NUMBER_KEY"},
    {29, "OP_FLUSH"},
    {30, "OP_UPDATE_RECORD"},
    {31, "OP_READ_PREVIOUS"},
    {32, "OP_COUNT_RECORDS"},
    {33, "OP_COUNT_KEY_ENTRIES"},
    {34, "OP_BUILD_FROM_COMPONENTS_FILTERED"},
    {36, "OP_RELEASE_HOLD"},
    {37, "OP_REMOVE"},
    {38, "OP_RENAME"},
    {40, "OP_ROLLBACK"},
    {41, "OP_ORDER_RECORDS"},
    {42, "OP_LOCATE_THEN_RECORDS"},
    {43, "OP_ORDER_RECORDS_AT"},
    {44, "OP_ORDER_KEY"},
    {45, "OP_LOCATE_THEN_KEY"},
    {46, "OP_ORDER_KEY_AT_RECORD"},
    {47, "OP_ORDER_KEY_AT_VALUE"},
    {48, "OP_OPEN_SECOND"},
    {49, "OP_SKIP_RECORDS"},
    {50, "OP_UNLOCK_TABLE"},
    {52, "OP_SIZE"},
    {54, "OP_UPDATE_BY_NUMBER"},
    {56, "OP_IGNORED"},
    {57, "OP_TEST_DUPLICATE_KEY"},
    {58, "OP_REQUEST_WATCH"},
    {60, "OP_COMMAND"},
    {61, "OP_GET_POSITION"},
    {62, "OP_GET_KEY_POSITION"},
    {63, "OP_ORDER_RECORDS_FROM_POSITION"},
    {64, "OP_ORDER_KEY_FROM_POSITION"},
    {65, "OP_REQUEST_NO_MEMOS"},
    {66, "OP_READ_BY_POSITION"},
    {67, "OP_READ_BY_KEY_POSITION"},
    {71, "OP_SET_PROPERTY"},
    {72, "OP_GET_PROPERTY"},
    {73, "OP_CURRENT_KEY"},
    {74, "OP_NOTHING"},
    {75, "OP_BLOB_READ"},
    {76, "OP_BLOB_WRITE"},
    {77, "OP_BLOB_SIZE"},
    {78, "OP_SET_BLOB_PROPERTY"},
    {79, "OP_GET_BLOB_PROPERTY"},
    {82, "OP_CLEAR_BUFFER"},
    {84, "OP_RUN_DEFERRED"},
    {85, "OP_SET_KEY_PROPERTY"},
    {86, "OP_GET_KEY_PROPERTY"},
    {91, "OP_GET_ENTRY"},
    {92, "OP_BEGIN_BATCH"},
    {93, "OP_END_BATCH"},
    {95, "OP_COUNT_EXCEEDS"},
};

const char* NameOfOperation(int32_t code) {
    for (const OperationName& entry : kOperationNames) {
        if (entry.code == code) return entry.name;
    }
    return "OP_UNKNOWN";
}

// A name in double quotes, its unsafe bytes escaped; "-" for none.
std::string Quoted(const char* text) {
    if (text == nullptr) return "-";
    std::string quoted = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte == 0x7F || byte == '"') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            quoted += escaped;
        } else {
            quoted += *p;
        }
    }
    return quoted + "\"";
}

std::string WallClock() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto hundredths = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000 / 10;
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(hundredths));
    return text;
}

long ProcessId() {
#if defined(_WIN32)
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

std::string Details(const Drv_FCB* block) {
    char text[96];
    std::snprintf(text, sizeof text, " pid=%ld thread=%llu state=0x%08lX", ProcessId(),
                  static_cast<unsigned long long>(Hol$THREAD()),
                  static_cast<unsigned long>(block->stateWord));
    const Drv_KCB* current = block->currentKey;
    return text + std::string(" current=") + (current != nullptr ? Quoted(current->name) : "-");
}

std::string TraceLine(const Drv_FCB* block, const Drv_KCB* key, const char* driverName, int32_t operation,
                      int32_t result, uint32_t elapsed) {
    std::string line = WallClock() + " " + (driverName != nullptr ? driverName : "-") + " " +
                       Quoted(block->fileName) + " " + NameOfOperation(operation) + "(" +
                       std::to_string(operation) + ")";
    if (key != nullptr) line += " key=" + Quoted(key->name);
    line += " result=" + std::to_string(result) + " elapsed=" + std::to_string(elapsed);
    if (block->detailsLevel != 0) line += Details(block);
    return line + "\r\n";
}

}  // namespace
}  // namespace hvrunx

extern "C" HVRUNX_API void drv_TraceOp(Drv_FCB* block, Drv_KCB* key, const char* driverName,
                                       int32_t operation, int32_t result, uint32_t elapsed) {
    hvrunx::Guarded([&] {
        if (block == nullptr) return;
        const char* traceName = block->traceFileName;
        if (traceName == nullptr || traceName[0] == 0) return;
        const std::string line = hvrunx::TraceLine(block, key, driverName, operation, result, elapsed);
        std::FILE* trace = std::fopen(traceName, "ab");
        if (trace == nullptr) return;
        std::fwrite(line.data(), 1, line.size(), trace);
        std::fclose(trace);
    });
}
