// A small, bounds-checked reader for FlatBuffer tables, written for the
// TFLite model format (see schema.h for the layout facts).
//
// Wire format, as far as this reader needs it (all little-endian):
// - The buffer starts with a uint32 offset to the root table.
// - A table at position T starts with an int32 s; its vtable sits at T - s.
//   A vtable is uint16 vtable_bytes, uint16 table_bytes, then one uint16 per
//   field id: the field's offset from T, or 0 when the field is absent.
// - Scalars are stored inline in the table. Tables, vectors and strings are
//   referenced by a uint32 stored in the table at position P: the target is
//   at P + value.
// - A vector is a uint32 element count followed by the elements; a vector of
//   tables or strings holds uint32 offsets, each relative to its own slot.
//   A string is a vector of bytes followed by a NUL.
// - A union field with id n is a uint8 type tag at id n and the table offset
//   at id n + 1.
// Every access checks its bytes against the buffer and throws ModelError
// with the byte offset at fault; nothing is read outside the buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "vision/tflite/model_error.h"

namespace vision::tflite::fb {

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size, std::string label)
      : _data(data), _size(size), _label(std::move(label)) {}
  const uint8_t* data() const { return _data; }
  size_t size() const { return _size; }
  const std::string& label() const { return _label; }

  [[noreturn]] void fail(uint64_t offset, const std::string& what) const {
    throw ModelError(_label + ": byte offset " + std::to_string(offset) + ": " + what);
  }
  // Throws unless [offset, offset + length) lies inside the buffer.
  void need(uint64_t offset, uint64_t length, const char* what) const {
    if (offset > _size || length > _size - offset) {
      fail(offset, std::string(what) + " of " + std::to_string(length) +
                       " bytes runs past the end of the " + std::to_string(_size) + "-byte file");
    }
  }
  template <class T>
  T read(uint64_t offset, const char* what) const {
    static_assert(std::is_trivially_copyable_v<T>);
    need(offset, sizeof(T), what);
    T v;
    std::memcpy(&v, _data + offset, sizeof(T));
    return v;
  }

 private:
  const uint8_t* _data;
  size_t _size;
  std::string _label;
};

class Table;

// A vector of scalars, or of offsets to tables / strings.
class Vector {
 public:
  Vector() = default;
  Vector(const Bytes* bytes, uint64_t elements, uint32_t count)
      : _bytes(bytes), _elements(elements), _count(count) {}
  uint32_t size() const { return _count; }
  bool empty() const { return _count == 0; }
  uint64_t offset() const { return _elements; }  // of the first element
  const uint8_t* raw() const { return _bytes ? _bytes->data() + _elements : nullptr; }

  template <class T>
  T at(uint32_t i) const {
    check(i);
    return _bytes->read<T>(_elements + uint64_t{i} * sizeof(T), "vector element");
  }
  Table table(uint32_t i) const;
  std::string string(uint32_t i) const;

 private:
  void check(uint32_t i) const {
    if (i >= _count) _bytes->fail(_elements, "vector index " + std::to_string(i) + " out of range");
  }
  const Bytes* _bytes = nullptr;
  uint64_t _elements = 0;
  uint32_t _count = 0;
};

class Table {
 public:
  Table() = default;
  // The table at `pos`; validates its vtable.
  Table(const Bytes* bytes, uint64_t pos) : _bytes(bytes), _pos(pos) {
    int32_t soff = bytes->read<int32_t>(pos, "table header");
    int64_t vt = static_cast<int64_t>(pos) - soff;
    if (vt < 0) bytes->fail(pos, "vtable offset points before the file start");
    _vt = static_cast<uint64_t>(vt);
    if (_vt % 2 != 0) bytes->fail(_vt, "misaligned vtable");
    _vt_size = bytes->read<uint16_t>(_vt, "vtable");
    _table_size = bytes->read<uint16_t>(_vt + 2, "vtable");
    if (_vt_size < 4 || _vt_size % 2 != 0) bytes->fail(_vt, "malformed vtable size");
    bytes->need(_vt, _vt_size, "vtable");
    if (_table_size < 4) bytes->fail(_vt, "malformed table size");
    bytes->need(pos, _table_size, "table");
  }
  static Table root(const Bytes* bytes) {
    uint32_t off = bytes->read<uint32_t>(0, "root offset");
    return Table(bytes, off);
  }

  bool valid() const { return _bytes != nullptr; }
  uint64_t pos() const { return _pos; }
  bool has(int id) const { return field(id) != 0; }

  template <class T>
  T scalar(int id, T def) const {
    uint16_t f = field(id);
    if (f == 0) return def;
    check_field(f, sizeof(T));
    return _bytes->read<T>(_pos + f, "table field");
  }
  // Absent field: an invalid Table.
  Table table(int id) const {
    uint16_t f = field(id);
    if (f == 0) return Table();
    return Table(_bytes, deref(f));
  }
  // Absent field: an empty vector.
  Vector vector(int id, uint32_t elem_size) const {
    uint16_t f = field(id);
    if (f == 0) return Vector(_bytes, 0, 0);
    return make_vector(_bytes, deref(f), elem_size);
  }
  std::string string(int id) const {
    uint16_t f = field(id);
    if (f == 0) return std::string();
    return read_string(_bytes, deref(f));
  }

  static Vector make_vector(const Bytes* bytes, uint64_t at, uint32_t elem_size) {
    uint32_t n = bytes->read<uint32_t>(at, "vector length");
    bytes->need(at + 4, uint64_t{n} * elem_size, "vector");
    return Vector(bytes, at + 4, n);
  }
  static std::string read_string(const Bytes* bytes, uint64_t at) {
    Vector v = make_vector(bytes, at, 1);
    return std::string(reinterpret_cast<const char*>(v.raw()), v.size());
  }

 private:
  uint16_t field(int id) const {
    if (!_bytes) return 0;
    uint64_t slot = 4 + 2 * static_cast<uint64_t>(id);
    if (slot + 2 > _vt_size) return 0;
    return _bytes->read<uint16_t>(_vt + slot, "vtable entry");
  }
  void check_field(uint16_t f, size_t len) const {
    if (f + len > _table_size) _bytes->fail(_pos + f, "field lies outside its table");
  }
  // Follows the uint32 offset stored in field offset f.
  uint64_t deref(uint16_t f) const {
    check_field(f, 4);
    uint64_t at = _pos + f;
    uint32_t rel = _bytes->read<uint32_t>(at, "offset field");
    uint64_t target = at + rel;
    if (rel == 0 || target >= _bytes->size()) _bytes->fail(at, "offset points outside the file");
    return target;
  }

  const Bytes* _bytes = nullptr;
  uint64_t _pos = 0;
  uint64_t _vt = 0;
  uint16_t _vt_size = 0;
  uint16_t _table_size = 0;
};

inline Table Vector::table(uint32_t i) const {
  check(i);
  uint64_t slot = _elements + uint64_t{i} * 4;
  uint32_t rel = _bytes->read<uint32_t>(slot, "vector element");
  if (rel == 0 || slot + rel >= _bytes->size())
    _bytes->fail(slot, "offset points outside the file");
  return Table(_bytes, slot + rel);
}

inline std::string Vector::string(uint32_t i) const {
  check(i);
  uint64_t slot = _elements + uint64_t{i} * 4;
  uint32_t rel = _bytes->read<uint32_t>(slot, "vector element");
  if (rel == 0 || slot + rel >= _bytes->size())
    _bytes->fail(slot, "offset points outside the file");
  return Table::read_string(_bytes, slot + rel);
}

}  // namespace vision::tflite::fb
