// Commands ended by SIGINT or SIGTERM while they wait, for the file (another
// process holds its reader slots, as a commit does) or for the reader of their
// output: each ends by the signal,
// leaves no file or folder of its own behind, in the output's folder or in
// the temporary folder, and the table's file checks as sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "pwk_processes.h"
#include "support/temp_dir.h"
#include "tool_support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace pwk::test {
namespace {

#if !defined(_WIN32)
constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 8}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true}]
})";

struct InterruptCase {
    const char* what;
    std::vector<std::string> args;  // after the command: {T} the table, {F} its file, {O} the output folder
    // Where the command is stopped: waiting for the file with a name of its
    // own (beginning so) in {O}, or, when null, writing to standard output
    // that nobody reads.
    const char* waitFor;
};

std::string Filled(const std::string& arg, const std::string& table, const std::string& file,
                   const std::string& out) {
    if (arg == "{T}") return table;
    if (arg == "{F}") return file;
    if (arg.rfind("{O}", 0) == 0) return out + arg.substr(3);
    return arg;
}

TEST(PwkInterrupt, AnInterruptedCommandLeavesNothingOfItsOwn) {
    const InterruptCase cases[] = {
        // Its output waits after the order is built in a folder of its own.
        {"an ordered export", {"export", "{T}", "--order", "NAME", "--output", "-"}, nullptr},
        {"a recover", {"recover", "{F}", "{O}/r.pwk"}, ".r.pwk."},
    };
    // Rows for several times the output that a pipe holds (64 KiB on Linux).
    std::string rows = "ID,NAME\n";
    for (int id = 1; id <= 20000; ++id)
        rows += std::to_string(id) + ",Name" + std::to_string(id % 997) + "\n";
    for (const InterruptCase& c : cases) {
        for (const int ending : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(ending));
            TempDir dir;
            TempDir out;
            TempDir temporary;
            const std::string file = dir.File("t.pwk");
            const std::string table = file + "\\!T";
            std::ofstream(dir.File("schema.json")) << kSchema;
            std::ofstream(dir.File("rows.csv")) << rows;
            ASSERT_EQ(RunPwk({"create", table, "--schema", dir.File("schema.json")}).exitCode, 0);
            ASSERT_EQ(RunPwk({"import", table, dir.File("rows.csv")}).exitCode, 0);
            const std::vector<std::string> before = Listing(dir.path());

            std::vector<std::string> args;
            for (const std::string& arg : c.args) args.push_back(Filled(arg, table, file, out.path()));
            const std::string folder = temporary.path();
            const auto inTemporary = [&] { setenv("TMPDIR", folder.c_str(), 1); };
            bool started = false;
            if (c.waitFor != nullptr) {
                AllReaderSlots slots(file);
                ASSERT_TRUE(slots.locked());
                const int devNull = open("/dev/null", O_WRONLY);
                const pid_t child = StartPwk(args, devNull, dir.File("err"), inTemporary);
                close(devNull);
                started = WaitForNameStarting(out.path(), c.waitFor);
                kill(child, ending);
                EXPECT_EQ(ExitCodeOf(child), 128 + ending);
            } else {
                int pipeEnds[2];
                ASSERT_EQ(pipe(pipeEnds), 0);
                const pid_t child = StartPwk(args, pipeEnds[1], dir.File("err"), [&] {
                    close(pipeEnds[0]);
                    inTemporary();
                });
                close(pipeEnds[1]);
                char first[64];
                started = read(pipeEnds[0], first, sizeof first) == static_cast<ssize_t>(sizeof first);
                kill(child, ending);
                EXPECT_EQ(ExitCodeOf(child), 128 + ending);
                close(pipeEnds[0]);
            }
            EXPECT_TRUE(started) << "the command never came to wait";
            EXPECT_EQ(Listing(out.path()), std::vector<std::string>{});
            EXPECT_EQ(Listing(temporary.path()), std::vector<std::string>{});
            std::vector<std::string> after = Listing(dir.path());
            after.erase(std::remove(after.begin(), after.end(), "err"), after.end());
            EXPECT_EQ(after, before);
            EXPECT_EQ(RunPwk({"check", file}).exitCode, 0);
        }
    }
}
#endif

}  // namespace
}  // namespace pwk::test
