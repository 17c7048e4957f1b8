// Facts of the TFLite model format (FlatBuffer, file identifier "TFL3" at
// bytes 4..8), written down for our reader: table field ids, enums and the
// builtin operator codes we name. Field ids count from 0 in declaration
// order; a union takes two ids (type tag, then value).
//
// Model:            0 version:uint  1 operator_codes:[OperatorCode]
//                   2 subgraphs:[SubGraph]  3 description:string
//                   4 buffers:[Buffer]  5 metadata_buffer:[int]
//                   6 metadata:[Metadata]  7 signature_defs:[SignatureDef]
// OperatorCode:     0 deprecated_builtin_code:int8  1 custom_code:string
//                   2 version:int  3 builtin_code:int32
//                   (the code is the larger of the two code fields)
// SubGraph:         0 tensors:[Tensor]  1 inputs:[int]  2 outputs:[int]
//                   3 operators:[Operator]  4 name:string
// Tensor:           0 shape:[int]  1 type:TensorType(int8)  2 buffer:uint
//                   3 name:string  4 quantization:QuantizationParameters
//                   5 is_variable:bool  6 sparsity:SparsityParameters
//                   7 shape_signature:[int]
// Buffer:           0 data:[ubyte]  1 offset:ulong  2 size:ulong
//                   (offset > 1: the data sits at that absolute file offset)
// Operator:         0 opcode_index:uint  1 inputs:[int]  2 outputs:[int]
//                   3 builtin_options_type:uint8  4 builtin_options:table
//                   5 custom_options:[ubyte]  6 custom_options_format
//                   7 mutating_variable_inputs  8 intermediates:[int]
// QuantizationParameters: 0 min  1 max  2 scale:[float]  3 zero_point:[long]
// SparsityParameters:     0 traversal_order:[int]  1 block_map:[int]
//                         2 dim_metadata:[DimensionMetadata]
// DimensionMetadata:      0 format:int8 (DENSE 0, SPARSE_CSR 1)  1 dense_size:int
//                         2/3 array_segments (union)  4/5 array_indices (union)
//   SparseIndexVector union: 1 Int32Vector, 2 Uint16Vector, 3 Uint8Vector,
//   each a table with 0 values:[int32|uint16|uint8].
//
// Builtin option tables (union tag of Operator.builtin_options in brackets):
// Conv2DOptions [1]:          0 padding  1 stride_w  2 stride_h  3 fused_activation
//                             4 dilation_w_factor=1  5 dilation_h_factor=1
// DepthwiseConv2DOptions [2]: 0 padding  1 stride_w  2 stride_h  3 depth_multiplier
//                             4 fused_activation  5 dilation_w=1  6 dilation_h=1
// Pool2DOptions [5]:          0 padding  1 stride_w  2 stride_h  3 filter_width
//                             4 filter_height  5 fused_activation
// FullyConnectedOptions [8]:  0 fused_activation  1 weights_format  2 keep_num_dims
// ConcatenationOptions [10]:  0 axis  1 fused_activation
// AddOptions [11], SubOptions [28]: 0 fused_activation  1 pot_scale_int16
// MulOptions [21], DivOptions [29]: 0 fused_activation
// ResizeBilinearOptions [15]: 0 new_height  1 new_width (both unused)
//                             2 align_corners  3 half_pixel_centers
// ReshapeOptions [17]:        0 new_shape:[int]
// PadOptions [22], TransposeOptions [26], NegOptions [42],
// SquaredDifferenceOptions [76], DequantizeOptions [38], DensifyOptions [99],
// PadV2Options [43]: no fields
// ReducerOptions [27]:        0 keep_dims
// StridedSliceOptions [32]:   0 begin_mask  1 end_mask  2 ellipsis_mask
//                             3 new_axis_mask  4 shrink_axis_mask  5 offset
// MirrorPadOptions [77]:      0 mode (REFLECT 0, SYMMETRIC 1)
// DepthToSpaceOptions [94]:   0 block_size
// Padding: SAME 0, VALID 1. Activation: NONE 0, RELU 1, RELU_N1_TO_1 2,
// RELU6 3, TANH 4, SIGN_BIT 5.
#pragma once

#include <cstdint>
#include <string>

namespace vision::tflite::schema {

namespace model {
enum : int { version = 0, operator_codes, subgraphs, description, buffers };
}
namespace opcode {
enum : int { deprecated_builtin_code = 0, custom_code, version, builtin_code };
}
namespace subgraph {
enum : int { tensors = 0, inputs, outputs, operators, name };
}
namespace tensor {
enum : int { shape = 0, type, buffer, name, quantization, is_variable, sparsity, shape_signature };
}
namespace buffer {
enum : int { data = 0, offset, size };
}
namespace op {
enum : int {
  opcode_index = 0,
  inputs,
  outputs,
  builtin_options_type,
  builtin_options,
  custom_options
};
}
namespace quant {
enum : int { min = 0, max, scale, zero_point };
}
namespace sparsity {
enum : int { traversal_order = 0, block_map, dim_metadata };
}
namespace dim_meta {
enum : int { format = 0, dense_size, segments_type, segments, indices_type, indices };
}

enum class TensorType : int8_t {
  FLOAT32 = 0,
  FLOAT16 = 1,
  INT32 = 2,
  UINT8 = 3,
  INT64 = 4,
  STRING = 5,
  BOOL = 6,
  INT16 = 7,
  COMPLEX64 = 8,
  INT8 = 9,
  FLOAT64 = 10,
};
std::string type_name(int type);

enum Builtin : int {
  ADD = 0,
  AVERAGE_POOL_2D = 1,
  CONCATENATION = 2,
  CONV_2D = 3,
  DEPTHWISE_CONV_2D = 4,
  DEPTH_TO_SPACE = 5,
  DEQUANTIZE = 6,
  FULLY_CONNECTED = 9,
  LOGISTIC = 14,
  MAX_POOL_2D = 17,
  MUL = 18,
  RELU = 19,
  RELU6 = 21,
  RESHAPE = 22,
  RESIZE_BILINEAR = 23,
  CUSTOM = 32,
  PAD = 34,
  TRANSPOSE = 39,
  MEAN = 40,
  SUB = 41,
  DIV = 42,
  STRIDED_SLICE = 45,
  PRELU = 54,
  NEG = 59,
  SUM = 74,
  SQRT = 75,
  RSQRT = 76,
  SQUARED_DIFFERENCE = 99,
  MIRROR_PAD = 100,
  DENSIFY = 124,
};
// The operator's name for messages ("BUILTIN_<code>" for codes we do not name).
std::string op_name(int code);

// Union tags of Operator.builtin_options.
enum Options : uint8_t {
  NoOptions = 0,
  Conv2DOptions = 1,
  DepthwiseConv2DOptions = 2,
  Pool2DOptions = 5,
  FullyConnectedOptions = 8,
  ConcatenationOptions = 10,
  AddOptions = 11,
  ResizeBilinearOptions = 15,
  ReshapeOptions = 17,
  MulOptions = 21,
  PadOptions = 22,
  TransposeOptions = 26,
  ReducerOptions = 27,
  SubOptions = 28,
  DivOptions = 29,
  StridedSliceOptions = 32,
  DequantizeOptions = 38,
  NegOptions = 42,
  SquaredDifferenceOptions = 76,
  MirrorPadOptions = 77,
  DepthToSpaceOptions = 94,
  DensifyOptions = 99,
};

enum Padding : int8_t { SAME = 0, VALID = 1 };
enum Activation : int8_t { ACT_NONE = 0, ACT_RELU = 1, ACT_RELU_N1_TO_1 = 2, ACT_RELU6 = 3 };
std::string activation_name(int act);

}  // namespace vision::tflite::schema
