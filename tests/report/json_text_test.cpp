// The JSON results' buffer: the numbers it writes from its kept texts are those that
// WriteJsonNumber writes, whatever the order in which values come back and share slots, and the
// text that reaches the file a chunk at a time is the text formed.
#include "report/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "io/output_file.h"
#include "process.h"

namespace {

std::string Fresh(double _v) {
  char buf[kShortestMax];
  return std::string(buf, WriteJsonNumber(buf, _v));
}

double FromBits(uint64_t _bits) {
  double v;
  memcpy(&v, &_bits, sizeof(v));
  return v;
}

uint64_t BitsOf(double _v) {
  uint64_t b;
  memcpy(&b, &_v, sizeof(b));
  return b;
}

TEST(JsonTextTest, KeptNumbersAreWrittenAsAfresh) {
  // A pool of values larger than the table: figures as the model gives them, short decimals,
  // values beyond the fixed layout, the longest texts (which are not kept), zeros of both
  // signs, and values that are not finite; then, for some of them, another value of the same
  // slot, so that the two take turns in it.
  std::mt19937_64 rng(11);
  std::vector<double> pool = {0.0,
                              -0.0,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::quiet_NaN(),
                              -1.2345678901234567e-300,
                              5e-324,
                              0.5,
                              19.0};
  for (int i = 0; i < 3000; i++) {
    const uint64_t r = rng();
    if (i % 3 == 0)
      pool.push_back(std::uniform_real_distribution<double>(0, 1)(rng));
    else if (i % 3 == 1)
      pool.push_back(static_cast<double>(r % 100000) / 1000);
    else
      pool.push_back(FromBits(r));
  }
  for (size_t k = 0; k < 200; k++) {
    const uint64_t bits = BitsOf(pool[k]);
    for (uint64_t other = bits + 1;; other++) {
      if (JsonText::SlotOf(other) == JsonText::SlotOf(bits)) {
        pool.push_back(FromBits(other));
        pool.push_back(pool[k]);
        break;
      }
    }
  }
  JsonText text;
  std::string expected;
  for (int i = 0; i < 100000; i++) {
    // Runs of the pool in order (slots taken in turn) and draws from it (repeats).
    const double v = i % 2 == 0 ? pool[(i / 2) % pool.size()] : pool[rng() % pool.size()];
    char* q = text.Room(kShortestMax);
    text.Done(text.Number(q, v));
    text.Put(',');
    expected += Fresh(v) + ",";
  }
  ASSERT_EQ(std::string(text.data(), text.size()), expected);
}

TEST(JsonTextTest, TheFileTakesTheTextAChunkAtATime) {
  TempDir dir;
  const std::string path = dir.File("out.json");
  OutputFile file;
  ASSERT_TRUE(file.Open(path.c_str(), false));
  JsonText text;
  text.SetSink(&file);
  std::string expected;
  size_t held = 0;
  for (int i = 0; i < 20000; i++) {
    const std::string piece = "{\"n\":" + std::to_string(i) + std::string(i % 37, 'x') + "}";
    text.Put(piece);
    expected += piece;
    text.Spill();
    // What is held stays below a chunk and one piece.
    held = std::max(held, text.size());
    ASSERT_LT(text.size(), JsonText::kChunk);
  }
  text.Put('\n');
  expected += '\n';
  text.Flush();
  EXPECT_EQ(text.size(), 0u);
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_GT(expected.size(), 10 * JsonText::kChunk);
  EXPECT_GT(held, JsonText::kChunk / 2);

  // Without a file the whole text is kept.
  JsonText kept;
  for (int i = 0; i < 5000; i++) {
    kept.Put("0123456789");
    kept.Spill();
  }
  EXPECT_EQ(kept.size(), 50000u);
}

}  // namespace
