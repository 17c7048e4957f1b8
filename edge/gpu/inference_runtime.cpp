/*
 * Formats provider entries for the logs in Python notation and implements the host tensor's size,
 * fill and type conversion. The element type is not stored but read from the matrix depth, so it
 * follows the data through each conversion.
 */
#include "edge/gpu/inference_runtime.h"

#include "edge/core/text.h"

namespace edge {

namespace {

// A settings value as a Python mapping shows it.
std::string py_value(const ojson& v) {
  if (v.is_boolean()) return py_bool(v.get<bool>());
  if (v.is_string()) return py_repr(v.get<std::string>());
  if (v.is_number_float()) return py_float(v.get<double>());
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, item] : v.items()) {
      if (!first) out += ", ";
      first = false;
      out += py_repr(k) + ": " + py_value(item);
    }
    return out + "}";
  }
  // Integers land here, where the JSON text equals the Python one.
  return v.dump();
}

}  // namespace

std::string provider_text(const Provider& provider) {
  if (!provider.options) return provider.name;
  std::string out = "(";
  out += py_repr(provider.name);
  out += ", ";
  out += py_value(*provider.options);
  out += ")";
  return out;
}

const char* element_type_name(ElementType type) {
  return type == ElementType::float16 ? "float16" : "float32";
}

ElementType HostTensor::type() const {
  return data.depth() == CV_16F ? ElementType::float16 : ElementType::float32;
}

std::int64_t HostTensor::element_count() const {
  // An empty shape is a scalar and counts as 1; {2, 3} gives 6.
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

HostTensor HostTensor::filled(std::vector<std::int64_t> shape, ElementType type, float value) {
  HostTensor t;
  t.shape = std::move(shape);
  t.data = cv::Mat(1, static_cast<int>(t.element_count()), CV_32F, cv::Scalar(value));
  // Filled as float32 first, then converted if float16 was asked for.
  return t.as(type);
}

HostTensor HostTensor::as(ElementType type) const {
  // The returned copy shares its matrix data with this tensor; only a real conversion allocates
  // new elements.
  if (type == this->type()) return *this;
  HostTensor out;
  out.shape = shape;
  data.convertTo(out.data, type == ElementType::float16 ? CV_16F : CV_32F);
  return out;
}

}  // namespace edge
