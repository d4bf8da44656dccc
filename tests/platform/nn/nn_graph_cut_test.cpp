// A graph cut at its state inputs: which operators land in the state-free
// part on small graphs built by hand, and the two parts run by the engine
// giving the whole graph's bytes. Then the multiply-adds counted per operator.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/nn/nn_graph.h"
#include "platform/nn/nn_runner.h"
#include "tests/support/nn_graph_builder.h"

namespace zentro {
namespace {

struct Builder : NnGraphBuilder {
  // A 1x1 convolution from the input's channels to `channels`.
  int conv(int x, int channels) {
    std::vector<int> shape = graph.tensors[static_cast<size_t>(x)].shape;
    const int w = constant({channels, 1, 1, shape[3]}, 0.25f);
    shape[3] = channels;
    return op(NnOpKind::conv2d, {x, w, -1}, shape);
  }
};

// The names of a part's operator results, in order.
std::vector<std::string> results(const NnGraph& part) {
  std::vector<std::string> names;
  for (const NnOp& op : part.ops) names.push_back(part.tensors[static_cast<size_t>(op.outputs[0])].name);
  return names;
}

std::vector<std::string> names(const NnGraph& part, const std::vector<int>& tensors) {
  std::vector<std::string> out;
  for (int t : tensors) out.push_back(part.tensors[static_cast<size_t>(t)].name);
  return out;
}

TEST(NnGraphCut, OperatorsLandWhereTheirOperandsComeFrom) {
  struct Case {
    const char* name;
    std::function<void(Builder&, std::vector<int>&)> build;  // fills the graph and its state inputs
    std::vector<std::string> stateFree, dependent;           // operator results of each part
    std::vector<std::string> dependentInputs;
  };
  const Case cases[] = {
      {"an encoder and a recurrent step",
       [](Builder& b, std::vector<int>& state) {
         const int x = b.input({1, 4, 4, 8});                               // t0
         state.push_back(b.input({1, 4, 4, 8}));                            // t1
         const int e = b.op(NnOpKind::relu, {b.conv(x, 8)}, {1, 4, 4, 8});  // t3 (t2 its weights), t4
         const int h = b.op(NnOpKind::add, {e, state[0]}, {1, 4, 4, 8});    // t5
         b.graph.outputs = {h};
       },
       {"t3", "t4"},
       {"t5"},
       {"t1", "t4"}},
      {"a node fed by both parts is dependent, and so is what follows it",
       [](Builder& b, std::vector<int>& state) {
         const int x = b.input({1, 2, 2, 4});
         state.push_back(b.input({1, 2, 2, 4}));
         const int y = b.op(NnOpKind::sigmoid, {x}, {1, 2, 2, 4});        // t2
         const int z = b.op(NnOpKind::mul, {y, state[0]}, {1, 2, 2, 4});  // t3
         const int w = b.op(NnOpKind::add, {z, y}, {1, 2, 2, 4});         // t4
         const int v = b.op(NnOpKind::tanh, {w}, {1, 2, 2, 4});           // t5
         b.graph.outputs = {v, z};
       },
       {"t2"},
       {"t3", "t4", "t5"},
       {"t1", "t2"}},
      {"no state input: everything is state-free",
       [](Builder& b, std::vector<int>&) {
         const int x = b.input({1, 2, 2, 4});
         b.graph.outputs = {b.op(NnOpKind::relu, {b.op(NnOpKind::sigmoid, {x}, {1, 2, 2, 4})}, {1, 2, 2, 4})};
       },
       {"t1", "t2"},
       {},
       {}},
      {"a border operator whose result outgrows its operand goes across with it",
       [](Builder& b, std::vector<int>& state) {
         const int x = b.input({1, 4, 4, 1});
         state.push_back(b.input({1, 4, 4, 8}));
         const int small = b.op(NnOpKind::sigmoid, {x}, {1, 4, 4, 1});  // t2: read by the state-free part too
         const int wide = b.conv(small, 8);                             // t4: 8 channels from 1
         const int out = b.op(NnOpKind::add, {wide, state[0]}, {1, 4, 4, 8});
         const int side = b.op(NnOpKind::relu, {small}, {1, 4, 4, 1});  // t6, a state-free output
         b.graph.outputs = {out, side};
       },
       {"t2", "t6"},
       {"t4", "t5"},
       {"t1", "t2"}},
      {"a border operator that shrinks its operand stays",
       [](Builder& b, std::vector<int>& state) {
         const int x = b.input({1, 4, 4, 8});
         state.push_back(b.input({1, 4, 4, 2}));
         const int narrow = b.conv(x, 2);  // t3
         b.graph.outputs = {b.op(NnOpKind::add, {narrow, state[0]}, {1, 4, 4, 2})};
       },
       {"t3"},
       {"t4"},
       {"t1", "t3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    std::vector<int> state;
    c.build(b, state);
    ASSERT_EQ(checkNnGraph(b.graph), "");
    const NnGraph whole = b.graph;
    const NnGraphCut cut = cutNnGraphAtState(std::move(b.graph), state);
    ASSERT_EQ(cut.error, "");
    EXPECT_EQ(results(cut.stateFree), c.stateFree);
    EXPECT_EQ(results(cut.dependent), c.dependent);
    EXPECT_EQ(names(cut.dependent, cut.dependent.inputs), c.dependentInputs);
    EXPECT_EQ(checkNnGraph(cut.stateFree), "");
    // Every input of the dependent part comes from somewhere, by name.
    ASSERT_EQ(cut.sources.size(), cut.dependent.inputs.size());
    for (size_t i = 0; i < cut.sources.size(); ++i) {
      const NnCutSource& s = cut.sources[i];
      const std::string& name = cut.dependent.tensors[static_cast<size_t>(cut.dependent.inputs[i])].name;
      if (s.graphInput >= 0) {
        EXPECT_EQ(whole.tensors[static_cast<size_t>(whole.inputs[static_cast<size_t>(s.graphInput)])].name, name);
      } else {
        ASSERT_GE(s.stateFreeOutput, 0);
        EXPECT_EQ(
            cut.stateFree.tensors[static_cast<size_t>(cut.stateFree.outputs[static_cast<size_t>(s.stateFreeOutput)])]
                .name,
            name);
      }
    }
    // Every output of the whole graph is found in one part, by name.
    ASSERT_EQ(cut.outputs.size(), whole.outputs.size());
    for (size_t k = 0; k < whole.outputs.size(); ++k) {
      const NnGraph& part = cut.outputs[k].inStateFree ? cut.stateFree : cut.dependent;
      EXPECT_EQ(part.tensors[static_cast<size_t>(part.outputs[static_cast<size_t>(cut.outputs[k].index)])].name,
                whole.tensors[static_cast<size_t>(whole.outputs[k])].name);
    }
  }
}

TEST(NnGraphCut, AStateThatIsNotAnInputIsRefused) {
  Builder b;
  const int x = b.input({1, 2, 2, 1});
  const int y = b.op(NnOpKind::relu, {x}, {1, 2, 2, 1});
  b.graph.outputs = {y};
  EXPECT_NE(cutNnGraphAtState(b.graph, {y}).error, "");
}

// Two convolutions into a recurrent add and a second sample from its state:
// the parts run in turn, the dependent one's inputs filled as the cut says,
// give the bytes of the whole graph run by the engine.
TEST(NnGraphCut, ThePartsRunInTurnGiveTheWholeGraphsBytes) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1, 1);
  Builder b;
  const int x = b.input({1, 6, 5, 3});
  const int s = b.input({1, 6, 5, 8});
  const int e = b.op(NnOpKind::hardSwish, {b.conv(x, 8)}, {1, 6, 5, 8});
  const int f = b.conv(e, 8);
  const int h = b.op(NnOpKind::tanh, {b.op(NnOpKind::add, {f, s}, {1, 6, 5, 8})}, {1, 6, 5, 8});
  const int o = b.op(NnOpKind::mul, {h, b.conv(x, 8)}, {1, 6, 5, 8});
  b.graph.outputs = {o, h};
  for (NnTensor& t : b.graph.tensors)
    for (float& v : t.data) v = dist(rng);
  NnLoadResult whole = loadNnGraph(b.graph, 1);
  ASSERT_TRUE(whole.model) << whole.error;
  NnGraphCut cut = cutNnGraphAtState(b.graph, {s});
  ASSERT_EQ(cut.error, "");
  NnLoadResult free = loadNnGraph(std::move(cut.stateFree), 1);
  NnLoadResult dependent = loadNnGraph(std::move(cut.dependent), 1);
  ASSERT_TRUE(free.model) << free.error;
  ASSERT_TRUE(dependent.model) << dependent.error;

  std::vector<float> state(nnElementCount({1, 6, 5, 8}), 0.0f);
  for (int sample = 0; sample < 2; ++sample) {
    SCOPED_TRACE(sample);
    std::vector<float> picture(nnElementCount({1, 6, 5, 3}));
    for (float& v : picture) v = dist(rng);
    std::copy(picture.begin(), picture.end(), modelInput(*whole.model, 0));
    std::copy(state.begin(), state.end(), modelInput(*whole.model, 1));
    ASSERT_TRUE(runModel(*whole.model));

    std::copy(picture.begin(), picture.end(), modelInput(*free.model, 0));
    ASSERT_TRUE(runModel(*free.model));
    for (size_t i = 0; i < cut.sources.size(); ++i) {
      const NnCutSource& from = cut.sources[i];
      const float* values = from.stateFreeOutput >= 0
                                ? modelOutput(*free.model, static_cast<size_t>(from.stateFreeOutput))
                            : from.graphInput == 1 ? state.data()
                                                   : picture.data();
      std::copy_n(values, modelInputInfo(*dependent.model, i).elementCount, modelInput(*dependent.model, i));
    }
    ASSERT_TRUE(runModel(*dependent.model));
    for (size_t k = 0; k < 2; ++k) {
      const NnModel& part = cut.outputs[k].inStateFree ? *free.model : *dependent.model;
      const float* got = modelOutput(part, static_cast<size_t>(cut.outputs[k].index));
      EXPECT_EQ(std::memcmp(got, modelOutput(*whole.model, k), state.size() * sizeof(float)), 0) << "output " << k;
    }
    std::copy_n(modelOutput(*whole.model, 1), state.size(), state.begin());
  }
}

TEST(NnMultiplyAdds, CountsTapsOfConvolutionsOnly) {
  Builder b;
  const int x = b.input({1, 8, 6, 4});
  // 3x3, 4 -> 5 channels, stride 2: 4 x 3 outputs of 5 values, 36 taps each.
  const int conv = b.op(NnOpKind::conv2d, {x, b.constant({5, 3, 3, 4}, 1), -1}, {1, 4, 3, 5});
  // 3x3 depthwise with multiplier 2: 8 x 6 x 8 outputs, 9 taps each.
  const int depthwise = b.op(NnOpKind::depthwiseConv2d, {x, b.constant({1, 3, 3, 8}, 1), -1}, {1, 8, 6, 8});
  // 2x2 transposed, 4 -> 3 channels: each of the 8 x 6 x 4 inputs meets 2 x 2 x 3 taps.
  const int transposed = b.op(NnOpKind::transposeConv2d, {x, b.constant({3, 2, 2, 4}, 1), -1}, {1, 16, 12, 3});
  const int sum = b.op(NnOpKind::add, {x, x}, {1, 8, 6, 4});
  const int pooled = b.op(NnOpKind::averagePool2d, {x}, {1, 4, 3, 4});
  const std::pair<int, double> expected[] = {
      {conv, 4 * 3 * 5 * 36.0}, {depthwise, 8 * 6 * 8 * 9.0}, {transposed, 8 * 6 * 4 * 12.0}, {sum, 0}, {pooled, 0}};
  for (const auto& [result, count] : expected) {
    for (const NnOp& op : b.graph.ops) {
      if (op.outputs[0] == result) {
        EXPECT_EQ(nnMultiplyAdds(b.graph, op), count) << nnOpKindName(op.kind);
      }
    }
  }
}

}  // namespace
}  // namespace zentro
