// The structure-aware mutation of flow files: the roles it reads into a file, and that most of
// what it makes of a flow file is still a flow file the reader takes.
#include "flow_mutator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

const char kFlows[] =
    "2\n"
    "0 8 4 2\n"
    "  30000 0.10 0.05 0.05 0.05 0.05 0.5\n"
    "  30004 0.20 0.10 0.10 0.10 0.05 0.5\n"
    "20001 6 6 1\n"
    "  20005 0.25 0.20 0.20 0.15 0.10 0.4\n";

TEST(FlowMutatorTest, ItemsTakeTheRolesTheReaderGivesThem) {
  struct Case {
    std::string text;
    std::vector<ItemRole> roles;
  };
  using R = ItemRole;
  const Case cases[] = {
      {"", {}},
      {"1\n5 2 1 1\n 30005 0.1 0.1 0.1 0.1 0 1\nrest",
       {R::kCount, R::kSource, R::kWindow, R::kMemory, R::kLegs, R::kDest, R::kRate, R::kRate,
        R::kRate, R::kRate, R::kRate, R::kWeight, R::kOther}},
      // A leg cut short keeps the roles of what is there.
      {"1 5 2 1 2 6 0.1 0.1 0.1 0.1 0 1 7 0.2",
       {R::kCount, R::kSource, R::kWindow, R::kMemory, R::kLegs, R::kDest, R::kRate, R::kRate,
        R::kRate, R::kRate, R::kRate, R::kWeight, R::kDest, R::kRate}},
      // A count of 0 leaves everything after it unread.
      {"0 5 2", {R::kCount, R::kOther, R::kOther}},
  };
  for (const Case& c : cases) {
    const std::vector<FlowItem> items = SplitFlowFile(c.text);
    std::vector<ItemRole> roles;
    for (const FlowItem& i : items) roles.push_back(i.role);
    EXPECT_EQ(roles, c.roles) << c.text;
    // Joined again, the items read back the same.
    const std::vector<FlowItem> again = SplitFlowFile(JoinFlowFile(items));
    ASSERT_EQ(again.size(), items.size()) << c.text;
    for (size_t k = 0; k < items.size(); k++) EXPECT_EQ(again[k].text, items[k].text) << c.text;
  }
}

TEST(FlowMutatorTest, MostMutationsGetPastTheReader) {
  const int kMutations = 400;
  int changed = 0, read = 0;
  for (int seed = 0; seed < kMutations; seed++) {
    const std::string m = MutateFlowFile(kFlows, 4096, static_cast<uint32_t>(seed));
    ASSERT_FALSE(m.empty());
    ASSERT_LE(m.size(), 4096u);
    if (m != kFlows) changed++;
    // The reader's own check: a sound end, and when it takes the file, a sound flow table.
    int status = -100;
    ASSERT_EQ(RunFlowReaderInput(reinterpret_cast<const uint8_t*>(m.data()), m.size(), &status), "")
        << m;
    if (status == 0) read++;
  }
  EXPECT_GE(changed, kMutations * 9 / 10);
  EXPECT_GE(read, kMutations / 2);
}

}  // namespace
