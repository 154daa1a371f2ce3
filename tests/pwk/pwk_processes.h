// Other processes beside pwk for the tool's tests: one that holds a table
// open, pwk started in the background (Linux) so that a test can interrupt it
// or hold a lock it waits for, pwk interrupted by a console's Ctrl-C (Windows),
// and the names in a folder to see what a command left behind.
#pragma once

#include <string>
#include <vector>

#include "support/run_program.h"

#if !defined(_WIN32)
#include <sys/types.h>

#include <functional>
#endif

namespace pwk::test {

// The child routine (child_process.h) that holds a table open. Its
// arguments: the table, the open mode in decimal, the signal it creates when
// the table is open and the signal after which it closes the table.
inline constexpr const char* kHoldTableOpen = "HoldTableOpen";

// The child routine that changes one byte of the first record of the table
// PEOPLE (a byte no key holds) in one commit that the fault plan stops before a
// given write, so that a stop after the mark leaves a complete pending commit.
// Its arguments: the file, the write to stop before (0: count the commit's
// writes and return their number), the byte of the record to change.
inline constexpr const char* kPendingCommit = "PendingCommit";

// The names in a folder, sorted.
std::vector<std::string> Listing(const std::string& folder);

#if defined(_WIN32)
// Where a console's Ctrl-C meets pwk.
enum class CtrlCAt {
    // In its first write to standard error (a build's first progress line):
    // standard error is a pipe that is full when pwk starts, so that the
    // write waits; the event is sent while it waits, then the pipe is read.
    FirstProgress,
    // While it waits for more of its standard input, which is `input` fed
    // through a pipe: the first `inputBefore` bytes are taken, the event is
    // sent, then the rest follows.
    InputTaken,
};

// pwk run as a user runs it at a command prompt and stopped by Ctrl-C: a
// process of its own with a console of its own (the prompt) starts pwk on that
// console, in the prompt's process group as a prompt runs a command, and sends the console's Ctrl-C event to
// every process on the console, as the console does when the user presses the
// keys. The prompt outlives the event (its handler notes it), and only after
// it has been dispatched does pwk get the rest of its input or the reader of
// its output. Standard output and error as pwk wrote them (the prefill of a
// FirstProgress pipe left out), and its exit code.
//
// Only Ctrl-C is sent: wine (8.0) refuses to generate Ctrl-Break (the call
// fails with ERROR_INVALID_HANDLE), though pwk takes both alike.
ProgramResult RunPwkWithCtrlC(const std::vector<std::string>& args, CtrlCAt at, const std::string& input = "",
                              size_t inputBefore = 0);
#else
// Starts pwk with standard output to the descriptor `output` and standard
// error to the file `errors`, after `prepare` has run in the child.
pid_t StartPwk(
    const std::vector<std::string>& args, int output, const std::string& errors,
    const std::function<void()>& prepare = [] {});
// The exit code of a started pwk; 128 + the signal that ended it.
int ExitCodeOf(pid_t child);

// Locks every reader slot of a file, as a commit does, while it lives: a
// shared reader or writer that begins an operation on the file waits.
class AllReaderSlots {
public:
    explicit AllReaderSlots(const std::string& file);
    ~AllReaderSlots();
    AllReaderSlots(const AllReaderSlots&) = delete;
    AllReaderSlots& operator=(const AllReaderSlots&) = delete;
    bool locked() const { return locked_; }

private:
    int descriptor_;
    bool locked_ = false;
};

// Waits until a name beginning with `prefix` appears in the folder; false
// after a minute (a guard against a pwk that died, never a timing).
bool WaitForNameStarting(const std::string& folder, const std::string& prefix);
#endif

}  // namespace pwk::test
