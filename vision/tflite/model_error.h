// The one error of the model runtime, in a header of its own so that the
// reader, the folding and the executor can throw it without including the
// interpreter.
#pragma once

#include <stdexcept>

namespace vision::tflite {

// Every load or run failure: the message names the model, and the operator,
// tensor or byte offset at fault.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vision::tflite
