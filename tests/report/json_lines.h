// Reads JSON Lines text back into its objects, for the tests of the results files.
#ifndef VELMORA_TESTS_REPORT_JSON_LINES_H_
#define VELMORA_TESTS_REPORT_JSON_LINES_H_

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<nlohmann::json> JsonLines(const std::string& _text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(_text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

#endif  // VELMORA_TESTS_REPORT_JSON_LINES_H_
