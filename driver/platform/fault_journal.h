// The fault plan's side of every write, flush and close (file.cpp), and the
// undo journals that let a simulated stop lose the writes not yet flushed.
// Not for use outside platform/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os.h"

namespace pwk::os {

// The changes of one file since its last flush, oldest first. Undoing them in
// reverse restores the file as the last flush left it. A journal outlives the
// close of its file (the OS does not flush at close either) and is undone
// through its full path then. Whichever copy of this layer acts on a journal
// may create or free it: every copy allocates from the C runtime's one heap.
struct FaultJournal {
    struct Undo {
        uint64_t position;              // start of the changed bytes
        uint64_t oldLength;             // length of the file before the change
        std::vector<uint8_t> oldBytes;  // the bytes from position that existed before
    };
    FaultJournal* next = nullptr;
    File* file = nullptr;  // null once closed
    std::string fullPath;
    std::vector<Undo> undo;
};

// What a write is to do, decided by the plan before the write.
struct WriteVerdict {
    uint32_t error;   // nonzero: report this, write nothing
    uint32_t length;  // bytes to write (a torn write writes a prefix)
    bool stopAfter;   // stop the process once the write is done
};

struct FaultJournals {
    static FaultPlanState& Plan();
    // Counts the write and decides its fate; stops before it when so planned.
    static WriteVerdict BeforeWrite(File& file, uint32_t length);
    // Keeps the old bytes of [position, position + length) and the old length
    // when the plan loses unflushed writes.
    static void BeforeChange(File& file, uint64_t position, uint64_t length);
    // Counts the flush; the error it is to report, 0 for none.
    static uint32_t BeforeFlush(File& file);
    static void Flushed(File& file);
    static void Closed(File& file);
    // Undoes the unflushed changes when so planned, then ends the process.
    [[noreturn]] static void Stop();
    // Drops the journal: its changes are durable or no longer of interest.
    static void Forget(FaultJournal* journal);

private:
    static void Restore(FaultJournal& journal);
};

}  // namespace pwk::os
