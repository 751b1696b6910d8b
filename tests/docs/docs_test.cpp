// The documentation as a reader uses it: the shell blocks of the README and of the manual in docs/
// run against the built program and print what the documents show, every link leads to a file,
// every option the parser knows is documented with the program's default, and the guide to the
// source names every file.
//
// The Markdown conventions read here, which keep the documents runnable:
//  - a block fenced ```sh holds shell commands. The blocks of a document run in its order, each
//    with bash -e -o pipefail, in one scratch directory per document laid out like the
//    repository's root: build/velmora is the program under test, examples/ a copy of the
//    repository's, docs/ an empty folder;
//  - `<!-- not run: REASON -->` on the line above a ```sh block leaves it out, for that reason;
//  - `<!-- output -->` on the line above a block says that it shows what the last block that ran
//    wrote to standard output: its lines are the first lines of that output, where `…` or `...`
//    in a line stands for any text and a line of only `…` or `...` for any number of lines;
//  - `<!-- makes FILE -->` on the line above a ```sh block says that the block writes FILE, a
//    file of the repository, as it is there, byte for byte;
//  - every fence names its language, and shell commands are tagged sh (not bash, shell or
//    console), so that no command is left out by the spelling of its tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "args.h"
#include "process.h"
#include "report/json_lines.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;

std::string Trim(const std::string& _s) {
  size_t b = _s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = _s.find_last_not_of(" \t\r");
  return _s.substr(b, e - b + 1);
}

bool StartsWith(const std::string& _s, const std::string& _prefix) {
  return _s.compare(0, _prefix.size(), _prefix) == 0;
}

std::vector<std::string> Lines(const std::string& _text) {
  std::vector<std::string> lines;
  std::istringstream in(_text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A fenced block of a Markdown document.
struct Block {
  int line;            // 1-based line of the opening fence
  std::string lang;    // the fence's info string
  std::string marker;  // the HTML comment on the line above the fence, without <!-- and -->
  std::string text;    // the lines inside the fences, each ended by '\n'
};

std::vector<Block> FencedBlocks(const std::string& _markdown, const std::string& _doc) {
  std::vector<Block> blocks;
  std::vector<std::string> lines = Lines(_markdown);
  bool inside = false;
  Block block;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string t = Trim(lines[i]);
    if (!inside && StartsWith(t, "```")) {
      block = Block{static_cast<int>(i + 1), Trim(t.substr(3)), "", ""};
      std::string above = i > 0 ? Trim(lines[i - 1]) : "";
      if (StartsWith(above, "<!--") && above.size() >= 7 &&
          above.compare(above.size() - 3, 3, "-->") == 0)
        block.marker = Trim(above.substr(4, above.size() - 7));
      inside = true;
    } else if (inside && t == "```") {
      blocks.push_back(block);
      inside = false;
    } else if (inside) {
      block.text += lines[i] + "\n";
    }
  }
  EXPECT_FALSE(inside) << _doc << ":" << block.line << ": the block is never closed";
  return blocks;
}

// A command line that begins with the build command runs without it: the program under test is
// the one that this suite was built with, and a second build per document would take minutes.
std::string WithoutBuildCommand(const std::string& _commands) {
  const std::string build = "cmake -S . -B build && cmake --build build -j";
  std::string out;
  for (const std::string& line : Lines(_commands)) {
    size_t end = build.size();
    if (!StartsWith(line, build) || end == line.size() || !isdigit(line[end])) {
      out += line + "\n";
      continue;
    }
    while (end < line.size() && isdigit(line[end])) ++end;
    std::string rest = line.substr(end);
    if (StartsWith(rest, " && ")) out += rest.substr(4) + "\n";
  }
  return out;
}

// The texts between every _open and the _close after it, such as the targets of "](" ... ")".
std::vector<std::string> Enclosed(const std::string& _text, const std::string& _open,
                                  char _close) {
  std::vector<std::string> found;
  for (size_t at = _text.find(_open); at != std::string::npos; at = _text.find(_open, at + 1)) {
    size_t from = at + _open.size(), to = _text.find(_close, from);
    if (to == std::string::npos) break;
    found.push_back(_text.substr(from, to - from));
  }
  return found;
}

bool IsEllipsis(const std::string& _line) { return _line == "…" || _line == "..."; }

// Whether _actual is _shown with every `…` or `...` of _shown standing for any text.
bool LineMatches(const std::string& _shown, const std::string& _actual) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t unicode = _shown.find("…", start), dots = _shown.find("...", start);
    size_t at = std::min(unicode, dots);
    if (at == std::string::npos) {
      parts.push_back(_shown.substr(start));
      break;
    }
    parts.push_back(_shown.substr(start, at - start));
    start = at + (at == unicode ? strlen("…") : 3);
  }
  if (parts.size() == 1) return _shown == _actual;
  if (!StartsWith(_actual, parts.front())) return false;
  size_t from = parts.front().size();
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    size_t found = _actual.find(parts[i], from);
    if (found == std::string::npos) return false;
    from = found + parts[i].size();
  }
  const std::string& last = parts.back();
  return _actual.size() >= from + last.size() &&
         _actual.compare(_actual.size() - last.size(), last.size(), last) == 0;
}

// Whether the shown lines from _i on match the actual lines from _j on; the actual output may go
// on after the last shown line.
bool LinesMatch(const std::vector<std::string>& _shown, size_t _i,
                const std::vector<std::string>& _actual, size_t _j) {
  if (_i == _shown.size()) return true;
  if (IsEllipsis(_shown[_i])) {
    for (size_t j = _j; j <= _actual.size(); ++j)
      if (LinesMatch(_shown, _i + 1, _actual, j)) return true;
    return false;
  }
  return _j < _actual.size() && LineMatches(_shown[_i], _actual[_j]) &&
         LinesMatch(_shown, _i + 1, _actual, _j + 1);
}

TEST(DocsMatchingTest, EllipsesStandForAnyTextAndAnyLines) {
  struct Case {
    std::vector<std::string> shown, actual;
    bool matches;
  };
  const Case cases[] = {
      {{"a", "b"}, {"a", "b", "c"}, true},  // the output goes on after the block
      {{"a", "b"}, {"a", "c"}, false},
      {{"a", "b", "c"}, {"a", "b"}, false},
      {{"CF = 1 ..."}, {"CF = 1 and more"}, true},
      {{"CF = 1 ..."}, {"CF = 2 and more"}, false},
      {{"[[1,…],…]}"}, {"[[1,2,3],[4]]}"}, true},
      {{"[[1,…],…]}"}, {"[[1,2,3],[4]]"}, false},  // the text after the last ellipsis is its end
      {{"a…b…c…d"}, {"acbd"}, false},  // the parts in order
      {{"ab…bc"}, {"abc"}, false},      // without overlapping
      {{"a", "…", "d"}, {"a", "b", "c", "d"}, true},
      {{"a", "…", "d"}, {"a", "d"}, true},
      {{"a", "…", "d"}, {"a", "b", "c"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LinesMatch(c.shown, 0, c.actual, 0), c.matches)
        << testing::PrintToString(c.shown) << " against " << testing::PrintToString(c.actual);
}

// The README and every document of the manual, relative to the repository's root.
std::vector<std::string> Documents() {
  std::vector<std::string> docs;
  for (const auto& e : fs::directory_iterator(kSource + "/docs"))
    if (e.path().extension() == ".md") docs.push_back("docs/" + e.path().filename().string());
  std::sort(docs.begin(), docs.end());
  docs.insert(docs.begin(), "README.md");
  return docs;
}

class DocumentTest : public testing::TestWithParam<std::string> {};

std::string Tail(const std::string& _text) {
  return _text.size() > 2000 ? "…" + _text.substr(_text.size() - 2000) : _text;
}

TEST_P(DocumentTest, ShellBlocksRunAndPrintWhatIsShown) {
  const std::string doc = GetParam();
  TempDir scratch, scripts;
  fs::create_directory(scratch.File("build"));
  fs::create_symlink(VELMORA_BIN, scratch.File("build/velmora"));
  fs::copy(kSource + "/examples", scratch.File("examples"), fs::copy_options::recursive);
  fs::create_directory(scratch.File("docs"));

  std::string lastOutput;
  bool ran = false;
  int runBlocks = 0;
  for (const Block& b : FencedBlocks(ReadFile(kSource + "/" + doc), doc)) {
    const std::string where = doc + ":" + std::to_string(b.line);
    EXPECT_FALSE(b.lang.empty()) << where << ": the fence names no language (sh, text, ...)";
    for (const char* other : {"bash", "shell", "console", "shell-session"})
      EXPECT_NE(b.lang, other) << where << ": shell commands are tagged sh, so that they run";
    if (b.lang != "sh") {
      EXPECT_FALSE(StartsWith(b.marker, "not run") || StartsWith(b.marker, "makes "))
          << where << ": `" << b.marker << "` belongs above a sh block";
      if (b.marker != "output") continue;
      EXPECT_TRUE(ran) << where << ": no block ran before this output";
      std::vector<std::string> actual = Lines(lastOutput);
      EXPECT_TRUE(LinesMatch(Lines(b.text), 0, actual, 0))
          << where << ": the block shows\n"
          << b.text << "but the commands above print\n"
          << Tail(lastOutput);
      continue;
    }
    EXPECT_NE(b.marker, "output") << where << ": an output is a text block, not sh";
    if (StartsWith(b.marker, "not run")) {
      EXPECT_TRUE(StartsWith(b.marker, "not run:") && !Trim(b.marker.substr(8)).empty())
          << where << ": a block left out says why: <!-- not run: REASON -->";
      continue;
    }
    std::string script = scripts.Write("block" + std::to_string(b.line) + ".sh",
                                       WithoutBuildCommand(b.text));
    // GNU parallel, which the sweep runs, takes two cores here: the suite runs beside others.
    ProcessResult r =
        RunProgram({"/usr/bin/env", "JOBS=2", "bash", "-e", "-o", "pipefail", script},
                   scratch.path());
    ++runBlocks;
    EXPECT_EQ(r.status, 0) << where << ": the block\n"
                           << b.text << "ends with status " << r.status << "\nstandard output:\n"
                           << Tail(r.out) << "\nstandard error:\n"
                           << Tail(r.err);
    lastOutput = r.out;
    ran = true;
    if (StartsWith(b.marker, "makes ")) {
      std::string file = Trim(b.marker.substr(6));
      EXPECT_TRUE(FileExists(scratch.File(file))) << where << ": the block writes no " << file;
      // The picture's provenance names the commit and the start: the rest is compared.
      EXPECT_TRUE(WithoutProvenance(ReadFile(scratch.File(file))) ==
                  WithoutProvenance(ReadFile(kSource + "/" + file)))
          << where << ": the block writes " << file << " otherwise than the repository holds it;"
          << " run the block from the repository's root to bring the file up to date";
    }
  }
  if (doc == "README.md") {
    EXPECT_GT(runBlocks, 0) << "the README's commands are run";
  }
}

TEST_P(DocumentTest, LinksLeadToFiles) {
  const std::string doc = GetParam();
  const std::string text = ReadFile(kSource + "/" + doc);
  const fs::path dir = fs::path(kSource + "/" + doc).parent_path();
  int links = 0;
  for (std::string target : Enclosed(text, "](", ')')) {
    if (StartsWith(target, "http://") || StartsWith(target, "https://") ||
        StartsWith(target, "#"))
      continue;
    target = target.substr(0, target.find('#'));
    ++links;
    EXPECT_TRUE(fs::exists(dir / target)) << doc << " links to " << target << ", which is not there";
  }
  EXPECT_GT(links, 0) << doc << " links to no other document";
}

INSTANTIATE_TEST_SUITE_P(Docs, DocumentTest, testing::ValuesIn(Documents()),
                         [](const testing::TestParamInfo<std::string>& _info) {
                           std::string name = _info.param;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The options written in backticks at the start of a table row of a Markdown document, such as
// "| `-a <double>`, `-b <double>` | ...".
std::set<std::string> OptionsOfTable(const std::string& _text) {
  std::set<std::string> options;
  for (const std::string& line : Lines(_text)) {
    if (!StartsWith(line, "|")) continue;
    for (const std::string& code : Enclosed(line.substr(1, line.find('|', 1) - 1), "`-", '`'))
      options.insert("-" + code.substr(0, code.find(' ')));
  }
  return options;
}

// The options named in the key list of the JSON options object: "keyed by its name without the
// dash: `f W M ...`".
std::set<std::string> OptionsOfJsonKeys(const std::string& _text) {
  std::set<std::string> options;
  const std::string lead = "without the dash: `";
  size_t at = _text.find(lead);
  if (at == std::string::npos) return options;
  at += lead.size();
  std::istringstream keys(_text.substr(at, _text.find('`', at) - at));
  std::string key;
  while (keys >> key) options.insert("-" + key);
  return options;
}

// Every document that lists the options, and how the options it lists are read from it.
struct OptionDocument {
  const char* name;
  std::string (*text)();
  std::set<std::string> (*listed)(const std::string& _text);
};

const OptionDocument kOptionDocuments[] = {
    {"docs/options.md", [] { return ReadFile(kSource + "/docs/options.md"); }, OptionsOfTable},
    {"the JSON options object in docs/outputs.md",
     [] { return ReadFile(kSource + "/docs/outputs.md"); }, OptionsOfJsonKeys},
};

TEST(DocsTest, EveryOptionOfTheParserIsDocumentedAndNoOther) {
  const std::vector<std::string> known = OptionNames();
  ASSERT_FALSE(known.empty());
  for (const OptionDocument& d : kOptionDocuments) {
    std::set<std::string> listed = d.listed(d.text());
    for (const std::string& option : known)
      EXPECT_TRUE(listed.count(option)) << d.name << " does not list " << option;
    for (const std::string& option : listed)
      EXPECT_TRUE(std::count(known.begin(), known.end(), option))
          << d.name << " lists " << option << ", which the parser does not know";
  }
}

std::vector<std::string> Cells(const std::string& _row) {
  std::vector<std::string> cells;
  std::istringstream in(_row.substr(1));
  std::string cell;
  while (std::getline(in, cell, '|')) cells.push_back(Trim(cell));
  return cells;
}

// The defaults of the option table: each option of a row's first cell with the row's Default
// column, its backticks taken off.
std::map<std::string, std::string> DefaultsOfTable(const std::string& _text) {
  std::map<std::string, std::string> defaults;
  for (const std::string& line : Lines(_text)) {
    if (!StartsWith(line, "| `-")) continue;
    std::vector<std::string> cells = Cells(line);
    if (cells.size() < 3) continue;
    std::string shown = cells[2];
    if (shown.size() >= 2 && shown.front() == '`' && shown.back() == '`')
      shown = shown.substr(1, shown.size() - 2);
    for (const std::string& code : Enclosed(cells[0], "`-", '`'))
      defaults["-" + code.substr(0, code.find(' '))] = shown;
  }
  return defaults;
}

// The defaults of the help text: each entry "  -opt VALUE" and its indented lines, which end with
// the default in brackets. The manual page is made from this text.
std::map<std::string, std::string> DefaultsOfHelp(const std::string& _text) {
  std::map<std::string, std::string> defaults;
  std::string option, entry;
  auto close = [&] {
    size_t open = entry.rfind('[');
    if (!option.empty() && open != std::string::npos && entry.back() == ']')
      defaults[option] = entry.substr(open + 1, entry.size() - open - 2);
    option.clear();
    entry.clear();
  };
  for (const std::string& line : Lines(_text)) {
    if (StartsWith(line, "  -") && !StartsWith(line, "  --")) {
      close();
      option = line.substr(2, line.find(' ', 2) - 2);
    } else if (StartsWith(line, "      ")) {
      entry += (entry.empty() ? "" : " ") + Trim(line);
    } else {
      close();
    }
  }
  close();
  return defaults;
}

// _text as the number it writes, or _otherwise when it is not one.
std::string NumberOr(const std::string& _text, const std::string& _otherwise) {
  char* end = nullptr;
  double value = strtod(_text.c_str(), &end);
  if (_text.empty() || *end != '\0') return _otherwise + " (" + _text + ")";
  return testing::PrintToString(value);
}

// Every document that gives the options' defaults, and how they are read from it.
struct DefaultsDocument {
  const char* name;
  std::string (*text)();
  std::map<std::string, std::string> (*defaults)(const std::string& _text);
};

const DefaultsDocument kDefaultsDocuments[] = {
    {"docs/options.md", [] { return ReadFile(kSource + "/docs/options.md"); }, DefaultsOfTable},
    {"velmora --help (and the manual page made from it)", [] { return RunVelmora({"--help"}).out; },
     DefaultsOfHelp},
};

// Each document's default of every option against the value that a run records in its JSON
// object when no option but -json is given.
TEST(DocsTest, TheDocumentedDefaultsAreTheProgramsDefaults) {
  TempDir dir;
  dir.Write("flows.in", "1\n0 2 1 1\n10000 0.5 0 0.5 0 0 0.5\n");
  ProcessResult r = RunVelmora({"-json", "-"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const nlohmann::json options = JsonLines(r.out).at(0).at("options");
  for (const DefaultsDocument& d : kDefaultsDocuments) {
    SCOPED_TRACE(d.name);
    const std::map<std::string, std::string> defaults = d.defaults(d.text());
    for (const std::string& option : OptionNames()) {
      const std::string key = option.substr(1);
      if (key == "json") continue;  // in force here: "-"
      // -ci, -csvprov and -P are in the record only when they are given: their defaults are the
      // table's, which the options start from.
      const bool onlyGiven = key == "ci" || key == "csvprov" || key == "P";
      ASSERT_EQ(options.contains(key), !onlyGiven) << "the run records option " << key << ": "
                                                   << options.contains(key);
      auto shown = defaults.find(option);
      if (shown == defaults.end()) {
        ADD_FAILURE() << "no default for " << option;
        continue;
      }
      const nlohmann::json value =
          !onlyGiven ? options[key]
          : FindOption(option.c_str())->value == OV_TEXT
              ? nlohmann::json(FindOption(option.c_str())->byDefault)
              : nlohmann::json(DoubleValue(FindOption(option.c_str())->byDefault));
      if (value.is_string())
        EXPECT_EQ(value.get<std::string>(), shown->second == "none" ? "" : shown->second)
            << option;
      else
        EXPECT_EQ(NumberOr(shown->second, "not a number"),
                  testing::PrintToString(value.get<double>()))
            << option;
    }
  }
}

TEST(DocsTest, TheGuideToTheSourceNamesEveryFileUnderSrc) {
  const std::string guide = ReadFile(kSource + "/docs/source.md");
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kSource + "/src")) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string name = e.path().filename().string();
    bool named = guide.find("`" + name + "`") != std::string::npos ||
                 guide.find("/" + name + "`") != std::string::npos;
    EXPECT_TRUE(named) << "docs/source.md does not name "
                       << fs::relative(e.path(), kSource).string();
  }
  EXPECT_GT(files, 0);
  // And every path it names is there.
  for (const std::string& path : Enclosed(guide, "`src/", '`'))
    EXPECT_TRUE(fs::exists(kSource + "/src/" + path))
        << "docs/source.md names src/" << path << ", which is not there";
}

}  // namespace
