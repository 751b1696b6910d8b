// Which part of the source may include which: the folders follow the data flow (options, flows
// and paths, cache weights, the cost model, the evaluation, the simulation, the report, the
// invocation, the sweep), and a part includes only the parts upstream of it and the ones that
// serve all (the files and terminal of io, the threads, failures and invariants). The list below
// is that rule; every quoted include under src/ is checked against it, so an include against the
// data flow (or a new folder or top-level file that the list does not place) fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A part is a folder of src/ or one of the top-level modules (args.h with args.cpp, ...).
struct Part {
  const char* name;
  const char* mayInclude;  // the other parts it may include, separated by spaces
};

// Upstream first. A part may include itself and the parts named on its row.
const Part kParts[] = {
    {"check", ""},
    {"failure", "check"},
    {"io", "failure check"},
    {"parallel", "failure check"},
    {"args", "io parallel failure check"},
    {"network", "args io parallel failure check"},
    // The cost model is a function of numbers alone: it reads neither the options nor the tables.
    {"CF", "failure check"},
    {"cache", "network args io parallel failure check"},
    {"evaluation", "cache CF network args io parallel failure check"},
    // The runs drawn ahead under -j: their paths, weights and evaluation, held apart.
    {"ahead", "evaluation cache CF network args io parallel failure check"},
    {"simulation", "evaluation cache CF network args io parallel failure check"},
    {"report", "simulation evaluation cache CF network args io parallel failure check"},
    {"run",
     "ahead report simulation evaluation cache CF network args io parallel failure check"},
    {"sweep",
     "run ahead report simulation evaluation cache CF network args io parallel failure check"},
    {"velmora", "sweep run args io parallel failure check"},
    // The optimiser (velmora-optimize): many invocations of run, each with a results writer of
    // its own and a P table held in memory.
    {"optimize",
     "run report simulation evaluation cache CF network args io parallel failure check"},
    // The build's maker of the manual page and the completion reads the option table only.
    {"manual", "args io parallel failure check"},
    {"python", "sweep run args io parallel failure check"},
    // The program of the build that fills the manual page and the completion from the options.
    {"manual", "sweep run args io parallel failure check"},
};

// Single headers that a part may include outside its row, with the reason.
struct Allowed {
  const char* part;
  const char* header;
  const char* why;
};
const Allowed kAllowed[] = {
    // The PER/hop-length policy weighs each hop by the link model's residual losses, and the
    // binomial weights of the sharing models use the model's binomial coefficients.
    {"cache", "CF/CF.h", "binomial coefficients and the link model"},
    {"cache", "CF/link_table.h", "the link model's residual loss of a hop"},
    // run()'s tables are kept by a results writer of the extension's own, added for the
    // invocation: the writer interface and the call that adds it.
    {"python", "report/results_writer.h", "the results writer of run()'s tables"},
    {"python", "report/results.h", "adding that writer to the invocation's writers"},
};

// Headers that the build generates, with the script that makes them: a part may include one
// outside its row.
struct Generated {
  const char* part;
  const char* header;
  const char* by;  // relative to the source folder
};
const Generated kGenerated[] = {
    // The build's version and commit, which the results record as their provenance.
    {"report", "velmora_build_info.h", "cmake/build_info.cmake"},
};

// The part of a path relative to src/ ("report/svg.cpp" -> report, "args.h" -> args).
std::string PartOf(const std::string& _path) {
  const size_t slash = _path.find('/');
  if (slash != std::string::npos) return _path.substr(0, slash);
  const size_t dot = _path.find('.');
  return _path.substr(0, dot);
}

// The places where _includes (file relative to src/ -> the quoted includes it names) run against
// the list, one line each: "FILE: INCLUDE".
std::vector<std::string> Violations(
    const std::map<std::string, std::vector<std::string>>& _includes) {
  std::map<std::string, std::set<std::string>> rows;
  for (const Part& p : kParts) {
    std::set<std::string>& row = rows[p.name];
    std::istringstream names(p.mayInclude);
    for (std::string name; names >> name;) row.insert(name);
    row.insert(p.name);
  }
  std::vector<std::string> found;
  for (const auto& [file, includes] : _includes) {
    const auto row = rows.find(PartOf(file));
    if (row == rows.end()) {
      found.push_back(file + ": in no part of the list");
      continue;
    }
    for (const std::string& include : includes) {
      bool allowed = row->second.count(PartOf(include)) != 0 && rows.count(PartOf(include)) != 0;
      for (const Allowed& a : kAllowed)
        allowed = allowed || (row->first == a.part && include == a.header);
      for (const Generated& g : kGenerated)
        allowed = allowed || (row->first == g.part && include == g.header);
      if (!allowed) found.push_back(file + ": " + include);
    }
  }
  return found;
}

// The quoted includes of every source file under src/.
std::map<std::string, std::vector<std::string>> SourceIncludes() {
  const fs::path src = fs::path(VELMORA_SOURCE_DIR) / "src";
  std::map<std::string, std::vector<std::string>> includes;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(src)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    std::vector<std::string>& list = includes[fs::relative(e.path(), src).generic_string()];
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find_first_not_of(" \t");
      if (at == std::string::npos || line.compare(at, 8, "#include") != 0) continue;
      const size_t open = line.find('"', at);
      if (open == std::string::npos) continue;  // a system header
      list.push_back(line.substr(open + 1, line.find('"', open + 1) - open - 1));
    }
  }
  return includes;
}

TEST(LayeringTest, EveryIncludeUnderSrcFollowsTheList) {
  const auto includes = SourceIncludes();
  // The walk found the program: an empty tree would pass every rule.
  ASSERT_GT(includes.size(), 40u);
  ASSERT_NE(includes.find("run.cpp"), includes.end());
  ASSERT_FALSE(includes.at("run.cpp").empty());
  for (const std::string& v : Violations(includes))
    ADD_FAILURE() << "include against the data flow (tests/layering_test.cpp lists the rule): "
                  << v;
}

TEST(LayeringTest, TheRuleRefusesWhatRunsUpstreamAndPassesWhatFlowsDown) {
  struct Case {
    const char* file;
    const char* include;
    bool allowed;
  } const cases[] = {
      {"report/results.cpp", "evaluation/sensitivity.h", true},  // downstream reads upstream
      {"report/report.cpp", "io/output_file.h", true},
      {"cache/cache.cpp", "CF/link_table.h", true},  // the single headers allowed
      {"cache/cache.cpp", "CF/CF.h", true},
      {"sweep/sweep.cpp", "run.h", true},
      {"CF/CF.cpp", "CF/link_model.h", true},         // within a part
      {"cache/cache.cpp", "CF/fast_model.h", false},  // only those single headers
      {"cache/cache.cpp", "evaluation/link_table.h", false},
      {"CF/link_model.h", "args.h", false},  // the model reads no options
      {"io/progress.cpp", "args.h", false},  // io serves all and reads nothing upstream
      {"parallel.cpp", "args.h", false},
      {"evaluation/evaluation.cpp", "report/report.h", false},
      {"evaluation/evaluation.cpp", "ahead/pipeline.h", false},
      {"report/report.cpp", "ahead/pipeline.h", false},
      {"run.cpp", "ahead/pipeline.h", true},
      {"network/network.cpp", "cache/cache.h", false},
      {"report/results.cpp", "run.h", false},
      {"report/results.cpp", "nowhere/thing.h", false},  // a part that the list does not place
      {"extra/new.cpp", "failure.h", false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> found = Violations({{c.file, {c.include}}});
    EXPECT_EQ(found.empty(), c.allowed) << c.file << " including " << c.include;
  }
}

TEST(LayeringTest, EveryAllowedHeaderExists) {
  // A stale exception would quietly allow a header of the same name made later.
  for (const Allowed& a : kAllowed)
    EXPECT_TRUE(fs::exists(fs::path(VELMORA_SOURCE_DIR) / "src" / a.header))
        << a.header << " (" << a.why << ")";
  for (const Generated& g : kGenerated)
    EXPECT_TRUE(fs::exists(fs::path(VELMORA_SOURCE_DIR) / g.by)) << g.header << " made by " << g.by;
}

}  // namespace
