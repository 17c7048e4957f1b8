// Writes small TFLite model files for tests and fuzz seeds: a FlatBuffer
// writer that lays each object out before its children (every uoffset then
// points forward), and a TinyModel description of tensors and operators.
// An object listed several times in one vector is written once, every slot
// pointing at it (as FlatBuffers allow).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vision/tflite/schema.h"

namespace vision::tflite::testing {

// Declared ahead of its definition because FbRef names it and FbObj itself holds FbRefs. Sharing
// one pointer in several places is what lets the writer recognise a repeated object by its
// address.
struct FbObj;
using FbRef = std::shared_ptr<FbObj>;

// One node of the graph to be written. `kind` decides which members FbWriter::emit reads; the
// others are ignored. The graph must have no cycles, since emit recurses into children without
// marking objects it is still writing.
struct FbObj {
  enum Kind { Table, Bytes, Refs, String } kind = Table;
  // Table: scalar fields (raw little-endian bytes) and reference fields.
  std::map<int, std::vector<uint8_t>> scalars;
  // Keep each id in `scalars` or in `refs`, never in both: the layout gives an id one slot, sized
  // by the scalar if there is one. The pointers must not be null, as emit dereferences them.
  std::map<int, FbRef> refs;
  // Bytes: a vector of scalars of `elem` bytes each; String: the characters.
  std::vector<uint8_t> bytes;
  size_t elem = 1;
  // Refs: a vector of tables / strings.
  std::vector<FbRef> items;

  // The width of T becomes the width of the field in the file, so callers spell it out, as in
  // set<int8_t>. The bytes are copied as the host holds them, which is the file's order only on a
  // little-endian machine. A zero is stored like any other value, and a second set of the same id
  // replaces the first.
  template <class T>
  FbObj& set(int id, T v) {
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    scalars[id] = b;
    return *this;
  }
  FbObj& ref(int id, FbRef r) {
    refs[id] = std::move(r);
    return *this;
  }
};

inline FbRef fb_table() { return std::make_shared<FbObj>(); }
template <class T>
FbRef fb_vector(const std::vector<T>& v) {
  auto o = std::make_shared<FbObj>();
  o->kind = FbObj::Bytes;
  o->elem = sizeof(T);
  o->bytes.resize(v.size() * sizeof(T));
  // An empty vector may have a null data(), so the copy is skipped; the object is still written,
  // with a count of 0.
  if (!v.empty()) std::memcpy(o->bytes.data(), v.data(), o->bytes.size());
  return o;
}
inline FbRef fb_bytes(std::vector<uint8_t> b) {
  auto o = std::make_shared<FbObj>();
  o->kind = FbObj::Bytes;
  o->bytes = std::move(b);
  return o;
}
inline FbRef fb_refs(std::vector<FbRef> items) {
  auto o = std::make_shared<FbObj>();
  o->kind = FbObj::Refs;
  o->items = std::move(items);
  return o;
}
inline FbRef fb_string(const std::string& s) {
  auto o = std::make_shared<FbObj>();
  o->kind = FbObj::String;
  o->bytes.assign(s.begin(), s.end());
  return o;
}

// Builds one buffer front to back. Places are kept as offsets into `_buf`, not pointers, because
// it reallocates as it grows.
class FbWriter {
 public:
  // The whole buffer: root offset, file identifier, then the root table.
  static std::vector<uint8_t> finish(const FbRef& root, const char ident[5] = "TFL3") {
    FbWriter w;
    w.put<uint32_t>(0);
    // Exactly four characters are copied, without a terminator, so `ident` must hold at least
    // four.
    w._buf.insert(w._buf.end(), ident, ident + 4);
    size_t at = w.emit(*root);
    // The root offset sits at position 0, so the distance to the root table equals its position.
    w.patch(0, static_cast<uint32_t>(at));
    return w._buf;
  }

 private:
  std::vector<uint8_t> _buf;
  // Filled and consulted only for the items of Refs vectors. A child reached through a table's
  // field is written anew for each field that names it.
  std::map<const FbObj*, size_t> _written;  // where each object went

  template <class T>
  void put(T v) {
    size_t at = _buf.size();
    _buf.resize(at + sizeof(T));
    std::memcpy(_buf.data() + at, &v, sizeof(T));
  }
  void align(size_t a) {
    while (_buf.size() % a) _buf.push_back(0);
  }
  void patch(size_t at, uint32_t v) { std::memcpy(_buf.data() + at, &v, 4); }
  // A uoffset is unsigned and counted from its own slot, so `target` has to lie after `slot`.
  void patch_ref(size_t slot, size_t target) { patch(slot, static_cast<uint32_t>(target - slot)); }

  size_t emit(const FbObj& o) {
    switch (o.kind) {
      case FbObj::Bytes: {
        // Pads so that the elements, not the 4-byte count before them, start on a multiple of 16
        // (or of `elem` if larger). With 20 bytes written, 8 zeros follow, the count takes 28 to
        // 31 and the data starts at 32.
        size_t a = std::max<size_t>(o.elem, 4);
        align(4);
        while ((_buf.size() + 4) % std::max<size_t>(a, 16)) _buf.push_back(0);
        size_t at = _buf.size();
        // The count is in elements: 12 bytes of int32 give 3.
        put<uint32_t>(static_cast<uint32_t>(o.bytes.size() / o.elem));
        _buf.insert(_buf.end(), o.bytes.begin(), o.bytes.end());
        return at;
      }
      case FbObj::String: {
        align(4);
        size_t at = _buf.size();
        put<uint32_t>(static_cast<uint32_t>(o.bytes.size()));
        _buf.insert(_buf.end(), o.bytes.begin(), o.bytes.end());
        // The closing zero is not part of the length written above.
        _buf.push_back(0);
        return at;
      }
      case FbObj::Refs: {
        align(4);
        size_t at = _buf.size();
        put<uint32_t>(static_cast<uint32_t>(o.items.size()));
        // All slots are reserved before any item is written: they must be contiguous, and emit
        // appends to the same buffer.
        std::vector<size_t> slots;
        for (size_t i = 0; i < o.items.size(); ++i) {
          slots.push_back(_buf.size());
          put<uint32_t>(0);
        }
        for (size_t i = 0; i < o.items.size(); ++i) {
          // An earlier copy is reused only if it lies after this slot. One written before it, for
          // another vector, cannot be reached by a forward offset, so the item is written again
          // and the newer place recorded.
          auto done = _written.find(o.items[i].get());
          const size_t target = done != _written.end() && done->second > slots[i]
                                    ? done->second
                                    : (_written[o.items[i].get()] = emit(*o.items[i]));
          patch_ref(slots[i], target);
        }
        return at;
      }
      case FbObj::Table:
      default: {
        // Layout inside the table: the soffset, then fields by id, each aligned.
        int max_id = -1;
        for (auto& [id, v] : o.scalars) max_id = std::max(max_id, id);
        for (auto& [id, v] : o.refs) max_id = std::max(max_id, id);
        // Ids without a field keep offset 0, which a reader takes as absent and answers with the
        // default. A table with no fields has max_id -1 and an empty list here.
        std::vector<uint16_t> field_off(static_cast<size_t>(max_id + 1), 0);
        size_t size = 4;
        std::map<int, size_t> where;
        for (int id = 0; id <= max_id; ++id) {
          size_t len = o.scalars.count(id) ? o.scalars.at(id).size() : o.refs.count(id) ? 4 : 0;
          if (!len) continue;
          // Each field is aligned to its own size, up to 8. A 1-byte field 0 and a 4-byte field 1
          // land at 4 and 8, for a table of 12 bytes.
          size_t a = std::min<size_t>(len, 8);
          while (size % a) ++size;
          where[id] = size;
          field_off[static_cast<size_t>(id)] = static_cast<uint16_t>(size);
          size += len;
        }
        while (size % 4) ++size;
        align(2);
        size_t vt = _buf.size();
        put<uint16_t>(static_cast<uint16_t>(4 + 2 * field_off.size()));
        put<uint16_t>(static_cast<uint16_t>(size));
        for (uint16_t f : field_off) put<uint16_t>(f);
        // Offsets inside the table were aligned from its start, so the start itself needs the
        // largest field alignment, 8.
        align(8);
        size_t at = _buf.size();
        _buf.resize(at + size, 0);
        // Positive because the vtable comes first; a reader subtracts it from the table's position
        // to find the vtable.
        int32_t soff = static_cast<int32_t>(at - vt);
        std::memcpy(_buf.data() + at, &soff, 4);
        for (auto& [id, v] : o.scalars)
          std::memcpy(_buf.data() + at + where[id], v.data(), v.size());
        // The table's bytes are already reserved, so each child is appended after it. The slot is
        // patched once emit has returned, through the buffer's current address.
        for (auto& [id, r] : o.refs) patch_ref(at + where[id], emit(*r));
        return at;
      }
    }
  }
};

// A one-subgraph model described by its tensors and operators.
struct TinyModel {
  struct Tensor {
    std::string name;
    std::vector<int> shape;
    int type = 0;               // TensorType
    std::vector<uint8_t> data;  // constant contents (empty: none)
    FbRef sparsity;             // SparsityParameters table, or null
    FbRef quantization;         // QuantizationParameters table, or null
  };
  struct Op {
    int code = 0;
    std::vector<int> inputs, outputs;
    // Written only when `options` is set, so that the union's type and value appear together or
    // not at all.
    int options_type = 0;
    FbRef options;  // option table, or null
    std::string custom_code;
  };
  // A position in this list is the id that operators and the model's inputs and outputs use.
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  // Not derived from the operators: the caller fills both.
  std::vector<int> inputs, outputs;

  int tensor(const std::string& name, std::vector<int> shape, int type = 0) {
    tensors.push_back({name, std::move(shape), type, {}, nullptr, nullptr});
    return static_cast<int>(tensors.size() - 1);
  }
  // T has to match `type`, and the number of values the shape; neither is checked, and the bytes
  // are stored as they are.
  template <class T>
  int constant(const std::string& name, std::vector<int> shape, const std::vector<T>& values,
               int type) {
    int id = tensor(name, std::move(shape), type);
    tensors.back().data.resize(values.size() * sizeof(T));
    std::memcpy(tensors.back().data.data(), values.data(), tensors.back().data.size());
    return id;
  }
  int floats(const std::string& name, std::vector<int> shape, const std::vector<float>& v) {
    return constant(name, std::move(shape), v, 0);
  }
  int ints(const std::string& name, std::vector<int> shape, const std::vector<int32_t>& v) {
    return constant(name, std::move(shape), v, 2);
  }
  // Leaves custom_code empty; set it on ops.back() for a custom operator.
  void op(int code, std::vector<int> in, std::vector<int> out, int options_type = 0,
          FbRef options = nullptr) {
    ops.push_back({code, std::move(in), std::move(out), options_type, std::move(options), {}});
  }

  // Turns the description into an FbObj graph and writes it. Indices, shapes and types go out as
  // given, without validation, so a malformed model can be described too. The description is
  // unchanged and can be built again.
  std::vector<uint8_t> build() const {
    namespace s = schema;
    std::vector<FbRef> codes, fb_ops, fb_tensors, buffers;
    // A tensor without data sets no buffer field, which reads as 0, so this entry must stay first.
    buffers.push_back(fb_table());  // buffer 0: empty
    std::map<std::pair<int, std::string>, int> code_index;
    for (const Op& o : ops) {
      // Operators of the same code and custom name share one entry; the name is in the key because
      // custom operators can share a code.
      auto key = std::make_pair(o.code, o.custom_code);
      if (!code_index.count(key)) {
        code_index[key] = static_cast<int>(codes.size());
        auto c = fb_table();
        // This older field is one signed byte, so larger codes are capped: 150 is stored as 127
        // here and in full in builtin_code.
        c->set<int8_t>(s::opcode::deprecated_builtin_code,
                       static_cast<int8_t>(std::min(o.code, 127)));
        c->set<int32_t>(s::opcode::builtin_code, o.code);
        c->set<int32_t>(s::opcode::version, 1);
        if (!o.custom_code.empty()) c->ref(s::opcode::custom_code, fb_string(o.custom_code));
        codes.push_back(c);
      }
      auto fo = fb_table();
      fo->set<uint32_t>(s::op::opcode_index, static_cast<uint32_t>(code_index[key]));
      fo->ref(s::op::inputs, fb_vector(o.inputs));
      fo->ref(s::op::outputs, fb_vector(o.outputs));
      if (o.options) {
        fo->set<uint8_t>(s::op::builtin_options_type, static_cast<uint8_t>(o.options_type));
        fo->ref(s::op::builtin_options, o.options);
      }
      fb_ops.push_back(fo);
    }
    for (const Tensor& t : tensors) {
      auto ft = fb_table();
      ft->ref(s::tensor::shape, fb_vector(t.shape));
      ft->set<int8_t>(s::tensor::type, static_cast<int8_t>(t.type));
      ft->ref(s::tensor::name, fb_string(t.name));
      if (!t.data.empty()) {
        auto b = fb_table();
        b->ref(s::buffer::data, fb_bytes(t.data));
        // The index is taken before the push, so the first constant gets 1.
        ft->set<uint32_t>(s::tensor::buffer, static_cast<uint32_t>(buffers.size()));
        buffers.push_back(b);
      }
      if (t.sparsity) ft->ref(s::tensor::sparsity, t.sparsity);
      if (t.quantization) ft->ref(s::tensor::quantization, t.quantization);
      fb_tensors.push_back(ft);
    }
    auto sg = fb_table();
    sg->ref(s::subgraph::tensors, fb_refs(fb_tensors));
    sg->ref(s::subgraph::inputs, fb_vector(inputs));
    sg->ref(s::subgraph::outputs, fb_vector(outputs));
    sg->ref(s::subgraph::operators, fb_refs(fb_ops));
    auto model = fb_table();
    model->set<uint32_t>(s::model::version, 3);
    model->ref(s::model::operator_codes, fb_refs(codes));
    model->ref(s::model::subgraphs, fb_refs({sg}));
    model->ref(s::model::buffers, fb_refs(buffers));
    return FbWriter::finish(model);
  }
};

}  // namespace vision::tflite::testing
