// Reads JSON Lines text back into its objects, for the tests of the results files, and takes
// the provenance apart from results that are compared across invocations.
#ifndef VELMORA_TESTS_REPORT_JSON_LINES_H_
#define VELMORA_TESTS_REPORT_JSON_LINES_H_

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Every object but the provenance object that a results file starts with (its own tests read it
// with ProvenanceLine).
inline std::vector<nlohmann::json> JsonLines(const std::string& _text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(_text);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line);
    if (j.is_object() && j.value("type", "") == "provenance") continue;
    lines.push_back(std::move(j));
  }
  return lines;
}

// The results text without its provenance: the JSON object of that type, the CSV comment line
// ("# ...") and the SVG <metadata> line, each on a line of its own. They name the host, the start
// time and the commit, which differ between invocations that otherwise write the same bytes.
inline std::string WithoutProvenance(const std::string& _text) {
  std::string out;
  size_t at = 0;
  while (at < _text.size()) {
    size_t end = _text.find('\n', at);
    end = end == std::string::npos ? _text.size() : end + 1;
    const std::string line = _text.substr(at, end - at);
    const bool provenance = line.rfind("{\"type\":\"provenance\",", 0) == 0 ||
                            line.rfind("# {\"type\":\"provenance\",", 0) == 0 ||
                            line.rfind("<metadata>{", 0) == 0;
    if (!provenance) out += line;
    at = end;
  }
  return out;
}

// The results text with the provenance's host and start time fixed ("host":"H", "started":"T"),
// the only values that differ between invocations that write the same bytes otherwise: every
// other field of the provenance (version, commit, evaluation, digests) is compared with the rest.
inline std::string WithFixedTimeAndHost(const std::string& _text) {
  std::string out = _text;
  for (auto [key, fixed] :
       {std::pair<const char*, const char*>{"\"host\":\"", "H"}, {"\"started\":\"", "T"}}) {
    const std::string k = key;
    for (size_t at = out.find(k); at != std::string::npos; at = out.find(k, at)) {
      // Only within a provenance object: a line that starts it.
      const size_t line = out.rfind('\n', at);
      const size_t start = line == std::string::npos ? 0 : line + 1;
      const std::string head = out.substr(start, 40);
      at += k.size();
      if (head.find("\"type\":\"provenance\"") == std::string::npos) continue;
      const size_t end = out.find('"', at);
      if (end == std::string::npos) break;
      out.replace(at, end - at, fixed);
    }
  }
  return out;
}

#endif  // VELMORA_TESTS_REPORT_JSON_LINES_H_
