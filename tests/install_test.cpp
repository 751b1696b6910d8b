// cmake --install of the build into a fresh prefix: the program, its manual page and its bash
// completion, the last two made from the program's option table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "args.h"
#include "process.h"

namespace {

// The options that the help text lists, each as "  -opt VALUE" or "  --opt".
std::vector<std::string> Options(const std::string& _help) {
  std::vector<std::string> options;
  std::istringstream in(_help);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 3, "  -") == 0)
      options.push_back(line.substr(2, line.find_first_of(" ,", 2) - 2));
  return options;
}

// The option as the manual page writes it: bold, with escaped minus signs.
std::string InManualPage(const std::string& _option) {
  std::string s = "\\fB";
  for (char c : _option) s += c == '-' ? std::string("\\-") : std::string(1, c);
  return s + "\\fR";
}

TEST(InstallTest, InstallsTheProgramItsManualPageAndItsCompletion) {
  TempDir prefix;
  const std::string command = std::string("\"") + CMAKE_COMMAND_PATH + "\" --install \"" +
                              VELMORA_BINARY_DIR + "\" --prefix \"" + prefix.path() +
                              "\" > /dev/null";
  ASSERT_EQ(system(command.c_str()), 0) << command;
  const std::string program = prefix.File("bin/velmora");
  const std::string manual = ReadFile(prefix.File("share/man/man1/velmora.1"));
  const std::string completion = ReadFile(prefix.File("share/bash-completion/completions/velmora"));
  ASSERT_TRUE(FileExists(program));
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(completion.empty());

  const std::string help = RunVelmora({"--help"}).out;
  const std::vector<std::string> options = Options(help);
  ASSERT_GE(options.size(), 28u);
  // The completion's words: those of its line words="..." and of the one after it.
  std::string words;
  const size_t at = completion.find("words=\"");
  ASSERT_NE(at, std::string::npos);
  const size_t lineEnd = completion.find('\n', completion.find('\n', at) + 1);
  std::istringstream in(completion.substr(at + 7, lineEnd - at - 7));
  std::vector<std::string> offered;
  for (std::string w; in >> w;) offered.push_back(w.substr(0, w.find('"')));
  for (const std::string& o : options) {
    EXPECT_NE(manual.find(".TP\n" + InManualPage(o)), std::string::npos) << o;
    EXPECT_NE(std::find(offered.begin(), offered.end(), o), offered.end()) << o;
  }
  // The option table's every row, the sweep's own options too (which the help text shows in
  // its synopsis of sweeps only), with its value form.
  for (const OptionRow& o : OptionTable()) {
    EXPECT_NE(manual.find(".TP\n" + InManualPage(o.name) + " \\fI"), std::string::npos) << o.name;
    EXPECT_NE(std::find(offered.begin(), offered.end(), o.name), offered.end()) << o.name;
  }
  // The sections a manual page of a program has, with the version of the build.
  for (const char* section : {".SH NAME", ".SH SYNOPSIS", ".SH OPTIONS", ".SH FLOW FILE",
                              ".SH OUTPUTS", ".SH EXIT STATUS", ".SH EXAMPLES"})
    EXPECT_NE(manual.find(section), std::string::npos) << section;
  EXPECT_NE(manual.find(std::string("\"velmora ") + VELMORA_VERSION + "\""), std::string::npos);
  EXPECT_NE(manual.find(".TP\n.B 5\n"), std::string::npos);
  EXPECT_EQ(manual.find('@'), std::string::npos) << "a placeholder left in the manual page";
  EXPECT_EQ(completion.find('@'), std::string::npos);

  // The installed program runs.
  const std::string version = program + " --version > " + prefix.File("version.txt");
  ASSERT_EQ(system(version.c_str()), 0);
  EXPECT_EQ(ReadFile(prefix.File("version.txt")), std::string("velmora ") + VELMORA_VERSION + "\n");
}

// The completion offers the options after the program's name and file names or the switch values
// after an option, as bash runs it.
TEST(InstallTest, TheCompletionCompletes) {
  if (system("command -v bash > /dev/null") != 0) GTEST_SKIP() << "no bash";
  TempDir dir;
  const std::string script =
      dir.Write("complete.sh", "source \"" VELMORA_BINARY_DIR
                               "/velmora.bash\"\n"
                               "show() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _velmora; "
                               "echo \"${COMPREPLY[*]}\"; }\n"
                               "show velmora -js\n"
                               "show velmora -mo ''\n"
                               "show velmora -f x.in -cs ''\n"
                               "show velmora --ver\n"
                               "show velmora -swe\n"
                               "show velmora -C 2 -cp ''\n"
                               "show velmora -r 2 -points ''\n");
  const std::string out = dir.File("out.txt");
  ASSERT_EQ(system(("bash " + script + " > " + out).c_str()), 0);
  // The values of -cp and -cs are as many as the policies and sharing models have names.
  EXPECT_EQ(ReadFile(out), "-json\n0 1\n0 1 2\n--version\n-sweep\n0 1 2 3 4 5 6 7\n\n");
}

}  // namespace
