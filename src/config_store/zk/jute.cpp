/*
 * Encodes integers, booleans and byte strings as big-endian bytes and reads them back. Each
 * multi-byte write goes through Writer::Int. On the reading side a position moves over the input,
 * and a failure flag that is never cleared lets a caller read a whole record and test Ok() once at
 * the end.
 */
#include "config_store/zk/jute.h"

namespace config_store::zk {

void Writer::Int(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
               static_cast<char>(u)};
  out_.append(b, 4);
}

void Writer::Long(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  Int(static_cast<std::int32_t>(u >> 32));
  Int(static_cast<std::int32_t>(u & 0xffffffffu));
}

void Writer::Bool(bool v) { out_.push_back(v ? 1 : 0); }

void Writer::Bytes(std::string_view v) {
  Int(static_cast<std::int32_t>(v.size()));
  out_.append(v);
}

void Writer::Null() { Int(-1); }

bool Reader::Take(std::size_t n) {
  // A short read leaves the position where it was; only the flag records it.
  if (!ok_ || Remaining() < n) {
    ok_ = false;
    return false;
  }
  return true;
}

std::int32_t Reader::Int() {
  if (!Take(4)) return 0;
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(in_[pos_ + i]);
  pos_ += 4;
  return static_cast<std::int32_t>(u);
}

std::int64_t Reader::Long() {
  // Separate statements fix the order: the high half comes first on the wire.
  auto hi = static_cast<std::uint32_t>(Int());
  auto lo = static_cast<std::uint32_t>(Int());
  if (!ok_) return 0;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(hi) << 32) | lo);
}

bool Reader::Bool() {
  if (!Take(1)) return false;
  return in_[pos_++] != 0;
}

std::string Reader::Bytes() {
  std::int32_t n = Int();
  // Null, empty and failed reads give the same empty string; only Ok() tells a failure apart.
  if (!ok_ || n == -1) return {};
  if (n < 0 || !Take(static_cast<std::size_t>(n))) {
    ok_ = false;
    return {};
  }
  std::string v(in_.substr(pos_, static_cast<std::size_t>(n)));
  pos_ += static_cast<std::size_t>(n);
  return v;
}

std::int32_t Reader::Count(std::size_t minElementSize) {
  std::int32_t n = Int();
  if (!ok_ || n == -1) return 0;
  // With 10 bytes left and a minimum of 4, a count of 2 passes and 3 (12 bytes) fails.
  if (n < 0 || static_cast<std::size_t>(n) * minElementSize > Remaining()) {
    ok_ = false;
    return 0;
  }
  return n;
}

}  // namespace config_store::zk
