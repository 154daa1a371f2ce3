// `cmake --install` into a fresh prefix, and the installed pwk used there as a
// user would: it finds the host runtime and the driver in the prefix's library
// folder, its manual page describes every command it has, and the bash
// completion offers its commands and options. A cross build installs with the
// Windows layout, which wine runs from the build folder already: the test is
// native only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
#endif

TEST(PwkInstall, TheInstalledToolWorksFromItsPrefix) {
#if defined(_WIN32)
    GTEST_SKIP() << "the Windows layout keeps everything in one folder, as the build does";
#else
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
    EXPECT_FALSE(fs::exists(bin + "/HVPWKX.so"));
    EXPECT_FALSE(fs::exists(bin + "/hvrunx.so"));

    // The installed tool at work, run from another folder.
    std::ofstream(dir.File("schema.json"), std::ios::binary)
        << R"({"fields": [{"name": "ID", "type": "int32"}], "keys": [{"name": "BY_ID", "components": ["ID"]}]})";
    std::ofstream(dir.File("rows.csv"), std::ios::binary) << "ID\n1\n2\n3\n";
    const std::string table = dir.File("data.pwk") + "\\!T";
    ASSERT_EQ(RunProgram(pwk, {"create", table, "--schema", dir.File("schema.json")}).exitCode, 0);
    const ProgramResult imported = RunProgram(pwk, {"import", table, dir.File("rows.csv")});
    EXPECT_EQ(imported.exitCode, 0) << imported.errors;
    EXPECT_EQ(RunProgram(pwk, {"count", table, "--key", "BY_ID"}).output, "3\n");
    EXPECT_EQ(RunProgram(pwk, {"check", dir.File("data.pwk")}).exitCode, 0);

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
#endif
}

}  // namespace
}  // namespace pwk::test
