// cmake --install of the build into a fresh prefix: the program, its manual page and its bash
// completion, the last two made from the program's option table, and the Python package; every
// file under the prefix and DESTDIR given, also for an ordinary user.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "args.h"
#include "process.h"

namespace {

// The package's folder under an install prefix, as the build was configured ("" when the build
// has no Python module).
const std::string kPythonDir = VELMORA_PYTHON_INSTALL_DIR;

// Every regular file under _dir, as paths relative to it, sorted.
std::vector<std::string> FilesUnder(const std::string& _dir) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(_dir))
    if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), _dir).string());
  std::sort(files.begin(), files.end());
  return files;
}

// The files that cmake --install says it installed (its "-- Installing: " and "-- Up-to-date: "
// lines).
std::vector<std::string> InstalledPaths(const std::string& _log) {
  std::vector<std::string> paths;
  std::istringstream in(_log);
  for (std::string line; std::getline(in, line);)
    for (const char* lead : {"-- Installing: ", "-- Up-to-date: "})
      if (line.compare(0, strlen(lead), lead) == 0) paths.push_back(line.substr(strlen(lead)));
  return paths;
}

bool Under(const std::string& _path, const std::string& _dir) {
  return _path.compare(0, _dir.size() + 1, _dir + "/") == 0;
}

// Runs _command with /bin/sh, as the unprivileged user nobody where the suite runs as root (as
// the calling user otherwise); its exit status, or -1 when it could not become nobody.
int RunUnprivileged(const std::string& _command) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(126);
    execl("/bin/sh", "sh", "-c", _command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 126 ? -1 : WEXITSTATUS(status);
}

std::string Quoted(const std::string& _s) { return "'" + _s + "'"; }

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
  // Into a prefix under DESTDIR, as a package build does: everything lands under DESTDIR.
  TempDir dest;
  const std::string log = dest.File("install.log");
  const std::string command = "DESTDIR=" + Quoted(dest.File("root")) + " " +
                              Quoted(CMAKE_COMMAND_PATH) + " --install " +
                              Quoted(VELMORA_BINARY_DIR) + " --prefix /opt/velmora > " + log;
  ASSERT_EQ(system(command.c_str()), 0) << command << "\n" << ReadFile(log);
  for (const std::string& p : InstalledPaths(ReadFile(log)))
    EXPECT_TRUE(Under(p, dest.File("root/opt/velmora"))) << p;
  const std::string root = dest.File("root/opt/velmora");
  std::vector<std::string> expected = {"bin/velmora", "bin/velmora-optimize", "share/bash-completion/completions/velmora",
                                       "share/man/man1/velmora.1"};
  if (!kPythonDir.empty()) {
    // The program goes beside the extension too, with its optimiser: the package's sweeps run
    // it from there.
    for (const char* f :
         {"__init__.py", "__init__.pyi", "gsa.py", "optimize.py", "py.typed", "velmora",
          "velmora-optimize"})
      expected.push_back(kPythonDir + "/velmora/" + f);
    const std::string core = VELMORA_PYTHON_CORE;
    expected.push_back(kPythonDir + "/velmora/" + core.substr(core.rfind('/') + 1));
  }
  std::sort(expected.begin(), expected.end());
  for (std::string& e : expected) e = "opt/velmora/" + e;
  EXPECT_EQ(FilesUnder(dest.File("root")), expected);

  TempDir scratch;
  const std::string program = root + "/bin/velmora";
  const std::string manual = ReadFile(root + "/share/man/man1/velmora.1");
  const std::string completion = ReadFile(root + "/share/bash-completion/completions/velmora");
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
  const std::string version = program + " --version > " + scratch.File("version.txt");
  ASSERT_EQ(system(version.c_str()), 0);
  EXPECT_EQ(ReadFile(scratch.File("version.txt")),
            std::string("velmora ") + VELMORA_VERSION + "\n");
}

// The README's install for an ordinary user, --prefix ~/.local, as that user (nobody where the
// suite runs as root, who can write nowhere but the folder given to it): every component installs
// with status 0, nothing is written outside the home folder, and afterwards the program runs and
// the Python package imports from another folder without PYTHONPATH, from the user's own
// site-packages.
TEST(InstallTest, AnOrdinaryUserInstallsIntoTheHomeFolder) {
  TempDir home;
  chmod(home.path().c_str(), 0777);
  if (RunUnprivileged("true") != 0) GTEST_SKIP() << "no unprivileged user can run commands here";
  // cmake --install writes its list of installed files into the build folder, which belongs to
  // the user who built it; one list per component, made writable for nobody beforehand.
  std::vector<std::string> components = {"Unspecified"};
  if (!kPythonDir.empty()) components.push_back("python");
  for (const std::string& c : components) {
    const std::string manifest =
        std::string(VELMORA_BINARY_DIR) + "/install_manifest_" + c + ".txt";
    if (getuid() == 0) {
      if (!FileExists(manifest)) std::ofstream(manifest).close();
      chmod(manifest.c_str(), 0666);
    }
  }
  const std::string env = "env -i PATH=/usr/bin:/bin HOME=" + Quoted(home.path()) + " ";
  for (const std::string& c : components) {
    SCOPED_TRACE(c);
    const std::string log = home.File("install-" + c + ".log");
    const std::string command = "cd " + Quoted(home.path()) + " && " + env +
                                Quoted(CMAKE_COMMAND_PATH) + " --install " +
                                Quoted(VELMORA_BINARY_DIR) + " --component " + c + " --prefix " +
                                Quoted(home.File(".local")) + " > " + log + " 2>&1";
    ASSERT_EQ(RunUnprivileged(command), 0) << ReadFile(log);
    const std::vector<std::string> paths = InstalledPaths(ReadFile(log));
    EXPECT_FALSE(paths.empty());
    for (const std::string& p : paths) EXPECT_TRUE(Under(p, home.File(".local"))) << p;
  }
  const std::string version = home.File("version.txt");
  ASSERT_EQ(RunUnprivileged(env + Quoted(home.File(".local/bin/velmora")) + " --version > " +
                            Quoted(version)),
            0);
  EXPECT_EQ(ReadFile(version), std::string("velmora ") + VELMORA_VERSION + "\n");
  if (kPythonDir.empty()) return;
  // From another folder, with neither PYTHONPATH nor the build tree in sight.
  const std::string elsewhere = home.File("elsewhere");
  mkdir(elsewhere.c_str(), 0777);
  chmod(elsewhere.c_str(), 0777);
  const std::string flows =
      home.Write("flows.in", ReadFile(std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in"));
  const std::string out = home.File("python.txt");
  const std::string probe = "import velmora; r = velmora.run('" + flows +
                            "', C=4, cs=1); "
                            "s = velmora.sweep([{'C': 4}], '" +
                            flows +
                            "', cs=1); "
                            "print(velmora.__file__); print('%.6f' % r.runs.CF[0]); "
                            "print('%.6f' % s.CF.mean())";
  ASSERT_EQ(RunUnprivileged("cd " + Quoted(elsewhere) + " && " + env + VELMORA_PYTHON_PRELOAD +
                            " " + Quoted(VELMORA_PYTHON_EXECUTABLE) + " -B -c \"" + probe +
                            "\" > " + Quoted(out) + " 2>&1"),
            0)
      << ReadFile(out);
  EXPECT_EQ(ReadFile(out), home.File(".local/" + kPythonDir + "/velmora/__init__.py") +
                               "\n93.064430\n93.064430\n");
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
