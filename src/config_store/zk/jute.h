// Jute, ZooKeeper's binary record encoding: big-endian integers, booleans as
// one byte, byte buffers and strings as a 32-bit length followed by the bytes
// (length -1 for null), vectors as a 32-bit count followed by the elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config_store::zk {

// Appends encoded values to a byte string. Never fails.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Int(std::int32_t v);
  void Long(std::int64_t v);
  void Bool(bool v);
  // A buffer or a string: length then bytes.
  void Bytes(std::string_view v);
  // A null buffer or string: length -1.
  void Null();

 private:
  std::string& out_;
};

// Reads encoded values from a byte range. The first read past the end (or a
// negative length other than -1) puts the reader into a failed state; later
// reads then return zero values and Ok() stays false.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::int32_t Int();
  std::int64_t Long();
  bool Bool();
  // A buffer or string; null (-1) reads as empty.
  std::string Bytes();
  // A vector's element count; fails on negative counts other than -1 (read as
  // 0) and on counts that cannot fit into the remaining bytes.
  std::int32_t Count(std::size_t minElementSize);

  bool Ok() const { return ok_; }
  std::size_t Remaining() const { return in_.size() - pos_; }

 private:
  bool Take(std::size_t n);

  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace config_store::zk
