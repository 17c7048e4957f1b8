#include "vision/tflite/fusion.h"

#include <cstring>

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
  // A PRELU with one constant slope per channel (`c` of them) that alone
  // reads the sum of ADD `add`: the ADD applies it as it stores.
  auto fold_prelu = [&](const OperatorDef& add, size_t c) {
    Fusion& a = fusion[static_cast<size_t>(add.index)];
    const OperatorDef* pr = sole_reader(add);
    if (!pr || pr->code != s::PRELU || pr->inputs.size() != 2 || pr->outputs.size() != 1 ||
        pr->inputs[1] < 0 || a.activation >= 0) {
      return;
    }
    const Tensor& alpha = t(pr->inputs[1]);
    size_t count = 1;
    for (int d : alpha.shape) count *= static_cast<size_t>(d);
    // Constant float32 slopes, or float16 ones that a DEQUANTIZE turns into
    // such at load (before the first run).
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
    // (The face models' blocks.)
    fold_prelu(r, static_cast<size_t>(padded[3]));
  }
  // An ADD of two tensors of one 4-d shape whose sum one such PRELU alone
  // reads (the face landmarkers' blocks): the same, one pass over the
  // pixels less (and none where the ADD folds into a 1x1 convolution).
  for (const OperatorDef& o : m.ops) {
    if (kernels == Kernels::xnnpack) break;
    if (o.code != s::ADD || o.inputs.size() != 2 || o.outputs.size() != 1 || o.inputs[0] < 0 ||
        o.inputs[1] < 0) {
      continue;
    }
    const Fusion& a = fusion[static_cast<size_t>(o.index)];
    if (a.short_channels[0] > 0 || a.short_channels[1] > 0) continue;
    const Shape& shape = t(o.outputs[0]).shape;
    if (shape.size() != 4 || t(o.inputs[0]).shape != shape || t(o.inputs[1]).shape != shape) {
      continue;
    }
    fold_prelu(o, static_cast<size_t>(shape[3]));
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
