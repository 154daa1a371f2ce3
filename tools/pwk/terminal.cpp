#include "terminal.h"

#include <csignal>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace pwk::tool {
namespace {

volatile std::sig_atomic_t interrupted = 0;

#if defined(_WIN32)
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (interrupted != 0) return FALSE;  // the second one: the default, which ends the process
    interrupted = 1;
    return TRUE;
}
#else
void OnInterrupt(int) {
    interrupted = 1;
    // The next interrupt takes the default action again.
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGINT, &standard, nullptr);
    sigaction(SIGTERM, &standard, nullptr);
}
#endif

// Echo is switched off for the lifetime of the object and restored after,
// also when the read fails.
class EchoOff {
public:
#if defined(_WIN32)
    EchoOff() : input_(GetStdHandle(STD_INPUT_HANDLE)) {
        restore_ = GetConsoleMode(input_, &mode_) && SetConsoleMode(input_, mode_ & ~ENABLE_ECHO_INPUT);
    }
    ~EchoOff() {
        if (restore_) SetConsoleMode(input_, mode_);
    }

private:
    HANDLE input_;
    DWORD mode_ = 0;
#else
    EchoOff() {
        restore_ = tcgetattr(STDIN_FILENO, &mode_) == 0;
        if (restore_) {
            termios quiet = mode_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            restore_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (restore_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode_);
    }

private:
    termios mode_{};
#endif
    bool restore_ = false;

public:
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
};

}  // namespace

bool InputIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdin)) != 0;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

bool ErrorIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

bool ReadSecret(const char* prompt, std::string* secret) {
    secret->clear();
    // Room for any password the host accepts, so that growing the string
    // leaves no copy of the first bytes behind in freed memory.
    secret->reserve(256);
    fputs(prompt, stderr);
    fflush(stderr);
    bool gotLine = false;
    {
        EchoOff echoOff;
        for (int c = fgetc(stdin); c != EOF; c = fgetc(stdin)) {
            gotLine = true;
            if (c == '\n') break;
            if (c != '\r') secret->push_back(static_cast<char>(c));
        }
    }
    fputc('\n', stderr);
    return gotLine;
}

void InstallInterruptHandler() {
    interrupted = 0;
#if defined(_WIN32)
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
#else
    struct sigaction noting = {};
    noting.sa_handler = &OnInterrupt;
    sigemptyset(&noting.sa_mask);
    // Restarted: a read or write that the signal meets goes on.
    noting.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM}) {
        // A signal that the process was started ignoring (a background job
        // of a shell) stays ignored.
        struct sigaction before = {};
        sigaction(signal, nullptr, &before);
        if (before.sa_handler != SIG_IGN) sigaction(signal, &noting, nullptr);
    }
#endif
}

bool Interrupted() { return interrupted != 0; }

void WipeSecret(std::string* secret) {
    volatile char* bytes = secret->data();
    for (size_t i = 0; i < secret->size(); ++i) bytes[i] = 0;
    secret->clear();
}

}  // namespace pwk::tool
