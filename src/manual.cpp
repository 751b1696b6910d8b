// Fills the templates of the manual page (velmora.1.in) and of the bash completion
// (velmora.bash.in) from the option table of src/args.h and the exit statuses of the help text,
// so that both list every option of the program, the sweep's own included, with its value form:
//   velmora_manual <docs folder> <output folder> <version>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "args.h"

namespace {

std::string ReadFile(const std::string& _path) {
  std::ifstream in(_path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "velmora_manual: cannot read %s\n", _path.c_str());
    exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& _path, const std::string& _text) {
  std::ofstream out(_path, std::ios::binary);
  out << _text;
  if (!out.flush()) {
    fprintf(stderr, "velmora_manual: cannot write %s\n", _path.c_str());
    exit(1);
  }
}

// _text in place of every @_name@ of _template; a placeholder that is not there is a fault of
// the template.
void Fill(std::string* _template, const std::string& _name, const std::string& _text) {
  const std::string placeholder = "@" + _name + "@";
  size_t at = _template->find(placeholder);
  if (at == std::string::npos) {
    fprintf(stderr, "velmora_manual: no %s in a template\n", placeholder.c_str());
    exit(1);
  }
  for (; at != std::string::npos; at = _template->find(placeholder, at + _text.size()))
    _template->replace(at, placeholder.size(), _text);
}

// Text as troff shows it: backslashes and minus signs escaped.
std::string Troff(const std::string& _text) {
  std::string s;
  for (char c : _text) {
    if (c == '\\')
      s += "\\e";
    else if (c == '-')
      s += "\\-";
    else
      s += c;
  }
  return s;
}

std::string Joined(const std::vector<std::string>& _words, const char* _between) {
  return Listed(_words, _between, _between);
}

// One option of the manual page: its name and value form, then its meaning and default in the
// lines of the help text.
std::string ManualEntry(const OptionRow& _o) {
  std::string s = ".TP\n\\fB" + Troff(_o.name) + "\\fR \\fI" + Troff(_o.form) + "\\fR\n";
  std::string meaning = _o.meaning;
  if (_o.sweep != SWEEP_ONLY) meaning += " [" + ShownDefault(_o) + "]";
  for (const std::string& line : WrappedLines(meaning)) s += Troff(line) + "\n";
  return s;
}

// The exit statuses as manual page entries: the status, then its meaning.
std::string StatusEntries() {
  std::string s;
  for (const ExitStatus& e : ExitStatuses()) {
    s += ".TP\n.B " + e.status + "\n";
    for (const std::string& line : e.lines) s += Troff(line) + "\n";
  }
  return s;
}

std::string Stripped(const std::string& _s) {
  const size_t b = _s.find_first_not_of("\n"), e = _s.find_last_not_of("\n");
  return b == std::string::npos ? "" : _s.substr(b, e - b + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: velmora_manual <docs folder> <output folder> <version>\n");
    return 2;
  }
  const std::string source = argv[1], binary = argv[2], version = argv[3];

  std::string options, sweepOptions;
  std::vector<std::string> words, plainFiles, streams, switches;
  std::string choiceCases;
  for (const OptionRow& o : OptionTable()) {
    (o.sweep == SWEEP_ONLY ? sweepOptions : options) += ManualEntry(o);
    words.push_back(o.name);
    if (o.value == OV_TEXT && o.form == std::string("FILE"))
      (o.output.dashIsStdout ? streams : plainFiles).push_back(o.name);
    if (o.value == OV_SWITCH) switches.push_back(o.name);
    if (o.choiceCount > 0) {
      std::vector<std::string> values;
      for (int k = 0; k < o.choiceCount; k++) values.push_back(std::to_string(k));
      choiceCases += std::string("      ") + o.name + ")\n        COMPREPLY=($(compgen -W \"" +
                     Joined(values, " ") + "\" -- \"$cur\"))\n        ;;\n";
    }
  }
  options +=
      ".TP\n\\fB\\-\\-help\\fR, \\fB\\-h\\fR\nThis text; only as the sole argument.\n"
      ".TP\n\\fB\\-\\-version\\fR\nThe program's name and version; only as the sole argument.\n";

  std::string manual = ReadFile(source + "/velmora.1.in");
  Fill(&manual, "VERSION", version);
  Fill(&manual, "OPTIONS", Stripped(options));
  Fill(&manual, "SWEEP_OPTIONS", Stripped(sweepOptions));
  Fill(&manual, "STATUS", Stripped(StatusEntries()));
  WriteFile(binary + "/velmora.1", manual);

  std::string completion = ReadFile(source + "/velmora.bash.in");
  Fill(&completion, "OPTIONS", Joined(words, " "));
  Fill(&completion, "PLAIN_FILE_OPTIONS", Joined(plainFiles, " | "));
  Fill(&completion, "FILE_OPTIONS", Joined(streams, " | "));
  Fill(&completion, "SWITCH_OPTIONS", Joined(switches, " | "));
  Fill(&completion, "CHOICE_OPTIONS", Stripped(choiceCases));
  WriteFile(binary + "/velmora.bash", completion);
  return 0;
}
