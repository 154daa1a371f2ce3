// Driver, File and the host:: functions of the program API.
//
// A driver is loaded by file name at run time, as a runtime loads it: loading
// runs the library's start-up, which calls the host's module start-up. The
// entry function is found through the registration record PWK_DrvReg, whose
// pointer-sized EntryPoint field lies at offset 106 on both builds.
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "hvrunx/host_state.h"
#include "hvrunx/program.h"

namespace hv {

namespace {

constexpr size_t kEntryPointOffset = 106;
// Argument slots a call always has, so that a driver reading an operation's
// slots never reads past the array when a program passes fewer.
constexpr size_t kMinimumSlots = 8;

std::string LoadError() {
#if defined(_WIN32)
    return "error " + std::to_string(GetLastError());
#else
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
#endif
}

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

}  // namespace

// ------------------------------------------------------------------ Driver

Driver::Driver() = default;

Driver::~Driver() { Unload(); }

std::string Driver::DefaultPath() {
#if defined(_WIN32)
    char path[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string program(path, length);
    size_t slash = program.find_last_of("\\/");
    std::string folder = slash == std::string::npos ? std::string(".") : program.substr(0, slash);
    return folder + "\\HVPWKX.dll";
#else
    std::vector<char> path(4096);
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    std::string program = length > 0 ? std::string(path.data(), static_cast<size_t>(length)) : std::string();
    size_t slash = program.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string(".") : program.substr(0, slash);
    return folder + "/HVPWKX.so";
#endif
}

bool Driver::Load(const std::string& path, std::string* error) {
    Unload();
#if defined(_WIN32)
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) {
        SetError(error, "cannot load " + path + ": " + LoadError());
        return false;
    }
    void* registration = reinterpret_cast<void*>(GetProcAddress(library, "PWK_DrvReg"));
#else
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        SetError(error, "cannot load " + path + ": " + LoadError());
        return false;
    }
    void* registration = dlsym(library, "PWK_DrvReg");
#endif
    library_ = reinterpret_cast<void*>(library);
    if (registration == nullptr) {
        SetError(error, path + " has no PWK_DrvReg");
        Unload();
        return false;
    }
    registration_ = static_cast<const uint8_t*>(registration);
    std::memcpy(&entry_, registration_ + kEntryPointOffset, sizeof entry_);
    if (entry_ == nullptr) {
        SetError(error, path + " registers no entry point");
        Unload();
        return false;
    }
    return true;
}

void Driver::Unload() {
    if (library_ != nullptr) {
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(library_));
#else
        dlclose(library_);
#endif
    }
    library_ = nullptr;
    registration_ = nullptr;
    entry_ = nullptr;
}

bool Driver::Loaded() const { return entry_ != nullptr; }

const uint8_t* Driver::Registration() const { return registration_; }

intptr_t Driver::Call(int32_t operation, HostFile* file, intptr_t* args) const {
    return entry_ != nullptr ? entry_(operation, file, args) : 0;
}

void* Driver::Symbol(const char* name) const {
    if (library_ == nullptr || name == nullptr) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library_), name));
#else
    return dlsym(library_, name);
#endif
}

// -------------------------------------------------------------------- File

File::File(const Driver& driver, FileDecl& decl) : driver_(driver), decl_(decl) {}

// A runtime ending a program closes the file when the host still counts it
// open, then has the driver release the block: control bit 1 asks for the
// release at the end of the next call, and operation 73 is a call that
// touches nothing else. The error state of these calls is not the program's.
// A transaction that the file is still in does not outlive it: it rolls back
// first, since the driver must not keep a file joined whose table closed.
File::~File() {
    if (transaction_ != nullptr) transaction_->Rollback();
    if (!driver_.Loaded() || Block() == nullptr) return;
    if (HvHost_FileStateBits(Host()) & STATE_OPEN) Call(OP_CLOSE);
    // A redirection ends with the file: its remote file goes too.
    if ((Host()->redirection & 1) != 0) Call(OP_SET_PROPERTY, {0}, {"29510", ""});
    if (Drv_FCB* block = Block()) {
        block->controlWord = block->controlWord | CONTROL_FREE_BLOCK;
        Call(OP_CURRENT_KEY);
    }
    Hol$clearerror();
}

Result File::Call(int32_t operation, std::vector<intptr_t> args, const std::vector<std::string>& strings) {
    HostFile* file = Host();
    if (operation == OP_CLOSE && transaction_ != nullptr) {
        Result refused;
        refused.error = ERR_NOT_SUPPORTED;
        refused.errorFile = file;
        refused.fileErrorMessage = "the table is in a transaction: commit or roll it back before the close";
        return refused;
    }
    if (args.size() < kMinimumSlots) args.resize(kMinimumSlots, 0);
    uint32_t depth = HvHost_StackDepth();
    for (const std::string& text : strings) Hol$PushString(text.data(), static_cast<int32_t>(text.size()));
    Hol$clearerror();

    Result result;
    result.value = driver_.Call(operation, file, args.data());
    result.error = HvHost_Error();
    result.errorFile = HvHost_ErrorFile();
    result.fileErrorCode = HvHost_FileErrorCode();
    result.fileErrorMessage = HvHost_FileErrorMessage();

    // The stack returns to its depth before the call. A string on top that is
    // not one of the arguments is the one the call pushed.
    if (HvHost_StackDepth() > depth) {
        HostString top{};
        Hol$PopTemp(&top);
        bool argument = false;
        for (const std::string& text : strings) argument = argument || top.text == text.data();
        if (!argument) result.text = std::string(top.text, static_cast<size_t>(top.length));
        Hol$freestr(&top);
        while (HvHost_StackDepth() > depth) Hol$PopTemp(nullptr);
    }
    return result;
}

Result File::CallKey(int32_t operation, int key, std::vector<intptr_t> args,
                     const std::vector<std::string>& strings) {
    args.insert(args.begin(), reinterpret_cast<intptr_t>(decl_.Key(key)));
    return Call(operation, std::move(args), strings);
}

namespace {

void SetSetting(FileDecl& decl, uint32_t bit, bool on) {
    HostFileSettings* settings = decl.Settings();
    settings->stateBits = on ? settings->stateBits | bit : settings->stateBits & ~bit;
    // A block that exists sees the setting at once, as the host's next state
    // call would give it.
    if (Drv_FCB* block = decl.Host()->block) {
        uint32_t state = block->stateWord;
        block->stateWord = on ? state | bit : state & ~bit;
    }
}

}  // namespace

void File::SetKeepBlock(bool keep) { SetSetting(decl_, STATE_KEEP, keep); }

void File::SetRecordLengthMode(bool on) { SetSetting(decl_, STATE_RECORD_LENGTH, on); }

FileDecl& File::Decl() { return decl_; }

HostFile* File::Host() { return decl_.Host(); }

Drv_FCB* File::Block() { return decl_.Host()->block; }

uint8_t* File::Record() { return decl_.Record(); }

// ------------------------------------------------------------------- host

namespace host {

void SetMessage(int32_t number, const std::string& text) { HvHost_SetMessage(number, text.c_str()); }

void RemoveMessage(int32_t number) { HvHost_RemoveMessage(number); }

std::string RuntimeError() { return HvHost_RuntimeError(); }

void ClearRuntimeError() { HvHost_ClearRuntimeError(); }

size_t StackDepth() { return HvHost_StackDepth(); }

bool IsActive(const HostFile* file) { return HvHost_IsActive(file) != 0; }

uint32_t ActivationMode(const HostFile* file) { return HvHost_ActivationMode(file); }

uint32_t ThreadedOpens(const HostFile* file) { return HvHost_ThreadedOpens(file); }

uint32_t ThreadedCloses(const HostFile* file) { return HvHost_ThreadedCloses(file); }

std::vector<std::pair<int32_t, intptr_t>> Events() {
    std::vector<std::pair<int32_t, intptr_t>> events;
    uint32_t count = HvHost_EventCount();
    for (uint32_t i = 0; i < count; ++i) {
        int32_t event = 0;
        intptr_t argument = 0;
        if (HvHost_Event(i, &event, &argument)) events.emplace_back(event, argument);
    }
    return events;
}

void ClearEvents() { HvHost_ClearEvents(); }

void SetEventHandler(int32_t (*handler)(int32_t event, intptr_t argument)) {
    HvHost_SetEventHandler(handler);
}

}  // namespace host

}  // namespace hv
