// The points file read directly: its columns, its points' values and lines, and the failures
// that refuse it.
#include "sweep/points.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "process.h"

namespace {

TEST(PointsFileTest, ValuesQuotesLineEndsAndBlankLines) {
  TempDir dir;
  // A UTF-8 byte order mark (as a spreadsheet's export writes it), keys with blanks around
  // them, a quoted file name holding a comma, a doubled quote and a line feed, carriage returns
  // before the line feeds, a blank line (no point) and no line end at the end of the file.
  const std::string file = dir.Write(
      "p.csv",
      "\xEF\xBB\xBF C , f ,a\r\n4,plain.in,1.5\r\n\r\n0,\"x,\"\"y\"\"\nz.in\",2\n16,l.in,0");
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
      {"4", "plain.in", "1.5"}, {"0", "x,\"y\"\nz.in", "2"}, {"16", "l.in", "0"}};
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
      // An empty value would read as 0 (or as no file name): refused, naming point and column.
      {"C,cp\n1,2\n3,\n", ", line 3: point 1 has no value in column 2 (cp)"},
      {"C,cp\n,2\n", ", line 2: point 0 has no value in column 1 (C)"},
      {"f,C\n\"\",2\n", ", line 2: point 0 has no value in column 1 (f)"},
      {"C,cp\n1, \n", ", line 2: point 0 has no value in column 2 (cp)"},
      // A byte order mark only at the start of the file; one elsewhere is part of the key.
      {"C,\xEF\xBB\xBF"
       "cp\n1,2\n",
       ", column 2: '\xEF\xBB\xBF"
       "cp' names no option"},
      // A long key is shown by its start.
      {"C,abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz\n1,2\n",
       ", column 2: 'abcdefghijklmnopqrstuvwxyzabcdefghijklmn...' names no option"},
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

// A row longer than its bound is refused by its start, having read no more of it: a header or a
// point line of a gigabyte costs neither the memory of it nor a message of that length. The
// bound itself fits.
TEST(PointsFileTest, RowsAndPointsBeyondTheBoundsAreRefusedByTheirStart) {
  TempDir dir;
  const std::string longKey(kMaxRecordBytes + 10, 'k');
  const std::string longValue = "\"" + std::string(kMaxRecordBytes, 'v') + "\"";
  struct Case {
    std::string text;
    std::string message;  // after "Error: points file <name>"
  };
  const Case cases[] = {
      {longKey, ", line 1: a row holds at most 65536 bytes: " + std::string(40, 'k') + "..."},
      {"C,f\n1," + longValue + "\n",
       ", line 2: a row holds at most 65536 bytes: 1,\"" + std::string(37, 'v') + "..."},
      {"C,f\n1,\"quoted\nline " + std::string(kMaxRecordBytes, 'q'),
       ", line 2: a row holds at most 65536 bytes: 1,\"quoted\\nline " + std::string(25, 'q') +
           "..."},
  };
  for (const Case& c : cases) {
    const std::string file = dir.Write("p.csv", c.text);
    PointsFile points;
    std::string message;
    EXPECT_EQ(points.Read(file.c_str(), &message), 3) << c.message;
    EXPECT_EQ(message, "Error: points file " + file + c.message);
  }
  // A row of exactly the bound is read: the header, a comma and the value's 65534 bytes.
  const std::string fits = "f\n" + std::string(kMaxRecordBytes - 1, 'x') + "\n";
  const std::string file = dir.Write("fits.csv", fits);
  PointsFile points;
  std::string message;
  ASSERT_EQ(points.Read(file.c_str(), &message), 0) << message.substr(0, 100);
  EXPECT_EQ(strlen(points.Values(0)[0]), kMaxRecordBytes - 1);
}

// The count of points is bounded too: one point more than kMaxPoints is refused on its line.
TEST(PointsFileTest, MorePointsThanTheBoundAreRefused) {
  TempDir dir;
  std::string text = "C\n";
  text.reserve(2 * static_cast<size_t>(kMaxPoints) + 8);
  for (long p = 0; p < kMaxPoints; p++) text += "1\n";
  const std::string file = dir.Write("p.csv", text);
  PointsFile points;
  std::string message;
  ASSERT_EQ(points.Read(file.c_str(), &message), 0) << message;
  EXPECT_EQ(points.size(), kMaxPoints);
  FILE* f = fopen(file.c_str(), "a");
  ASSERT_NE(f, nullptr);
  fputs("\n2\n", f);  // a blank line is no point
  fclose(f);
  EXPECT_EQ(points.Read(file.c_str(), &message), 3);
  EXPECT_EQ(message, "Error: points file " + file + ", line " + std::to_string(kMaxPoints + 3) +
                         ": a sweep holds at most 10000000 points");
  EXPECT_EQ(points.size(), 0);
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
