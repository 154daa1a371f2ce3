// The terminal, for what the tool must not take from its command line.
#pragma once

#include <string>

namespace pwk::tool {

// True when standard input is an interactive terminal.
bool InputIsTerminal();
// True when standard error is one (a progress bar is shown there).
bool ErrorIsTerminal();
// Shows the prompt on standard error and reads one line from the terminal
// without echoing it. False when nothing could be read.
bool ReadSecret(const char* prompt, std::string* secret);
// Overwrites the bytes of a secret before its memory is given back.
void WipeSecret(std::string* secret);

// Ctrl-C for a long command: once installed, the first interrupt (SIGINT or
// SIGTERM; on win32 the console's Ctrl-C and Ctrl-Break) no longer ends the process but
// is noted, and the command asks Interrupted() at points where it can stop
// with nothing half done. A second interrupt ends the process as usual, for
// a user who does not want to wait (the files stay sound: a stopped process
// is one more crash that their commits survive).
void InstallInterruptHandler();
bool Interrupted();

}  // namespace pwk::tool
