/*
 * Turns a model file or byte buffer into a ready Graph and forwards every later call to it. The
 * loading overloads all end in the from_buffer that takes options, which parses the bytes and
 * builds the graph from the result. After that the graph is the only state held here. What this
 * layer adds is argument checking, with failures raised as ModelError, and lookup of tensors by
 * name.
 */
#include "vision/tflite/interpreter.h"

#include <fstream>
#include <iterator>

#include "vision/tflite/graph.h"
#include "vision/tflite/model.h"

namespace vision::tflite {

// Private, so from_buffer calls new itself: std::make_unique could not reach it.
Interpreter::Interpreter(std::unique_ptr<Graph> graph) : _graph(std::move(graph)) {}
// Defined here because the header only forward-declares Graph, and unique_ptr needs the complete
// type to delete it.
Interpreter::~Interpreter() = default;

std::unique_ptr<Interpreter> Interpreter::from_file(const std::string& path, int num_threads) {
  return from_file(path, InterpreterOptions{num_threads});
}

std::unique_ptr<Interpreter> Interpreter::from_buffer(std::vector<uint8_t> bytes, int num_threads,
                                                      const std::string& label) {
  return from_buffer(std::move(bytes), InterpreterOptions{num_threads}, label);
}

std::unique_ptr<Interpreter> Interpreter::from_file(const std::string& path,
                                                    const InterpreterOptions& options) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw ModelError(path + ": cannot open the model file");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. Stream buffer iterators do no formatting, so bytes that look like whitespace are
  // kept.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw ModelError(path + ": cannot read the model file");
  return from_buffer(std::move(bytes), options, path);
}

std::unique_ptr<Interpreter> Interpreter::from_buffer(std::vector<uint8_t> bytes,
                                                      const InterpreterOptions& options,
                                                      const std::string& label) {
  // `bytes` is a by-value parameter, so the buffer outlives both the parsing and the graph's
  // construction, the only times it is read.
  ModelDef model = parse_model(bytes.data(), bytes.size(), label);
  auto graph = std::make_unique<Graph>(model, options);
  // The graph holds its own copies of everything it needs; the file goes.
  return std::unique_ptr<Interpreter>(new Interpreter(std::move(graph)));
}

void Interpreter::set_max_threads(int n) {
  // Checked before the cast, which would turn -1 into the largest size_t. 0 passes, meaning the
  // pool's full size.
  if (n < 0) throw ModelError(_graph->label() + ": max threads must not be negative");
  _graph->set_max_threads(static_cast<size_t>(n));
}

int Interpreter::last_run_threads() const { return static_cast<int>(_graph->last_run_threads()); }

size_t Interpreter::input_count() const { return _graph->inputs.size(); }
size_t Interpreter::output_count() const { return _graph->outputs.size(); }

const TensorInfo& Interpreter::input_info(size_t i) const {
  if (i >= _graph->inputs.size())
    throw ModelError(_graph->label() + ": no input " + std::to_string(i));
  return _graph->inputs[i];
}

const TensorInfo& Interpreter::output_info(size_t i) const {
  if (i >= _graph->outputs.size())
    throw ModelError(_graph->label() + ": no output " + std::to_string(i));
  return _graph->outputs[i];
}

// With duplicate names the lowest index wins. Check for -1 before using the result: as a size_t it
// becomes a huge index, which input_info rejects by throwing.
int Interpreter::input_index(const std::string& name) const {
  for (size_t i = 0; i < _graph->inputs.size(); ++i) {
    if (_graph->inputs[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

int Interpreter::output_index(const std::string& name) const {
  for (size_t i = 0; i < _graph->outputs.size(); ++i) {
    if (_graph->outputs[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

float* Interpreter::input_data(size_t i) {
  // Called only for its range check, which throws before input_ptrs is indexed; the pointers run
  // parallel to `inputs`.
  input_info(i);
  return _graph->input_ptrs[i];
}

const float* Interpreter::output_data(size_t i) const {
  output_info(i);
  return _graph->output_ptrs[i];
}

void Interpreter::invoke() { _graph->invoke(); }

std::vector<StepProfile> Interpreter::profile(int runs) { return _graph->profile(runs); }
std::vector<StepProfile> Interpreter::profile_regions(int runs) {
  return _graph->profile_regions(runs);
}

size_t Interpreter::arena_bytes() const { return _graph->arena_bytes(); }
size_t Interpreter::charged_bytes() const { return _graph->charged_bytes(); }
uint64_t Interpreter::macs() const { return _graph->macs(); }
size_t Interpreter::region_count() const { return _graph->region_count(); }
size_t Interpreter::buffered_inner_tensors() const { return _graph->buffered_inner_tensors(); }

// Indices refer to the full output list, as output_index returns them, and an output's index stays
// the same whatever is selected.
void Interpreter::select_outputs(const std::vector<size_t>& outputs) {
  _graph->select_outputs(outputs);
}

}  // namespace vision::tflite
