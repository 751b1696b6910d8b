// Flow files that several tests share.
#ifndef VELMORA_TESTS_FLOW_FILES_H_
#define VELMORA_TESTS_FLOW_FILES_H_

#include <string>

// Twenty flows circle the four neighbours of node (1, 1); each leg passes (1, 1) or a corner with
// equal chance, so whether (1, 1) would take a 101st entry, and in which flow, depends on the
// draws: under seed 4 runs 0 to 4 pass and run 5 fails.
inline std::string CirclingFlows() {
  std::string text = "20\n";
  const char* cycle[] = {"10002", "20001", "10000", "1"};
  for (int f = 0; f < 20; f++) {
    text += "1 4 2 10\n";
    for (int k = 0; k < 10; k++)
      text += std::string(" ") + cycle[k % 4] + " 0.1 0.1 0.1 0.1 0.1 0.5\n";
  }
  return text;
}

// Two flows that meet at (1, 0) and (2, 0); the first visits (1, 0) twice, at positions 1 and
// 3, so that its position 3 reads the entry of position 1.
const char* const kRevisit =
    "2\n"
    "0 8 4 4\n"
    " 20000 0.1 0.1 0.1 0.1 0.05 0.5\n"
    " 10000 0.2 0.1 0.1 0.1 0.05 0.5\n"
    " 10001 0.1 0.1 0.1 0.1 0.05 0.5\n"
    " 10002 0.1 0.1 0.1 0.1 0.05 0.5\n"
    "10001 6 3 2\n"
    " 10000 0.15 0.1 0.1 0.1 0.05 0.7\n"
    " 30000 0.15 0.1 0.1 0.1 0.05 0.7\n";

#endif  // VELMORA_TESTS_FLOW_FILES_H_
