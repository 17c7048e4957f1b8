#include "vision/tflite/fusion.h"

#include <cstring>

#include "vision/tflite/kernels.h"

namespace vision::tflite {

namespace s = schema;

std::vector<Fusion> plan_fusions(const ModelDef& m,
                                 const std::vector<std::unique_ptr<Tensor>>& tensors,
                                 Kernels kernels) {
  std::vector<Fusion> fusion(m.ops.size());
  auto t = [&](int id) -> const Tensor& { return *tensors[static_cast<size_t>(id)]; };
  // Readers of each tensor (graph outputs count as readers).
  std::vector<int> readers(m.tensors.size(), 0), reader_op(m.tensors.size(), -1);
  for (const OperatorDef& o : m.ops) {
    for (int id : o.inputs) {
      if (id < 0) continue;
      ++readers[static_cast<size_t>(id)];
      reader_op[static_cast<size_t>(id)] = o.index;
    }
  }
  for (int id : m.outputs) readers[static_cast<size_t>(id)] += 2;
  auto sole_reader = [&](const OperatorDef& o) -> const OperatorDef* {
    if (o.outputs.size() != 1) return nullptr;
    size_t id = static_cast<size_t>(o.outputs[0]);
    if (readers[id] != 1 || t(o.outputs[0]).kind != Tensor::Unset) return nullptr;
    const OperatorDef& r = m.ops[static_cast<size_t>(reader_op[id])];
    if (r.index <= o.index || r.inputs.empty() || r.inputs[0] != o.outputs[0]) return nullptr;
    return &r;
  };
  for (const OperatorDef& o : m.ops) {
    for (size_t k = 0; k < 2 && k < o.inputs.size(); ++k) {
      const int id = o.inputs[k];
      fusion[static_cast<size_t>(o.index)].sole[k] =
          id >= 0 && readers[static_cast<size_t>(id)] == 1 && t(id).kind == Tensor::Unset;
    }
  }
  // Folds the PRELU that alone reads the output of `r` (an ADD or a
  // convolution, `c` channels) into it, where its slopes are one constant per channel: float32, or
  // float16 ones that a DEQUANTIZE turns into such at load (before the
  // first run).
  auto fold_prelu = [&](const OperatorDef& r, size_t c) {
    Fusion& a = fusion[static_cast<size_t>(r.index)];
    const OperatorDef* pr = sole_reader(r);
    if (!pr || pr->code != s::PRELU || pr->inputs.size() != 2 || pr->outputs.size() != 1 ||
        pr->inputs[1] < 0 || a.activation >= 0) {
      return;
    }
    const Tensor& alpha = t(pr->inputs[1]);
    size_t count = 1;
    for (int d : alpha.shape) count *= static_cast<size_t>(d);
    bool constant = alpha.kind == Tensor::Const &&
                    alpha.type == static_cast<int>(s::TensorType::FLOAT32) && !alpha.f32.empty();
    for (const OperatorDef& q : m.ops) {
      if (constant) break;
      constant = q.code == s::DEQUANTIZE && q.outputs.size() == 1 &&
                 q.outputs[0] == pr->inputs[1] && q.inputs.size() == 1 && q.inputs[0] >= 0 &&
                 t(q.inputs[0]).kind == Tensor::Const;
    }
    if (!constant || count != c || alpha.shape.empty() ||
        static_cast<size_t>(alpha.shape.back()) != c) {
      return;
    }
    a.activation = kFusedPrelu;
    a.output = pr->outputs[0];
    fusion[static_cast<size_t>(pr->index)].dropped = true;
  };
  // A zero PAD after the last channels of a 4-d tensor that one ADD reads
  // (the other input of the padded shape): the ADD reads the shorter
  // tensor and takes zeros for the missing channels, the same sums (an
  // x + 0.0 where the PAD wrote a zero) without the padded copy.
  for (const OperatorDef& o : m.ops) {
    if (kernels == Kernels::xnnpack) break;
    if (o.code != s::PAD || o.inputs.size() != 2 || o.outputs.size() != 1 || o.inputs[0] < 0 ||
        o.inputs[1] < 0) {
      continue;
    }
    const size_t id = static_cast<size_t>(o.outputs[0]);
    if (readers[id] != 1 || t(o.outputs[0]).kind != Tensor::Unset) continue;
    const OperatorDef& r = m.ops[static_cast<size_t>(reader_op[id])];
    if (r.code != s::ADD || r.index <= o.index || r.inputs.size() != 2 || r.outputs.size() != 1) {
      continue;
    }
    const size_t k = r.inputs[0] == o.outputs[0] ? 0 : 1;
    const int other = r.inputs[1 - k];
    const Tensor& x = t(o.inputs[0]);
    const Tensor& p = t(o.inputs[1]);
    if (other < 0 || x.kind == Tensor::Const || x.shape.size() != 4 || p.kind != Tensor::Const ||
        p.type != static_cast<int>(s::TensorType::INT32) || p.byte_size() != 32) {
      continue;
    }
    int32_t v[8];
    std::memcpy(v, p.bytes(), 32);
    bool channels_after = v[7] > 0 && v[7] <= (1 << 16);
    for (int i = 0; i < 7; ++i) channels_after = channels_after && v[i] == 0;
    if (!channels_after) continue;
    Shape padded = x.shape;
    padded[3] += v[7];
    if (t(o.outputs[0]).shape != padded || t(other).shape != padded) continue;
    Fusion& a = fusion[static_cast<size_t>(r.index)];
    (k == 0 ? a.input : a.input1) = o.inputs[0];
    a.short_channels[k] = v[7];
    fusion[static_cast<size_t>(o.index)].dropped = true;
    // A PRELU with one constant slope per channel that alone reads the sum
    // (the face models' blocks): the ADD applies it as it stores.
    fold_prelu(r, static_cast<size_t>(padded[3]));
  }
  // The same for an ADD of two tensors of one shape (the face models'
  // residual blocks): with the ADD folded into the 1x1 before it, the PRELU
  // is one pass over the pixels less.
  for (const OperatorDef& o : m.ops) {
    if (kernels == Kernels::xnnpack) break;
    if (o.code != s::ADD || o.inputs.size() != 2 || o.outputs.size() != 1 || o.inputs[0] < 0 ||
        o.inputs[1] < 0) {
      continue;
    }
    const Fusion& a = fusion[static_cast<size_t>(o.index)];
    if (a.short_channels[0] > 0 || a.short_channels[1] > 0) continue;
    const Shape& y = t(o.outputs[0]).shape;
    if (y.size() != 4 || t(o.inputs[0]).shape != y || t(o.inputs[1]).shape != y) continue;
    fold_prelu(o, static_cast<size_t>(y[3]));
  }
  // A convolution of ours, depthwise or with a window (the face models'
  // stem and blocks), applies such a PRELU after its clamp as it stores:
  // the shapes build_conv gives to those kernels (others keep the PRELU).
  for (const OperatorDef& o : m.ops) {
    if (kernels == Kernels::xnnpack) break;
    const bool dw = o.code == s::DEPTHWISE_CONV_2D;
    if ((!dw && o.code != s::CONV_2D) || o.inputs.size() < 2 || o.outputs.size() != 1 ||
        o.inputs[0] < 0 || o.inputs[1] < 0 || !o.options.valid() ||
        o.options_type != (dw ? s::DepthwiseConv2DOptions : s::Conv2DOptions)) {
      continue;
    }
    const Shape& x = t(o.inputs[0]).shape;
    const Shape& w = t(o.inputs[1]).shape;
    const Shape& y = t(o.outputs[0]).shape;
    if (x.size() != 4 || w.size() != 4 || y.size() != 4) continue;
    const int dilw = o.options.scalar<int32_t>(dw ? 5 : 4, 1);
    const int dilh = o.options.scalar<int32_t>(dw ? 6 : 5, 1);
    const int sw = o.options.scalar<int32_t>(1, 0), sh = o.options.scalar<int32_t>(2, 0);
    const int ic = x[3], oc = w[dw ? 3 : 0];
    if (dilw != 1 || dilh != 1 || y[3] != oc) continue;
    if (dw) {
      if (oc != ic || !kernels::own_depthwise(kernels::conv_isa(kernels), ic)) continue;
    } else {
      // Not a 1x1 at stride 1 (the matrix product) nor a narrow one.
      const bool window = w[1] != 1 || w[2] != 1 || sw != 1 || sh != 1;
      if (!kernels::own_conv(kernels::conv_isa(kernels)) || w[3] != ic || !window ||
          (oc <= 2 && ic % 8 == 0)) {
        continue;
      }
    }
    fold_prelu(o, static_cast<size_t>(oc));
  }
  for (const OperatorDef& o : m.ops) {
    const OperatorDef* r = sole_reader(o);
    if (!r) continue;
    Fusion& f = fusion[static_cast<size_t>(o.index)];
    switch (o.code) {
      case s::CONV_2D:
      case s::DEPTHWISE_CONV_2D:
      case s::FULLY_CONNECTED:
      case s::ADD:
      case s::SUB:
      case s::MUL:
      case s::DIV:
      case s::MAX_POOL_2D:
      case s::AVERAGE_POOL_2D:
      case s::CONCATENATION:
        if ((r->code == s::RELU || r->code == s::RELU6) && r->inputs.size() == 1 &&
            r->outputs.size() == 1 && f.activation < 0) {
          f.activation = r->code == s::RELU ? s::ACT_RELU : s::ACT_RELU6;
          f.output = r->outputs[0];
          fusion[static_cast<size_t>(r->index)].dropped = true;
        }
        break;
      case s::PAD: {
        if (f.dropped) break;
        if ((r->code != s::CONV_2D && r->code != s::DEPTHWISE_CONV_2D)) break;
        if (o.inputs.size() != 2 || o.inputs[1] < 0 || o.inputs[0] < 0) break;
        const Tensor& x = t(o.inputs[0]);
        const Tensor& p = t(o.inputs[1]);
        if (x.shape.size() != 4 || p.kind != Tensor::Const ||
            p.type != static_cast<int>(s::TensorType::INT32) || p.byte_size() != 32) {
          break;
        }
        int32_t v[8];
        std::memcpy(v, p.bytes(), 32);
        bool spatial_only = v[0] == 0 && v[1] == 0 && v[6] == 0 && v[7] == 0;
        bool sane = true;
        for (int k = 2; k < 6; ++k) sane = sane && v[k] >= 0 && v[k] <= 64;
        if (!spatial_only || !sane) break;
        Fusion& c = fusion[static_cast<size_t>(r->index)];
        c.input = o.inputs[0];
        c.pad = {v[2], v[3], v[4], v[5]};
        f.dropped = true;
        break;
      }
      default:
        break;
    }
  }
  return fusion;
}

}  // namespace vision::tflite
