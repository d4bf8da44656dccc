// The XNNPACK definitions of the operator table's entries (nn_ops.cpp):
// each defines its operator as nodes of the subgraph a builder is filling,
// false after setting the builder's error. Implemented in nn_xnnpack.cpp.
#pragma once

#include "platform/nn/nn_ops.h"

namespace zentro {

bool xnnDefineConv2d(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineDepthwiseConv2d(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineTransposeConv2d(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineAdd(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineMul(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineSubtract(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineMinimum(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineMaximum(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineRelu(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineRelu6(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineHardSwish(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineTanh(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineSigmoid(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefinePrelu(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineMaxPool2d(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineAveragePool2d(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineMean(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefinePad(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineResizeBilinear(NnXnnBuilder& builder, const NnOp& op);
bool xnnDefineReshape(NnXnnBuilder& builder, const NnOp& op);

}  // namespace zentro
