// What produced a results file: the provenance in the JSON Lines, the CSV (-csvprov 1) and the
// SVG picture, the flow file's SHA-256 against sha256sum's, the evaluation, the build's version
// and commit; and the generator of the build's header on a scratch git checkout, a modified
// tree and a folder that is no checkout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"
#include "report/json_lines.h"

namespace {

using Json = nlohmann::json;

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";

// The SHA-256 of file _path as sha256sum prints it.
std::string Sha256sum(const std::string& _path) {
  const ProcessResult r = RunProgram({"/usr/bin/env", "sha256sum", _path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find(' '));
}

// The provenance object of a -json file's first line.
Json ProvenanceOf(const std::string& _jsonLines) {
  const Json first = Json::parse(_jsonLines.substr(0, _jsonLines.find('\n')));
  EXPECT_EQ(first.value("type", ""), "provenance");
  return first;
}

TEST(ProvenanceTest, EveryResultsFileNamesTheBuildTheEvaluationAndTheFlowFilesDigest) {
  TempDir dir;
  const std::string flows = ReadFile(kExample);
  // The same file with one byte changed: a digit of an error rate.
  std::string changed = flows;
  changed[changed.rfind("0.")] = '1';
  ASSERT_NE(changed, flows);
  struct Case {
    const char* name;
    const std::string& text;
    std::vector<std::string> options;
    const char* evaluation;
  };
  const Case cases[] = {
      {"a.in", flows, {}, "fast"},
      {"b.in", changed, {}, "fast"},
      {"c.in", flows, {"-ref", "1", "-i", "30"}, "literal"},
  };
  std::vector<std::string> digests;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write(c.name, c.text);
    std::vector<std::string> args = {"-f",   c.name,  "-C",       "4",    "-cs",
                                     "1",    "-json", "r.jsonl",  "-csv", "r.csv",
                                     "-svg", "r.svg", "-csvprov", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult r = RunVelmora(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string json = ReadFile(dir.File("r.jsonl"));
    const std::string line = json.substr(0, json.find('\n'));
    const Json p = ProvenanceOf(json);
    EXPECT_EQ(p["program"], "velmora");
    EXPECT_EQ(p["version"], VELMORA_VERSION);
    EXPECT_EQ(p["evaluation"], c.evaluation);
    ASSERT_EQ(p["flow_files"].size(), 1u);
    EXPECT_EQ(p["flow_files"][0]["name"], c.name);
    EXPECT_EQ(p["flow_files"][0]["sha256"], Sha256sum(dir.File(c.name)));
    digests.push_back(p["flow_files"][0]["sha256"]);
    // A commit is there with its modified mark, or neither.
    EXPECT_EQ(p.contains("commit"), p.contains("modified"));
    if (p.contains("commit")) {
      EXPECT_EQ(p["commit"].get<std::string>().size(), 40u) << p["commit"];
    }
    EXPECT_FALSE(p["host"].get<std::string>().empty());
    const std::string started = p["started"];
    ASSERT_EQ(started.size(), 20u) << started;
    EXPECT_EQ(started[10], 'T');
    EXPECT_EQ(started.back(), 'Z');
    EXPECT_FALSE(p.contains("points_file"));
    // The CSV's comment line and the picture's metadata hold the same object.
    const std::string csv = ReadFile(dir.File("r.csv"));
    EXPECT_EQ(csv.substr(0, csv.find('\n') + 1), "# " + line + "\n");
    EXPECT_EQ(csv.substr(csv.find('\n') + 1, 4), "run,");
    const std::string svg = ReadFile(dir.File("r.svg"));
    EXPECT_NE(svg.find("</desc>\n<metadata>" + line + "</metadata>\n"), std::string::npos);
  }
  EXPECT_NE(digests[0], digests[1]) << "one byte changed changes the digest";
  EXPECT_EQ(digests[0], digests[2]);

  // Without -csvprov the CSV is the table alone, and the options record does not show it.
  const ProcessResult plain = RunVelmora({"-f", "a.in", "-csv", "-", "-r", "2"}, dir.path());
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out.rfind("run,flow,", 0), 0u) << plain.out.substr(0, 80);
  // A flow file read from a pipe is digested as it was read.
  const ProcessResult piped = RunProgram(
      {"/bin/sh", "-c", std::string("cat a.in | '") + VELMORA_BIN + "' -f /dev/stdin -json -"},
      dir.path());
  ASSERT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(ProvenanceOf(piped.out)["flow_files"][0]["sha256"], digests[0]);
}

// Runs the generator of the build's header on the folder _source; the header's text.
std::string BuildInfo(const TempDir& _dir, const std::string& _source) {
  const std::string header = _dir.File("build_info.h");
  const ProcessResult r = RunProgram({CMAKE_COMMAND_PATH, "-DSOURCE_DIR=" + _source,
                                      "-DOUTPUT=" + header, "-DVERSION=9.8.7", "-P",
                                      std::string(VELMORA_SOURCE_DIR) + "/cmake/build_info.cmake"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return ReadFile(header);
}

// The generated header names the commit of a checkout and marks a tree whose tracked files
// differ from it; a folder that is no checkout of its own (a tarball's, or one inside another
// repository) has no commit.
TEST(ProvenanceTest, TheBuildsHeaderNamesTheCommitAndMarksAModifiedTree) {
  if (RunProgram({"/usr/bin/env", "git", "--version"}).status != 0)
    GTEST_SKIP() << "git is not installed";
  TempDir dir;
  const std::string repo = dir.File("repo");
  auto git = [&](const std::vector<std::string>& _args) {
    std::vector<std::string> argv = {"/usr/bin/env", "git",         "-C", repo,
                                     "-c",           "user.name=t", "-c", "user.email=t@t"};
    argv.insert(argv.end(), _args.begin(), _args.end());
    const ProcessResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  ASSERT_EQ(RunProgram({"/usr/bin/env", "git", "init", "-q", repo}).status, 0);
  dir.Write("repo/a.txt", "one\n");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "first"});
  std::string head = git({"rev-parse", "HEAD"});
  head.pop_back();
  const std::string clean = BuildInfo(dir, repo);
  EXPECT_NE(clean.find("#define VELMORA_BUILD_VERSION \"9.8.7\"\n"), std::string::npos) << clean;
  EXPECT_NE(clean.find("#define VELMORA_COMMIT \"" + head + "\"\n"), std::string::npos) << clean;
  EXPECT_NE(clean.find("#define VELMORA_TREE_MODIFIED 0\n"), std::string::npos) << clean;
  // A file that git does not track changes nothing; a tracked file changed marks the tree.
  dir.Write("repo/untracked.txt", "x\n");
  EXPECT_EQ(BuildInfo(dir, repo), clean);
  dir.Write("repo/a.txt", "two\n");
  const std::string modified = BuildInfo(dir, repo);
  EXPECT_NE(modified.find("#define VELMORA_COMMIT \"" + head + "\"\n"), std::string::npos);
  EXPECT_NE(modified.find("#define VELMORA_TREE_MODIFIED 1\n"), std::string::npos) << modified;
  // No checkout of its own: a folder inside the repository, and one outside any.
  dir.Write("repo/sub/b.txt", "b\n");
  dir.Write("plain/b.txt", "b\n");
  for (const char* folder : {"repo/sub", "plain"}) {
    const std::string none = BuildInfo(dir, dir.File(folder));
    EXPECT_NE(none.find("#define VELMORA_COMMIT \"\"\n"), std::string::npos) << folder << none;
    EXPECT_NE(none.find("#define VELMORA_TREE_MODIFIED 0\n"), std::string::npos) << folder;
  }
}

}  // namespace
