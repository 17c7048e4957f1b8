// The parsed, validated view of a TFLite model file: tensors, operators and
// their option tables, pointing into the file bytes. Parsing checks every
// offset, index and size; the executor (graph.h) checks operator semantics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vision/tflite/flatbuffer.h"
#include "vision/tflite/float_buffer.h"
#include "vision/tflite/schema.h"

namespace vision::tflite {

// Largest tensor we accept, in elements (256 MiB of float32), and the most
// dimensions (no model of ours has more than 6; the bound keeps every walk
// over the dimensions, the sparse ones included, short).
inline constexpr size_t kMaxTensorElements = size_t{1} << 26;
inline constexpr size_t kMaxTensorRank = 16;

struct SparseDim {
  int format = 0;                           // 0 dense, 1 CSR
  int dense_size = 0;                       // dense dims
  int segments_type = 0, indices_type = 0;  // SparseIndexVector tags (CSR dims)
  fb::Vector segments, indices;
};

struct TensorDef {
  int index = 0;
  std::string name;
  std::vector<int> shape;
  int type = 0;
  uint64_t offset = 0;            // of the tensor table in the file
  const uint8_t* data = nullptr;  // constant contents, or null
  size_t data_size = 0;
  uint64_t data_offset = 0;
  bool quantized = false;  // carries quantisation scales
  bool is_variable = false;
  bool sparse = false;
  std::vector<int> traversal_order, block_map;
  std::vector<SparseDim> dims;

  size_t element_count() const;
  // "tensor 'name' (#index)" for messages.
  std::string label() const;
};

struct OperatorDef {
  int index = 0;
  int code = 0;
  std::string custom_code;
  std::vector<int> inputs, outputs;  // -1: optional input left out
  int options_type = 0;
  fb::Table options;  // invalid when absent
  uint64_t offset = 0;
  // "CONV_2D (operator #index)" for messages.
  std::string label() const;
};

struct ModelDef {
  std::unique_ptr<fb::Bytes> bytes;
  std::vector<TensorDef> tensors;
  std::vector<OperatorDef> ops;
  std::vector<int> inputs, outputs;
  // Memory the tables above take; counted against the model's budget (a
  // file can point many entries at one shared table).
  size_t table_bytes = 0;
  const std::string& label() const { return bytes->label(); }
};

// Parses the first subgraph of a model in `data` (which must outlive the
// result). Throws ModelError naming the byte offset, tensor or operator.
ModelDef parse_model(const uint8_t* data, size_t size, const std::string& label);

}  // namespace vision::tflite
