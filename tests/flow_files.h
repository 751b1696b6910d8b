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

#endif  // VELMORA_TESTS_FLOW_FILES_H_
