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

}  // namespace pwk::tool
