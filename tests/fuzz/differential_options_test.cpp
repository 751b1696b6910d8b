// The options that the leading bytes of a differential fuzzing case choose.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "differential.h"

namespace {

// Every option that matters to the model is named, each within the range the literal model
// stays quick on; the window and memory only when their bits ask for them.
TEST(DifferentialOptionsTest, BytesChooseOptionsWithinTheirRanges) {
  struct Case {
    uint8_t bytes[kDifferentialOptionBytes];
    std::vector<std::string> expected;  // option, value pairs that must be among the options
    std::vector<std::string> absent;    // options that must not be given
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0},
       {"-i",   "1", "-cp", "0",  "-cs",  "0", "-C",        "0", "-rtx",  "0",
        "-fai", "0", "-th", "-1", "-ear", "0", "-nackcost", "0", "-ntos", "0",
        "-cc",  "0", "-a",  "0",  "-b",   "0", "-rs",       "0"},
       {"-W", "-M"}},
      {{19, 0xff, 8 + 9 * 7, 9 + 10 * 7, 0xff, 0xff, 0xff, 0xff},
       {"-i", "20",  "-cp", "7",    "-cs", "1",         "-C", "8",     "-rtx", "64",   "-fai",
        "9",  "-th", "99",  "-ear", "1",   "-nackcost", "1",  "-ntos", "1",    "-cc",  "1",
        "-W", "22",  "-M",  "7",    "-a",  "3.75",      "-b", "3.75",  "-rs",  "32767"},
       {}},
      {{20, 2 << 3, 9 * 6, 10 * 3, 0x10, 0x21, 1, 0x02},
       {"-i", "1", "-cs", "2", "-rtx", "7", "-th", "0", "-W", "1", "-a", "0.25", "-b", "0.5", "-rs",
        "513"},
       {"-M"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> o = DifferentialOptions(c.bytes);
    ASSERT_EQ(o.size() % 2, 0u);
    auto value = [&](const std::string& _name) -> std::string {
      for (size_t k = 0; k + 1 < o.size(); k += 2)
        if (o[k] == _name) return o[k + 1];
      return "(absent)";
    };
    for (size_t k = 0; k + 1 < c.expected.size(); k += 2)
      EXPECT_EQ(value(c.expected[k]), c.expected[k + 1]) << c.expected[k];
    for (const std::string& a : c.absent) EXPECT_EQ(value(a), "(absent)") << a;
  }
}

}  // namespace
