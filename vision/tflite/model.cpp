/*
 * Turns the bytes of a model file into a ModelDef: the root table first, then the tensors of
 * subgraph 0, then its operators. The order matters, since tensor references in the input, output
 * and operator lists are checked against the tensor count. The tensor and operator arrays are
 * charged to table_bytes before they are allocated, so a small file cannot ask for unbounded
 * memory through its counts. Constant contents are not copied: the definitions point into the
 * caller's bytes.
 */
#include "vision/tflite/model.h"

namespace vision::tflite {

namespace s = schema;

// An empty shape gives 1 and a zero dimension gives 0. For tensors from parse_model the product
// cannot wrap, because it has already bounded the running product in the same order; [1, 224, 224,
// 3] gives 150528.
size_t TensorDef::element_count() const {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

std::string TensorDef::label() const {
  return "tensor '" + name + "' (#" + std::to_string(index) + ")";
}

// Reads code, custom_code and index, so parse_model sets these before it uses the label in a
// message.
std::string OperatorDef::label() const {
  std::string n = code == s::CUSTOM ? "custom operator '" + custom_code + "'" : s::op_name(code);
  return n + " (operator #" + std::to_string(index) + ")";
}

namespace {

std::vector<int> int_vector(const fb::Vector& v) {
  std::vector<int> out(v.size());
  for (uint32_t i = 0; i < v.size(); ++i) out[i] = v.at<int32_t>(i);
  return out;
}

void check_tensor_refs(const fb::Bytes& b, uint64_t at, const std::vector<int>& refs, size_t n,
                       bool allow_optional, const std::string& what) {
  for (int r : refs) {
    // With n = 3, indices 0 to 2 pass and 3 fails; -1 passes only where an optional input may be
    // left out.
    if ((r == -1 && allow_optional) || (r >= 0 && static_cast<size_t>(r) < n)) continue;
    b.fail(at, what + " names tensor " + std::to_string(r) + " of " + std::to_string(n));
  }
}

SparseDim parse_dim(const fb::Bytes& b, const fb::Table& t) {
  SparseDim d;
  d.format = t.scalar<int8_t>(s::dim_meta::format, 0);
  d.dense_size = t.scalar<int32_t>(s::dim_meta::dense_size, 0);
  // A dense dimension has no index vectors, so segments and indices stay at their defaults.
  if (d.format == 0) return d;
  if (d.format != 1) b.fail(t.pos(), "unknown sparse dimension format " + std::to_string(d.format));
  auto index_vector = [&](int type_id, int value_id, int& type, fb::Vector& out) {
    type = t.scalar<uint8_t>(type_id, 0);
    // Element width in bytes by type tag: tag 2 reads 2-byte elements. The tag must be checked to
    // lie in 1..3 before it indexes this array.
    static const uint32_t sizes[] = {0, 4, 2, 1};
    if (type < 1 || type > 3)
      b.fail(t.pos(), "unknown sparse index vector type " + std::to_string(type));
    fb::Table v = t.table(value_id);
    if (!v.valid()) b.fail(t.pos(), "sparse dimension without its index vector");
    out = v.vector(0, sizes[type]);
  };
  index_vector(s::dim_meta::segments_type, s::dim_meta::segments, d.segments_type, d.segments);
  index_vector(s::dim_meta::indices_type, s::dim_meta::indices, d.indices_type, d.indices);
  return d;
}

// Counts what the parsed tables take, refusing past the model's budget
// before the next table is read.
void charge_tables(ModelDef& m, size_t bytes, const fb::Bytes& b, uint64_t at) {
  // Compares with what is left instead of adding first, so a huge `bytes` cannot wrap the sum. The
  // subtraction cannot go below zero, as table_bytes grows here only after passing this test.
  if (bytes > kMaxModelBytes - m.table_bytes) {
    b.fail(at, "the model's tables would take more than the " + std::to_string(kMaxModelBytes) +
                   " bytes it may use");
  }
  m.table_bytes += bytes;
}

}  // namespace

ModelDef parse_model(const uint8_t* data, size_t size, const std::string& label) {
  ModelDef m;
  // The reader lives behind a pointer so that its address stays the same when the ModelDef is
  // moved; the tables are read through that address.
  m.bytes = std::make_unique<fb::Bytes>(data, size, label);
  const fb::Bytes& b = *m.bytes;
  // The size test comes first, as the comparison reads bytes 4 to 7.
  if (size < 8 || std::memcmp(data + 4, "TFL3", 4) != 0) {
    throw ModelError(label + ": not a TFLite model (no \"TFL3\" file identifier at byte offset 4)");
  }
  fb::Table root = fb::Table::root(&b);
  fb::Vector codes = root.vector(s::model::operator_codes, 4);
  fb::Vector subgraphs = root.vector(s::model::subgraphs, 4);
  fb::Vector buffers = root.vector(s::model::buffers, 4);
  if (subgraphs.empty()) b.fail(root.pos(), "model has no subgraph");
  fb::Table sg = subgraphs.table(0);

  // Tensors.
  fb::Vector tensors = sg.vector(s::subgraph::tensors, 4);
  // Charged before the resize, because the count comes from the file and would otherwise set the
  // size of the allocation unchecked.
  charge_tables(m, size_t{tensors.size()} * sizeof(TensorDef), b, sg.pos());
  m.tensors.resize(tensors.size());
  for (uint32_t i = 0; i < tensors.size(); ++i) {
    fb::Table t = tensors.table(i);
    TensorDef& d = m.tensors[i];
    d.index = static_cast<int>(i);
    d.offset = t.pos();
    // The name is charged before it is copied: many tensors may point at one long string, and each
    // gets its own copy.
    charge_tables(m, t.vector(s::tensor::name, 1).size(), b, t.pos());
    d.name = t.string(s::tensor::name);
    const fb::Vector shape = t.vector(s::tensor::shape, 4);
    if (shape.size() > kMaxTensorRank) {
      b.fail(t.pos(), d.label() + " has rank " + std::to_string(shape.size()) + ", more than the " +
                          std::to_string(kMaxTensorRank) + " we run");
    }
    charge_tables(m, shape.size() * sizeof(int), b, t.pos());
    d.shape = int_vector(shape);
    d.type = t.scalar<int8_t>(s::tensor::type, 0);
    d.is_variable = t.scalar<uint8_t>(s::tensor::is_variable, 0) != 0;
    size_t count = 1;
    for (int dim : d.shape) {
      if (dim < 0) b.fail(t.pos(), d.label() + " has a negative dimension " + std::to_string(dim));
      // Dividing the limit keeps the product from overflowing. 8192 x 8192 is exactly 2^26 and
      // passes; a further dimension of 2 fails, as 2^26 exceeds 2^25. A zero dimension skips the
      // division and makes the count 0.
      if (dim != 0 && count > kMaxTensorElements / static_cast<size_t>(dim)) {
        b.fail(t.pos(), d.label() + " is too large");
      }
      count *= static_cast<size_t>(dim);
    }
    fb::Table q = t.table(s::tensor::quantization);
    // A quantization table without scales does not make the tensor quantized.
    if (q.valid()) d.quantized = !q.vector(s::quant::scale, 4).empty();
    uint32_t buf = t.scalar<uint32_t>(s::tensor::buffer, 0);
    // Buffer 0, also the default when the field is absent, means no constant contents, so data
    // stays null.
    if (buf != 0) {
      if (buf >= buffers.size()) {
        b.fail(t.pos(), d.label() + " names buffer " + std::to_string(buf) + " of " +
                            std::to_string(buffers.size()));
      }
      fb::Table bt = buffers.table(buf);
      uint64_t ext_off = bt.scalar<uint64_t>(s::buffer::offset, 0);
      uint64_t ext_size = bt.scalar<uint64_t>(s::buffer::size, 0);
      // Offsets above 1 place the contents outside the FlatBuffer tables, counted from the start
      // of the file; 0 and 1 mean they are stored inline. The range is checked before the pointer
      // is formed.
      if (ext_off > 1) {
        b.need(ext_off, ext_size, "external buffer");
        d.data = data + ext_off;
        d.data_size = static_cast<size_t>(ext_size);
        d.data_offset = ext_off;
      } else {
        fb::Vector v = bt.vector(s::buffer::data, 1);
        // An empty inline vector leaves data null, just as buffer 0 does.
        if (!v.empty()) {
          d.data = v.raw();
          d.data_size = v.size();
          d.data_offset = v.offset();
        }
      }
    }
    fb::Table sp = t.table(s::tensor::sparsity);
    if (sp.valid()) {
      d.sparse = true;
      const fb::Vector order = sp.vector(s::sparsity::traversal_order, 4);
      const fb::Vector blocks = sp.vector(s::sparsity::block_map, 4);
      const fb::Vector dims = sp.vector(s::sparsity::dim_metadata, 4);
      if (order.size() > kMaxTensorRank || blocks.size() > kMaxTensorRank ||
          dims.size() > kMaxTensorRank) {
        b.fail(sp.pos(), d.label() + " has sparsity metadata for more than " +
                             std::to_string(kMaxTensorRank) + " dimensions");
      }
      // The two int lists are charged at their largest allowed length, 16 entries each, whatever
      // they hold; the dimensions are charged by their real count.
      charge_tables(m, dims.size() * sizeof(SparseDim) + 2 * kMaxTensorRank * sizeof(int), b,
                    sp.pos());
      d.traversal_order = int_vector(order);
      d.block_map = int_vector(blocks);
      for (uint32_t k = 0; k < dims.size(); ++k) d.dims.push_back(parse_dim(b, dims.table(k)));
    }
  }
  const size_t nt = m.tensors.size();
  m.inputs = int_vector(sg.vector(s::subgraph::inputs, 4));
  m.outputs = int_vector(sg.vector(s::subgraph::outputs, 4));
  // Neither subgraph list may hold -1: an input or output of the whole model has to be a real
  // tensor.
  check_tensor_refs(b, sg.pos(), m.inputs, nt, false, "subgraph input list");
  check_tensor_refs(b, sg.pos(), m.outputs, nt, false, "subgraph output list");

  // Operators.
  fb::Vector ops = sg.vector(s::subgraph::operators, 4);
  charge_tables(m, size_t{ops.size()} * sizeof(OperatorDef), b, sg.pos());
  m.ops.resize(ops.size());
  for (uint32_t i = 0; i < ops.size(); ++i) {
    fb::Table o = ops.table(i);
    OperatorDef& d = m.ops[i];
    d.index = static_cast<int>(i);
    d.offset = o.pos();
    uint32_t ci = o.scalar<uint32_t>(s::op::opcode_index, 0);
    // Checked before the code table is read, as the index comes straight from the file.
    if (ci >= codes.size()) {
      b.fail(o.pos(), "operator #" + std::to_string(i) + " names operator code " +
                          std::to_string(ci) + " of " + std::to_string(codes.size()));
    }
    fb::Table c = codes.table(ci);
    int dep = c.scalar<int8_t>(s::opcode::deprecated_builtin_code, 0);
    int code = c.scalar<int32_t>(s::opcode::builtin_code, 0);
    // Old files fill only the 8-bit field and leave the other at 0; codes too large for 8 bits are
    // in the 32-bit field, with 127 as a placeholder in the old one. The larger is the real code:
    // 3 and 0 give 3, 127 and 150 give 150.
    d.code = std::max(dep, code);
    if (d.code == s::CUSTOM) d.custom_code = c.string(s::opcode::custom_code);
    const fb::Vector ins = o.vector(s::op::inputs, 4), outs = o.vector(s::op::outputs, 4);
    // Widened to size_t before adding, so two large 32-bit counts cannot wrap.
    charge_tables(m, (size_t{ins.size()} + outs.size()) * sizeof(int), b, o.pos());
    d.inputs = int_vector(ins);
    d.outputs = int_vector(outs);
    check_tensor_refs(b, o.pos(), d.inputs, nt, true, d.label() + " input list");
    check_tensor_refs(b, o.pos(), d.outputs, nt, false, d.label() + " output list");
    d.options_type = o.scalar<uint8_t>(s::op::builtin_options_type, 0);
    // A zero type tag means no options were stored, and the table stays invalid.
    if (d.options_type != 0) d.options = o.table(s::op::builtin_options);
  }
  return m;
}

}  // namespace vision::tflite
