#include "pwk_processes.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "blocks/operations.h"
#include "hvrunx/program.h"
#include "platform/os.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "tables/entry_layout.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pwk::test {
namespace {

PWK_CHILD(HoldTableOpen) {
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 100;
    hv::RecordType none;
    hv::FileDecl decl(none);
    decl.SetName(args[0]);
    decl.SetRecordLength(0);
    hv::File file(driver, decl);
    if (file.Call(OP_OPEN, {static_cast<intptr_t>(std::stol(args[1]))}).error != 0) return 101;
    CreateSignal(args[2]);
    if (!WaitForPath(args[3])) return 102;
    return file.Call(OP_CLOSE).error;
}

PWK_CHILD(PendingCommit) {
    os::FaultPlan::Reset();
    const uint32_t stop = static_cast<uint32_t>(std::stoul(args[1]));
    const size_t at = std::stoul(args[2]);
    if (stop != 0) os::FaultPlan::StopAtWrite(stop, os::FaultStop::Before);
    PwkFile file;
    if (file.Open(args[0].c_str(), 0x112, nullptr) != 0) return 100;  // read and write, no sharing
    file.EnterWriteMode();
    TreeEntry* name = FindTableName(file, "PEOPLE", 6);
    if (name == nullptr) return 101;
    uint8_t table[4];
    std::memcpy(table, TableNameNumber(name), 4);
    TreeEntry* record = FirstOfKind(file, table, kDataKind);
    if (record == nullptr || record->ValueLength() <= at) return 102;
    TreeEntry* changed = Clone(record);
    changed->Value()[at] ^= 0x01;
    DeleteEntry(file, record);
    InsertEntry(file, changed);
    const uint32_t error = file.EndOperation();
    file.Close();
    if (error != 0) return 103;
    return stop == 0 ? static_cast<int>(os::FaultPlan::Writes()) : 0;
}

}  // namespace

std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

#if !defined(_WIN32)
pid_t StartPwk(const std::vector<std::string>& args, int output, const std::string& errors,
               const std::function<void()>& prepare) {
    const std::string program = ProgramBesideThis("pwk");
    const pid_t child = fork();
    if (child != 0) return child;
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(output, 1) < 0 || dup2(err, 2) < 0) _exit(100);
    prepare();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(101);
}

int ExitCodeOf(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

AllReaderSlots::AllReaderSlots(const std::string& file)
    : descriptor_(open(file.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x80000000;
    lock.l_len = 1023;
    locked_ = descriptor_ >= 0 && fcntl(descriptor_, F_OFD_SETLK, &lock) == 0;
}

AllReaderSlots::~AllReaderSlots() {
    if (descriptor_ >= 0) close(descriptor_);
}

bool WaitForNameStarting(const std::string& folder, const std::string& prefix) {
    for (int tries = 0; tries < 60 * 200; ++tries) {
        for (const std::string& name : Listing(folder)) {
            if (name.rfind(prefix, 0) == 0) return true;
        }
        usleep(5000);
    }
    return false;
}
#endif

}  // namespace pwk::test
