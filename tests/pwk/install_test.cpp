// `cmake --install` into a fresh prefix, and the installed pwk used there as a
// user would, from another folder: it finds the host runtime and the driver in
// the prefix (in its library folder on Linux, beside itself in bin on
// Windows), its manual page describes every command it has, and the bash
// completion offers its commands and options (Linux: a cross build makes
// neither).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "pwk_processes.h"
#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

namespace fs = std::filesystem;

// The current folder for the lifetime of the object: the installed tool is
// run from a folder of the user's, where no library of the build lies.
class InFolder {
public:
    explicit InFolder(const std::string& folder) : before_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path before_;
};

// The installed tool at work in `dir`: a table created, imported into,
// counted by its key, exported and checked.
void ExpectTheToolWorks(const std::string& pwk, const TempDir& dir) {
    InFolder user(dir.path());
    std::ofstream(dir.File("schema.json"), std::ios::binary)
        << R"({"fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 8}],)"
           R"( "keys": [{"name": "BY_ID", "components": ["ID"]}]})";
    const std::string rows = "ID,NAME\n3,cy\n1,ann\n2,bob\n";
    std::ofstream(dir.File("rows.csv"), std::ios::binary) << rows;
    const std::string table = dir.File("data.pwk") + "\\!T";
    const ProgramResult created = RunProgram(pwk, {"create", table, "--schema", dir.File("schema.json")});
    ASSERT_EQ(created.exitCode, 0) << created.errors;
    const ProgramResult imported = RunProgram(pwk, {"import", table, dir.File("rows.csv")});
    EXPECT_EQ(imported.exitCode, 0) << imported.errors;
    EXPECT_EQ(RunProgram(pwk, {"count", table, "--key", "BY_ID"}).output, "3\n");
    const ProgramResult exported = RunProgram(pwk, {"export", table, "--key", "BY_ID", "--output", "-"});
    EXPECT_EQ(exported.exitCode, 0) << exported.errors;
    std::string text = exported.output;
    std::erase(text, '\r');
    EXPECT_EQ(text, "ID,NAME\n1,ann\n2,bob\n3,cy\n");
    EXPECT_EQ(RunProgram(pwk, {"check", dir.File("data.pwk")}).exitCode, 0);
}

#if defined(_WIN32)
// The prefix is installed by the test pwk_tool_install, which ctest runs
// before this program.
TEST(PwkInstall, TheInstalledToolWorksFromItsPrefix) {
    const std::string beside = ProgramBesideThis("pwk");
    std::string prefix = beside.substr(0, beside.find_last_of('\\') + 1) + PWK_INSTALLED_FROM_BIN;
    for (char& c : prefix) c = c == '/' ? '\\' : c;
    const std::string bin = prefix + "\\bin";
    ASSERT_TRUE(fs::exists(bin)) << bin << ": run the tests through ctest, which installs the build first";
    // The tool and the two DLLs it loads, each linked with the C and C++
    // runtimes inside: no runtime DLL beside them, none from the build.
    EXPECT_EQ(Listing(bin), (std::vector<std::string>{"HVPWKX.dll", "hvrunx.dll", "pwk.exe"}));
    TempDir dir;
    ExpectTheToolWorks(bin + "\\pwk.exe", dir);
}
#else
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PwkInstall, TheInstalledToolWorksFromItsPrefix) {
    TempDir dir;
    const std::string prefix = dir.File("prefix");
    const ProgramResult installed =
        RunProgram(PWK_CMAKE_COMMAND, {"--install", PWK_BINARY_DIR, "--prefix", prefix});
    ASSERT_EQ(installed.exitCode, 0) << installed.output << installed.errors;
    const std::string bin = prefix + "/bin";
    const std::string lib = prefix + "/" PWK_INSTALL_LIBDIR;
    const std::string pwk = bin + "/pwk";
    for (const std::string& file : {pwk, lib + "/HVPWKX.so", lib + "/hvrunx.so"})
        EXPECT_TRUE(fs::exists(file)) << file;
    // Nothing beside the tool: it finds the libraries in the library folder.
    EXPECT_EQ(Listing(bin), std::vector<std::string>{"pwk"});
    ExpectTheToolWorks(pwk, dir);

    // The manual page has a section for every command the tool lists, with
    // its synopsis as the help gives it.
    const std::string page = ReadFile(prefix + "/share/man/man1/pwk.1");
    EXPECT_EQ(page.rfind(".TH PWK 1", 0), 0u) << page.substr(0, 200);
    const std::string overview = RunProgram(pwk, {"help"}).output;
    const std::regex command("\n  ([a-z]+) ");
    std::string commands;
    for (auto m = std::sregex_iterator(overview.begin(), overview.end(), command);
         m != std::sregex_iterator(); ++m) {
        const std::string name = (*m)[1];
        commands += name + " ";
        const std::string usage = RunProgram(pwk, {"help", name}).output;
        std::string synopsis = usage.substr(0, usage.find('\n'));
        synopsis.replace(0, std::string("usage: ").size(), ".SS ");
        // The page escapes the backslash of a table name.
        for (size_t at = synopsis.find('\\'); at != std::string::npos; at = synopsis.find('\\', at + 2))
            synopsis.replace(at, 1, "\\e");
        EXPECT_TRUE(Contains(page, synopsis + "\n")) << synopsis;
    }
    EXPECT_TRUE(Contains(commands, "recover ")) << commands;

    // The completion offers what the installed tool's help lists.
    const std::string completion = prefix + "/share/bash-completion/completions/pwk";
    ASSERT_TRUE(fs::exists(completion));
    const auto complete = [&](const std::string& words, int word) {
        const std::string script = "source '" + completion + "'; COMP_WORDS=('" + pwk + "' " + words +
                                   "); COMP_CWORD=" + std::to_string(word) +
                                   "; _pwk; echo \"${COMPREPLY[*]}\"";
        return RunProgram("/bin/bash", {"-c", script}).output;
    };
    EXPECT_EQ(complete("re", 1), "rename remove recover\n");
    EXPECT_EQ(complete("recover a b --", 4), "--replace\n");
    EXPECT_EQ(complete("export x --format j", 4), "json\n");
}
#endif

}  // namespace
}  // namespace pwk::test
