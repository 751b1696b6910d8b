// The grid, the accessors' first-visit rule and the randomised shortest walk.
#include "network/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "args.h"
#include "network/table_pages.h"
#include "network/walk.h"

namespace {

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultArguments();
    ClearNetwork();
  }
};

// The values that the platform generator will hand out after srand(_seed).
std::vector<int> RecordDraws(unsigned _seed, int _count) {
  srand(_seed);
  std::vector<int> v;
  for (int i = 0; i < _count; i++) v.push_back(rand());
  srand(_seed);
  return v;
}

TEST_F(NetworkTest, ANodeIsNamedWhileItHoldsEntriesAndTheClearedGridIsAllZero) {
  // Whatever a run wrote (entries at shared and revisited nodes, node costs, names, the flows'
  // paths) is gone after the clear: every record is as at start-up.
  srand(11);
  int f = AddFlow(MakeNodeID(3, 4), 4, 2);
  RouteTo(f, MakeNodeID(7, 9), 0.1, 0.2, 0.3, 0.4, 0.5, 0.6);
  RouteTo(f, MakeNodeID(3, 4), 0.1, 0.2, 0.3, 0.4, 0.5, 0.6);
  int g = AddFlow(MakeNodeID(7, 9), 8, 3);
  RouteTo(g, MakeNodeID(19, 0), 0.1, 0.2, 0.3, 0.4, 0.5, 0.6);
  ASSERT_GT(numUsedNodes, 10);
  for (int x = 0; x < kGridSize; x++)
    for (int y = 0; y < kGridSize; y++)
      EXPECT_EQ(nodes[x][y].nodeID, nodes[x][y].numFlows > 0 ? (x << 16) | y : 0) << x << "," << y;
  EXPECT_EQ(nodes[3][4].nodeID, 0x30004);
  EXPECT_EQ(nodes[19][0].nodeID, 0x130000);
  nodes[3][4].cost = 2.5;
  nodes[19][0].flows[0].P = 0.5;
  ClearNetwork();
  static const Node pristine[kGridSize][kGridSize] = {};
  static const Flow pristineFlows[kMaxFlows] = {};
  EXPECT_EQ(memcmp(nodes, pristine, sizeof(nodes)), 0) << "a name or an entry was left behind";
  EXPECT_EQ(memcmp(flows, pristineFlows, sizeof(flows)), 0) << "a path was left behind";
  EXPECT_EQ(numFlows, 0);
  EXPECT_EQ(numUsedNodes, 0);
}

TEST_F(NetworkTest, UsedNodesListEveryNodeWithEntriesOnce) {
  srand(3);
  int f = AddFlow(MakeNodeID(0, 0), 4, 2);
  RouteTo(f, MakeNodeID(2, 0), 0.1, 0.1, 0.1, 0.1, 0.1, 0.5);
  RouteTo(f, MakeNodeID(0, 0), 0.1, 0.1, 0.1, 0.1, 0.1, 0.5);  // back over (1,0) to the sender
  AddFlow(MakeNodeID(1, 0), 4, 2);
  const int expected[] = {0 * kGridSize + 0, 1 * kGridSize + 0, 2 * kGridSize + 0};
  ASSERT_EQ(numUsedNodes, 3);
  for (int k = 0; k < 3; k++) EXPECT_EQ(usedNodes[k], expected[k]);
}

TEST_F(NetworkTest, AddFlowAppliesOptionsAndLowersMemoryToWindow) {
  struct Case {
    int argW, argM, fileW, fileM, wantW, wantM;
  };
  const Case cases[] = {
      {-1, -1, 4, 6, 4, 4},  // M above W is lowered to W
      {8, -1, 4, 6, 8, 6},   // -W replaces the file's window
      {-1, 10, 4, 2, 4, 4},  // -M replaces the file's memory, still lowered to W
      {-1, 0, 4, 2, 4, 0},
  };
  for (const Case& c : cases) {
    ClearNetwork();
    args.W = c.argW;
    args.M = c.argM;
    int fid = AddFlow(0x20001, c.fileW, c.fileM);
    ASSERT_EQ(fid, 0);
    EXPECT_EQ(flows[0].W, c.wantW);
    EXPECT_EQ(flows[0].M, c.wantM);
    EXPECT_EQ(flows[0].flowLen, 1);
    EXPECT_EQ(flows[0].sender, 0x20001);
    EXPECT_EQ(flows[0].receiver, 0x20001);
    const Node& n = nodes[2][1];
    ASSERT_EQ(n.numFlows, 1);
    EXPECT_EQ(n.flows[0].W, c.wantW);
    EXPECT_EQ(n.flows[0].M, c.wantM);
    EXPECT_EQ(n.flows[0].nodePos, 0);
    EXPECT_EQ(n.flows[0].rawWeight, 0.0);
  }
}

TEST_F(NetworkTest, AddFlowRefusesAFullTable) {
  for (int i = 0; i < kMaxFlows; i++) ASSERT_EQ(AddFlow(MakeNodeID(i % 20, i / 20), 2, 1), i);
  EXPECT_EQ(AddFlow(0, 2, 1), -1);
  EXPECT_EQ(numFlows, kMaxFlows);
}

TEST_F(NetworkTest, StraightLegDrawsNothing) {
  std::vector<int> draws = RecordDraws(7, 1);
  int f = AddFlow(0, 4, 2);
  RouteTo(f, 0x3, 0.1, 0.2, 0.3, 0.4, 0.05, 0.7);
  ASSERT_EQ(flows[f].flowLen, 4);
  for (int m = 1; m <= 3; m++) {
    EXPECT_EQ(flows[f].nodes[m], m);
    const Nodeflow& e = nodes[0][m].flows[0];
    EXPECT_EQ(e.nodePos, m);
    EXPECT_EQ(e.per_data, 0.1);
    EXPECT_EQ(e.per_ear, 0.2);
    EXPECT_EQ(e.per_nack, 0.3);
    EXPECT_EQ(e.per_ack, 0.4);
    EXPECT_EQ(e.per_MAC_ack, 0.05);
    EXPECT_EQ(e.rawWeight, 0.7);
    EXPECT_EQ(e.W, 4);
    EXPECT_EQ(e.M, 0);
  }
  EXPECT_EQ(rand(), draws[0]) << "a straight leg consumed a random number";
}

TEST_F(NetworkTest, DiagonalLegFollowsTheRecordedDraws) {
  // Every step taken while both coordinates differ consumes one draw and goes along x exactly
  // when the draw is below one half; the rest of the leg runs straight.
  for (unsigned seed = 1; seed <= 40; seed++) {
    std::vector<int> draws = RecordDraws(seed, 64);
    ClearNetwork();
    int f = AddFlow(MakeNodeID(2, 3), 4, 2);
    const int tx = 9, ty = 0;
    RouteTo(f, MakeNodeID(tx, ty), 0.1, 0.1, 0.1, 0.1, 0.1, 0.5);

    int x = 2, y = 3;
    size_t used = 0;
    ASSERT_EQ(flows[f].flowLen, 1 + 7 + 3);
    for (int m = 1; m < flows[f].flowLen; m++) {
      if (x != tx && y != ty) {
        bool alongX = draws[used++] / 2147483647.0 < 0.5;
        if (alongX)
          x++;
        else
          y--;
      } else if (x != tx) {
        x++;
      } else {
        y--;
      }
      ASSERT_EQ(flows[f].nodes[m], MakeNodeID(x, y)) << "seed " << seed << " step " << m;
    }
    EXPECT_EQ(flows[f].receiver, MakeNodeID(tx, ty));
    EXPECT_GE(used, 3u);
    EXPECT_LE(used, 9u);
    EXPECT_EQ(rand(), draws[used]) << "the leg consumed a different number of draws";
  }
}

TEST_F(NetworkTest, WaypointAtTheCurrentEndAppendsAndDrawsNothing) {
  std::vector<int> draws = RecordDraws(3, 1);
  int f = AddFlow(MakeNodeID(5, 5), 4, 2);
  RouteTo(f, MakeNodeID(5, 5), 0.9, 0.9, 0.9, 0.9, 0.9, 0.9);
  EXPECT_EQ(flows[f].flowLen, 1);
  EXPECT_EQ(nodes[5][5].numFlows, 1);
  EXPECT_EQ(nodes[5][5].flows[0].per_data, 0.0);
  EXPECT_EQ(rand(), draws[0]);
}

TEST_F(NetworkTest, RevisitsMakeOneEntryPerVisitAndAccessorsReadTheFirst) {
  // (0,0) -> (2,0) -> (0,0): node (1,0) is visited at positions 1 and 3, the sender again at 4.
  int f = AddFlow(0, 4, 2);
  RouteTo(f, MakeNodeID(2, 0), 0.1, 0.11, 0.12, 0.13, 0.14, 0.5);
  RouteTo(f, 0, 0.2, 0.21, 0.22, 0.23, 0.24, 0.6);
  ASSERT_EQ(flows[f].flowLen, 5);
  ASSERT_EQ(nodes[1][0].numFlows, 2);
  EXPECT_EQ(nodes[1][0].flows[0].nodePos, 1);
  EXPECT_EQ(nodes[1][0].flows[1].nodePos, 3);
  EXPECT_EQ(nodes[1][0].flows[1].per_data, 0.2);
  ASSERT_EQ(nodes[0][0].numFlows, 2);
  EXPECT_EQ(nodes[0][0].flows[1].nodePos, 4);
  EXPECT_EQ(nodes[0][0].flows[1].rawWeight, 0.6);

  nodes[1][0].flows[0].P = 0.25;
  nodes[1][0].flows[1].P = 0.75;
  EXPECT_EQ(GetPERdata(f, 1), 0.1);
  EXPECT_EQ(GetPERdata(f, 3), 0.1) << "the second visit must read the first visit's entry";
  EXPECT_EQ(GetPERear(f, 3), 0.11);
  EXPECT_EQ(GetPERnack(f, 3), 0.12);
  EXPECT_EQ(GetPERack(f, 3), 0.13);
  EXPECT_EQ(GetPERMack(f, 3), 0.14);
  EXPECT_EQ(GetP(f, 3), 0.25);
  EXPECT_EQ(GetPERdata(f, 2), 0.1);
  // The final position stands on the sender's node, whose first entry carries no rates.
  EXPECT_EQ(GetPERdata(f, 4), 0.0);
  EXPECT_EQ(GetPERdata(f, 0), 0.0);
}

TEST_F(NetworkTest, AccessorsMatchOnTheFlowAmongOtherFlowsEntries) {
  int a = AddFlow(MakeNodeID(0, 1), 4, 2);
  int b = AddFlow(MakeNodeID(0, 0), 4, 2);
  RouteTo(a, MakeNodeID(2, 1), 0.3, 0, 0, 0, 0, 0);
  RouteTo(b, MakeNodeID(0, 1), 0.4, 0, 0, 0, 0, 0);
  RouteTo(b, MakeNodeID(2, 1), 0.5, 0, 0, 0, 0, 0);
  // Node (1,1) holds flow a's entry first, then flow b's.
  EXPECT_EQ(GetPERdata(a, 1), 0.3);
  EXPECT_EQ(GetPERdata(b, 2), 0.5);
  EXPECT_EQ(GetPERdata(b, 1), 0.4) << "flow a's sender entry at (0,1) must be skipped";
}

}  // namespace

namespace {

// The cost rows of a run lie one after another, each as long as its flow's path: every layout
// starts all 0, whatever the layout before it wrote, and no row's positions overlap another's.
TEST(CostRowsTest, RowsFollowOneAnotherAndEachLayoutStartsCleared) {
  static CostRows rows;
  static Flow table[kMaxFlows];
  const std::vector<std::vector<int>> layouts = {{3, 0, 5}, {2, 7}, {kMaxPathNodes, 1},
                                                 {1},       {},     {4, 4, 4, 4}};
  int widest = 0;
  for (const std::vector<int>& lengths : layouts) {
    const int count = static_cast<int>(lengths.size());
    for (int i = 0; i < count; i++) table[i].flowLen = lengths[i];
    rows.LayOut(table, count);
    int start = 0;
    for (int i = 0; i < count; i++) {
      EXPECT_EQ(rows[i], rows.cells + start) << "row " << i;
      start += lengths[i];
    }
    EXPECT_EQ(rows.Cells(), start);
    widest = std::max(widest, start);
    for (int c = 0; c < widest; c++) ASSERT_EQ(rows.cells[c], 0.0) << "cell " << c;
    // Every position its own value, read back after all rows are written.
    for (int i = 0; i < count; i++)
      for (int m = 0; m < lengths[i]; m++) rows[i][m] = 1000.0 * (i + 1) + m;
    for (int i = 0; i < count; i++)
      for (int m = 0; m < lengths[i]; m++) ASSERT_EQ(rows[i][m], 1000.0 * (i + 1) + m);
  }
}

}  // namespace

namespace {

// A node's entries stay together and in order of creation as they outgrow their block and move
// to larger ones, whose earlier blocks other nodes then take up, and the clear leaves the whole
// entry store as at start-up.
TEST(EntryStoreTest, EntriesKeepTheirOrderAsTheyMoveAndTheClearLeavesTheStoreZero) {
  SetDefaultArguments();
  ClearNetwork();
  const EntryStore& store = AlignedLargeTables().entries;
  // Senders in turns over three nodes, each taking its flows' sender entries at its own pace.
  const int senders[] = {MakeNodeID(0, 0), MakeNodeID(5, 7), MakeNodeID(19, 19)};
  std::vector<int> expected[3];
  for (int i = 0; i < kMaxFlows; i++) {
    const int s = i % 7 == 0 ? 2 : i % 2;
    ASSERT_EQ(AddFlow(senders[s], 4, 2), i);
    expected[s].push_back(i);
  }
  for (int s = 0; s < 3; s++) {
    const Node& n = nodes[NodeX(senders[s])][NodeY(senders[s])];
    ASSERT_EQ(n.numFlows, static_cast<int>(expected[s].size()));
    ASSERT_GE(n.room, n.numFlows);
    for (int k = 0; k < n.numFlows; k++) {
      EXPECT_EQ(n.flows[k].flowIndex, expected[s][k]) << "sender " << s << " entry " << k;
      EXPECT_EQ(n.flows[k].W, 4);
      EXPECT_EQ(n.flows[k].M, 2);
    }
  }
  // A node takes its most entries, all in order, in its last block.
  ClearNetwork();
  for (int i = 0; i < kMaxFlows; i++) ASSERT_EQ(AddFlow(MakeNodeID(3, 3), 2, 1), i);
  ASSERT_EQ(nodes[3][3].numFlows, kMaxNodeFlows);
  EXPECT_EQ(nodes[3][3].room, kMaxNodeFlows);
  for (int k = 0; k < kMaxNodeFlows; k++) EXPECT_EQ(nodes[3][3].flows[k].flowIndex, k);
  // Walks that share nodes: every entry names its flow's path position at its node.
  ClearNetwork();
  for (int i = 0; i < 40; i++) {
    const int f = AddFlow(MakeNodeID(2, i % 5), 2, 1);
    RouteTo(f, MakeNodeID(9, 9), 0.1, 0.2, 0.3, 0.4, 0.5, 0.6);
  }
  EXPECT_GT(store.used, 0);
  for (int x = 0; x < kGridSize; x++)
    for (int y = 0; y < kGridSize; y++)
      for (int k = 0; k < nodes[x][y].numFlows; k++)
        ASSERT_EQ(flows[nodes[x][y].flows[k].flowIndex].nodes[nodes[x][y].flows[k].nodePos],
                  MakeNodeID(x, y));
  ClearNetwork();
  EXPECT_EQ(store.used, 0);
  for (int c = 0; c < EntryStore::kCells; c++) {
    const Nodeflow& e = store.cells[c];
    static const Nodeflow zero{};
    ASSERT_EQ(memcmp(&e, &zero, sizeof(e)), 0) << "an entry was left behind in cell " << c;
  }
}

}  // namespace

namespace {

// A flow's path stays whole and in order as its legs move it to larger blocks of the path
// store, also while other flows' paths grow between its legs, and the clear leaves the whole
// store as at start-up.
TEST(PathStoreTest, PathsKeepTheirPositionsAsTheyMoveAndTheClearLeavesTheStoreZero) {
  SetDefaultArguments();
  ClearNetwork();
  srand(5);
  const int f = AddFlow(MakeNodeID(0, 0), 4, 2), g = AddFlow(MakeNodeID(19, 19), 4, 2);
  const int legs[][3] = {{f, 5, 5}, {g, 10, 19}, {f, 19, 0}, {g, 0, 0}, {f, 0, 19}, {f, 0, 0}};
  for (const auto& l : legs) {
    const Flow& w = flows[l[0]];
    const std::vector<int> before(w.nodes, w.nodes + w.flowLen);
    RouteTo(l[0], MakeNodeID(l[1], l[2]), 0.1, 0.1, 0.1, 0.1, 0.1, 0.5);
    ASSERT_GE(w.room, w.flowLen);
    EXPECT_EQ(std::vector<int>(w.nodes, w.nodes + before.size()), before) << "flow " << l[0];
    EXPECT_EQ(w.nodes[w.flowLen - 1], MakeNodeID(l[1], l[2]));
    // Each step one node along a grid line.
    for (int m = 1; m < w.flowLen; m++)
      ASSERT_EQ(AbsDiff(NodeX(w.nodes[m]), NodeX(w.nodes[m - 1])) +
                    AbsDiff(NodeY(w.nodes[m]), NodeY(w.nodes[m - 1])),
                1)
          << "flow " << l[0] << " position " << m;
  }
  EXPECT_EQ(flows[f].flowLen, 1 + 10 + 19 + 19 + 19 + 19);
  ClearNetwork();
  const PathStore& store = AlignedLargeTables().paths;
  EXPECT_EQ(store.used, 0);
  for (int c = 0; c < PathStore::kCells; c++)
    ASSERT_EQ(store.cells[c], 0) << "a position was left behind in cell " << c;
}

}  // namespace
