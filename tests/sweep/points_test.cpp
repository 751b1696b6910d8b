// The points file read directly: its columns, its points' values and lines, and the failures
// that refuse it.
#include "sweep/points.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args.h"
#include "process.h"

namespace {

TEST(PointsFileTest, ValuesQuotesLineEndsAndBlankLines) {
  TempDir dir;
  // Keys with blanks around them, a quoted file name holding a comma, a doubled quote and a line
  // feed, carriage returns before the line feeds, a blank line (no point) and no line end at the
  // end of the file.
  const std::string file =
      dir.Write("p.csv", " C , f ,a\r\n4,plain.in,1.5\r\n\r\n0,\"x,\"\"y\"\"\nz.in\",2\n16,,0");
  PointsFile points;
  std::string message;
  ASSERT_EQ(points.Read(file.c_str(), &message), 0) << message;
  ASSERT_EQ(points.columns().size(), 3u);
  EXPECT_EQ(points.columns()[0].key, "C");
  EXPECT_EQ(points.columns()[1].option, "-f");
  EXPECT_EQ(points.columns()[1].kind, PV_TEXT);
  EXPECT_EQ(points.columns()[2].kind, PV_DOUBLE);
  EXPECT_EQ(points.columns()[0].kind, PV_INT);
  ASSERT_EQ(points.size(), 3);
  const std::vector<std::vector<std::string>> values = {
      {"4", "plain.in", "1.5"}, {"0", "x,\"y\"\nz.in", "2"}, {"16", "", "0"}};
  const long lines[] = {2, 4, 6};
  for (long p = 0; p < 3; p++) {
    const std::vector<const char*> v = points.Values(p);
    ASSERT_EQ(v.size(), 3u);
    for (size_t c = 0; c < 3; c++) EXPECT_EQ(v[c], values[p][c]) << p << " " << c;
    EXPECT_EQ(points.Line(p), lines[p]) << p;
  }
}

TEST(PointsFileTest, FilesThatAreNoTableOfPointsAreRefused) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* message;  // after "Error: points file <name>"
  };
  const Case cases[] = {
      {"", " has no header row"},
      {"\n\n", " has no header row"},
      {"C,colour\n1,2\n", ", column 2: 'colour' names no option"},
      {"C,-cp\n1,2\n", ", column 2: '-cp' names no option"},
      {"C,o\n1,x\n", ", column 2: -o is the same for every point of a sweep"},
      {"json\nx\n", ", column 1: -json is the same for every point of a sweep"},
      {"rs,j\n1,2\n", ", column 2: -j is the same for every point of a sweep"},
      {"C,cp,C\n1,2,3\n", ", column 3: -C is named twice"},
      {"C,cp\n1,2\n3\n", ", line 3: 1 values for 2 columns"},
      {"C,cp\n1,2\n3,4,5\n", ", line 3: 3 values for 2 columns"},
      {"f,C\n\"open,1\n", ", line 2: a quoted value is not closed or holds a NUL byte"},
  };
  for (const Case& c : cases) {
    const std::string file = dir.Write("p.csv", c.text);
    PointsFile points;
    std::string message;
    EXPECT_EQ(points.Read(file.c_str(), &message), 3) << c.text;
    EXPECT_EQ(message, "Error: points file " + file + c.message) << c.text;
    EXPECT_EQ(points.size(), 0) << c.text;
  }
  PointsFile points;
  std::string message;
  EXPECT_EQ(points.Read(dir.File("missing.csv").c_str(), &message), 2);
  EXPECT_EQ(message, "Error: unable to open points file " + dir.File("missing.csv"));
}

TEST(PointsFileTest, EveryOptionOfTheParserIsAColumnOrRefusedAsOne) {
  // An option that a sweep does not know as a column would be refused as naming no option.
  TempDir dir;
  for (const std::string& option : OptionNames()) {
    const std::string key = option.substr(1);
    const std::string file = dir.Write("p.csv", key + "\n1\n");
    PointsFile points;
    std::string message;
    const int status = points.Read(file.c_str(), &message);
    if (status == 0) {
      EXPECT_EQ(points.columns()[0].option, option);
    } else {
      EXPECT_EQ(message, "Error: points file " + file + ", column 1: " + option +
                             " is the same for every point of a sweep");
    }
  }
}

}  // namespace
