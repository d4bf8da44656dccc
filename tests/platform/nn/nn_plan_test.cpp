// The planner alone, on graphs built by hand: stages and steps around C++
// kernels, fused pairs, buffer lives and their places in the arena. Nothing
// runs; the runner's tests (nn_ops_test.cpp) check the same plans compute
// the right values.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/nn/nn_graph.h"
#include "platform/nn/nn_plan.h"
#include "tests/support/nn_graph_builder.h"

namespace zentro {
namespace {

struct PlanGraph : NnGraphBuilder {
  int conv(int in, int channels) {
    const std::vector<int>& s = graph.tensors[static_cast<size_t>(in)].shape;
    NnOpAttributes a;
    a.padding = NnPadding::valid;
    const std::vector<int> out = {s[0], s[1] - 2, s[2] - 2, channels};
    return op(NnOpKind::conv2d, {in, constant({channels, 3, 3, s[3]}, 0.5f)}, out, a);
  }
  int slice(int in, std::vector<int> size) {
    NnOpAttributes a;
    a.begin.assign(size.size(), 0);
    return op(NnOpKind::slice, {in}, std::move(size), a);
  }
  int pad(int in) {
    std::vector<int> s = graph.tensors[static_cast<size_t>(in)].shape;
    NnOpAttributes a;
    a.padBefore = a.padAfter = {0, 1, 1, 0};
    s[1] += 2, s[2] += 2;
    return op(NnOpKind::pad, {in}, s, a);
  }
};

NnPlan plan(const PlanGraph& g, bool perOperator = false) {
  const std::string problem = checkNnGraph(g.graph);
  EXPECT_EQ(problem, "");
  return planNnGraph(g.graph, {16, perOperator});
}

const NnBufferSlot* slotOf(const NnPlan& p, int tensor) {
  for (const NnBufferSlot& slot : p.slots)
    if (slot.tensor == tensor) return &slot;
  return nullptr;
}

// No two slots alive at the same position overlap in the arena, and every
// slot lies inside it at a 64-byte line.
void expectArenaSound(const NnPlan& p) {
  for (size_t i = 0; i < p.slots.size(); ++i) {
    const NnBufferSlot& a = p.slots[i];
    EXPECT_EQ(a.offset % 64, 0u);
    EXPECT_LE(a.offset + a.bytes, p.arenaBytes);
    for (size_t j = i + 1; j < p.slots.size(); ++j) {
      const NnBufferSlot& b = p.slots[j];
      const bool alive = a.first <= b.last && b.first <= a.last;
      const bool overlap = a.offset < b.offset + b.bytes && b.offset < a.offset + a.bytes;
      EXPECT_FALSE(alive && overlap) << "tensors " << a.tensor << " and " << b.tensor;
    }
  }
}

TEST(NnPlan, KernelsCutTheGraphIntoStagesRunInOrder) {
  // relu -> slice (kernel) -> relu, plus a sigmoid on the input that waits
  // for nothing: it joins stage 0; the add reads both stages' results.
  PlanGraph g;
  const int in = g.input({1, 4, 4, 8});
  const int r0 = g.op(NnOpKind::relu, {in}, {1, 4, 4, 8});                  // op 0
  const int s = g.slice(r0, {1, 2, 4, 8});                                  // op 1, kernel
  const int r1 = g.op(NnOpKind::relu, {s}, {1, 2, 4, 8});                   // op 2
  const int sg = g.op(NnOpKind::sigmoid, {in}, {1, 4, 4, 8});               // op 3
  const int cut = g.slice(sg, {1, 2, 4, 8});                                // op 4, kernel
  g.graph.outputs.push_back(g.op(NnOpKind::add, {r1, cut}, {1, 2, 4, 8}));  // op 5
  const NnPlan p = plan(g);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.stageCount, 2);
  EXPECT_EQ(p.opStage, (std::vector<int>{0, 0, 1, 0, 0, 1}));
  ASSERT_EQ(p.steps.size(), 4u);
  const std::vector<std::pair<bool, std::vector<int>>> want = {
      {true, {0, 3}}, {false, {1}}, {false, {4}}, {true, {2, 5}}};
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(p.steps[k].runtime, want[k].first) << k;
    EXPECT_EQ(p.steps[k].ops, want[k].second) << k;
  }
  EXPECT_EQ(p.runOrder, (std::vector<int>{0, 2, 4, 1, 3, 5}));
  expectArenaSound(p);

  // A stage per operator: every operator alone, kernels still after theirs.
  const NnPlan each = plan(g, true);
  EXPECT_EQ(each.stageCount, 6);
  EXPECT_EQ(each.steps.size(), 6u);
  expectArenaSound(each);
}

TEST(NnPlan, ElementWiseRuntimesRunOffThePool) {
  // A 3x3 convolution (8 x 8 x 16 -> 6 x 6 x 8: 144 taps per value) with
  // its bias add, a slice, then an element-wise chain.
  PlanGraph g;
  const int in = g.input({1, 8, 8, 16});
  const int conv = g.conv(in, 8);
  const int biased = g.op(NnOpKind::add, {conv, conv}, {1, 6, 6, 8});
  const int s = g.slice(biased, {1, 3, 6, 8});
  const int gate = g.op(NnOpKind::sigmoid, {s}, {1, 3, 6, 8});
  g.graph.outputs.push_back(g.op(NnOpKind::mul, {gate, s}, {1, 3, 6, 8}));
  const NnPlan p = plan(g);
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.steps.size(), 3u);
  EXPECT_TRUE(p.steps[0].onPool) << "144 multiply-adds per element of the add";
  EXPECT_FALSE(p.steps[2].onPool) << "no multiply-adds";
  // Four adds after the same convolution: 36 multiply-adds per element.
  PlanGraph wide;
  const int x = wide.input({1, 8, 8, 16});
  int v = wide.conv(x, 8);
  for (int k = 0; k < 4; ++k) v = wide.op(NnOpKind::add, {v, v}, {1, 6, 6, 8});
  wide.graph.outputs.push_back(v);
  const NnPlan q = plan(wide);
  ASSERT_EQ(q.steps.size(), 1u);
  EXPECT_FALSE(q.steps[0].onPool);
  EXPECT_TRUE(plan(wide, true).steps[1].onPool) << "a runtime per operator stays on the pool";
}

TEST(NnPlan, BufferLivesRunFromProducerToLastReader) {
  // in -> a -> b -> c -> out, with a read again by the last operator.
  PlanGraph g;
  const int in = g.input({1, 2, 2, 4});
  const int a = g.op(NnOpKind::sigmoid, {in}, {1, 2, 2, 4});
  const int b = g.op(NnOpKind::hardSwish, {a}, {1, 2, 2, 4});
  const int c = g.op(NnOpKind::sigmoid, {b}, {1, 2, 2, 4});
  const int d = g.op(NnOpKind::hardSwish, {c}, {1, 2, 2, 4});
  const int out = g.op(NnOpKind::add, {d, a}, {1, 2, 2, 4});
  g.graph.outputs.push_back(out);
  const NnPlan p = plan(g);
  ASSERT_EQ(p.error, "");
  const std::vector<std::pair<int, std::pair<int, int>>> lives = {{in, {0, 5}}, {a, {0, 4}}, {b, {1, 2}},
                                                                  {c, {2, 3}},  {d, {3, 4}}, {out, {0, 5}}};
  for (const auto& [t, life] : lives) {
    const NnBufferSlot* slot = slotOf(p, t);
    ASSERT_NE(slot, nullptr) << t;
    EXPECT_EQ(std::make_pair(slot->first, slot->last), life) << "tensor " << t;
    EXPECT_EQ(slot->bytes, 128u);  // 64 bytes of floats and the 16-byte tail, in 64-byte lines
  }
  // b and d never live together, so they share bytes; at most five slots
  // are alive at once (at c's producer).
  EXPECT_EQ(slotOf(p, b)->offset, slotOf(p, d)->offset);
  EXPECT_EQ(p.unsharedBytes, 6 * 128u);
  EXPECT_EQ(p.arenaBytes, 5 * 128u);
  expectArenaSound(p);
}

TEST(NnPlan, FusesAClampOrAPaddingOnlyInsideOneRuntime) {
  struct Case {
    const char* name;
    bool fused;
    void (*build)(PlanGraph& g);
  };
  const Case cases[] = {
      {"conv then relu", true,
       [](PlanGraph& g) {
         g.graph.outputs.push_back(g.op(NnOpKind::relu, {g.conv(g.input({1, 5, 5, 3}), 4)}, {1, 3, 3, 4}));
       }},
      {"add then relu6", true,
       [](PlanGraph& g) {
         const int in = g.input({1, 2, 2, 3});
         g.graph.outputs.push_back(g.op(NnOpKind::relu6, {g.op(NnOpKind::add, {in, in}, {1, 2, 2, 3})}, {1, 2, 2, 3}));
       }},
      {"pad then conv", true,
       [](PlanGraph& g) {
         g.graph.outputs.push_back(g.conv(g.pad(g.input({1, 3, 3, 2})), 2));
       }},
      {"pad read twice", false,
       [](PlanGraph& g) {
         const int p = g.pad(g.input({1, 3, 3, 2}));
         g.graph.outputs.push_back(g.conv(p, 2));
         g.graph.outputs.push_back(g.op(NnOpKind::sigmoid, {p}, {1, 5, 5, 2}));
       }},
      {"conv output also a graph output", false,
       [](PlanGraph& g) {
         const int c = g.conv(g.input({1, 5, 5, 3}), 4);
         g.graph.outputs.push_back(g.op(NnOpKind::relu, {c}, {1, 3, 3, 4}));
         g.graph.outputs.push_back(c);
       }},
      {"relu after a kernel", false,
       [](PlanGraph& g) {
         g.graph.outputs.push_back(g.op(NnOpKind::relu, {g.slice(g.input({1, 4, 4, 2}), {1, 2, 4, 2})}, {1, 2, 4, 2}));
       }},
      {"sigmoid then hardSwish", false,
       [](PlanGraph& g) {
         const int s = g.op(NnOpKind::sigmoid, {g.input({1, 2, 2, 3})}, {1, 2, 2, 3});
         g.graph.outputs.push_back(g.op(NnOpKind::hardSwish, {s}, {1, 2, 2, 3}));
       }},
  };
  for (const Case& c : cases) {
    PlanGraph g;
    c.build(g);
    const NnPlan p = plan(g);
    ASSERT_EQ(p.error, "") << c.name;
    const int between = g.graph.ops[0].outputs[0];
    if (c.fused) {
      EXPECT_EQ(p.fused, (std::vector<std::pair<int, int>>{{0, 1}})) << c.name;
      EXPECT_FALSE(p.needsBuffer[static_cast<size_t>(between)]) << c.name;
      EXPECT_EQ(slotOf(p, between), nullptr) << c.name;
    } else {
      EXPECT_TRUE(p.fused.empty()) << c.name;
      EXPECT_TRUE(p.needsBuffer[static_cast<size_t>(between)]) << c.name;
    }
    expectArenaSound(p);
  }
}

TEST(NnPlan, FusedChainKeepsOperandsToItsLastOperatorAndResultsFromItsFirst) {
  // sigmoid, then padding, convolution and clamp run as one by the engine,
  // then a multiply: the padding's operand must live until the clamp, and
  // the clamp's result from the padding on, or they could share bytes.
  PlanGraph g;
  const int s = g.op(NnOpKind::sigmoid, {g.input({1, 4, 4, 2})}, {1, 4, 4, 2});  // op 0
  const int r = g.op(NnOpKind::relu, {g.conv(g.pad(s), 3)}, {1, 4, 4, 3});       // ops 1-3
  g.graph.outputs.push_back(g.op(NnOpKind::mul, {r, r}, {1, 4, 4, 3}));          // op 4
  const NnPlan p = plan(g);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.fused, (std::vector<std::pair<int, int>>{{1, 2}, {2, 3}}));
  ASSERT_NE(slotOf(p, s), nullptr);
  ASSERT_NE(slotOf(p, r), nullptr);
  EXPECT_EQ(slotOf(p, s)->last, 3);
  EXPECT_EQ(slotOf(p, r)->first, 1);
  expectArenaSound(p);
}

TEST(NnPlan, RefusesAGraphOutputThatIsAGraphInput) {
  PlanGraph g;
  const int in = g.input({1, 2});
  g.graph.outputs.push_back(g.op(NnOpKind::sigmoid, {in}, {1, 2}));
  g.graph.outputs.push_back(in);
  const NnPlan p = planNnGraph(g.graph, {});
  EXPECT_EQ(p.error, "graph output 't0' is a graph input");
  EXPECT_TRUE(p.steps.empty());
  EXPECT_TRUE(p.slots.empty());
}

TEST(NnPlanArena, LargestFirstAtTheLowestFreeOffset) {
  // Lives: A [0,2] 128 B, B [1,3] 64 B, C [3,4] 192 B, D [0,0] 64 B. C goes
  // first, at 0; A does not meet C, so at 0 as well; B meets both, so after
  // C at 192; D meets only A, so right after it at 128.
  std::vector<NnBufferSlot> slots = {{0, 128, 0, 2, 0}, {1, 64, 1, 3, 0}, {2, 192, 3, 4, 0}, {3, 64, 0, 0, 0}};
  EXPECT_EQ(planArena(slots), 256u);
  EXPECT_EQ(slots[0].offset, 0u);
  EXPECT_EQ(slots[1].offset, 192u);
  EXPECT_EQ(slots[2].offset, 0u);
  EXPECT_EQ(slots[3].offset, 128u);
}

}  // namespace
}  // namespace zentro
