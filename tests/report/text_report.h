// Reads the text report back into its fields, as printed, so that the results files can be
// checked against the numbers a reader sees: both are formatted the same way and compared as
// text.
#ifndef VELMORA_TESTS_REPORT_TEXT_REPORT_H_
#define VELMORA_TESTS_REPORT_TEXT_REPORT_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

struct TextFlow {
  std::string CF, PEP, PACK;
  // The nine fields of each per-hop tuple: x, y (hex), per_data, PE_data, per_nack, PE_nack,
  // rawWeight, weight, P.
  std::vector<std::vector<std::string>> tuples;
};

struct TextRun {
  int run = -1;
  std::string CF, stddev, max, min;  // the four statistics lines, value text only
  std::vector<TextFlow> flows;
};

// Splits a tuple body "a, b, c->d, ..." into its nine fields.
inline std::vector<std::string> TupleFields(const std::string& _body) {
  std::vector<std::string> f;
  std::string cur;
  for (size_t k = 0; k < _body.size(); k++) {
    if (_body.compare(k, 2, ", ") == 0) {
      f.push_back(cur);
      cur.clear();
      k++;
    } else if (_body.compare(k, 2, "->") == 0) {
      f.push_back(cur);
      cur.clear();
      k++;
    } else {
      cur += _body[k];
    }
  }
  f.push_back(cur);
  return f;
}

// The blocks of a run report or an extremes report: "Run n", four statistics lines, the flow
// lines, a blank line.
inline std::vector<TextRun> ParseTextReport(const std::string& _text) {
  std::vector<TextRun> runs;
  std::istringstream in(_text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Run ", 0) == 0) {
      runs.emplace_back();
      runs.back().run = std::stoi(line.substr(4));
      std::string* stats[] = {&runs.back().CF, &runs.back().stddev, &runs.back().max,
                              &runs.back().min};
      for (std::string* s : stats) {
        std::getline(in, line);
        *s = line.substr(line.find(" = ") + 3);
      }
    } else if (line.rfind("[Flow ", 0) == 0 && !runs.empty()) {
      TextFlow f;
      size_t cf = line.find("=") + 1;
      size_t pep = line.find(" PEP");
      f.CF = line.substr(cf, pep - cf);
      size_t pepv = line.find('=', pep) + 1;
      // One blank before PACK in the run report, two in the extremes report.
      size_t pepEnd = line.find(' ', pepv);
      f.PEP = line.substr(pepv, pepEnd - pepv);
      size_t pack = line.find("PACK", pepEnd);
      size_t packv = line.find('=', pack) + 1;
      size_t firstTuple = line.find(" (", packv);
      f.PACK = line.substr(
          packv, firstTuple == std::string::npos ? std::string::npos : firstTuple - packv);
      size_t open = firstTuple;
      while (open != std::string::npos) {
        size_t close = line.find(')', open);
        f.tuples.push_back(TupleFields(line.substr(open + 2, close - open - 2)));
        open = line.find(" (", close);
      }
      runs.back().flows.push_back(f);
    }
  }
  return runs;
}

inline std::string Fmt(const char* _format, double _v) {
  char buf[64];
  snprintf(buf, sizeof(buf), _format, _v);
  return buf;
}

inline std::string Hex(int _v) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%x", _v);
  return buf;
}

// The full path of the bundled example flow file.
inline std::string ExampleFlows() { return std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in"; }

#endif  // VELMORA_TESTS_REPORT_TEXT_REPORT_H_
