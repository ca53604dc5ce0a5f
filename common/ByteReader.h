#pragma once
// ByteReader: reads big-endian fields from received bytes. Every read checks
// the bytes left first; a read past the end takes nothing, reports failure and
// leaves the reader failed, so a decoder may read a run of fields and check
// ok() once. Value-returning reads give 0 once the reader has failed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kr7 {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : m_bytes(bytes) {}
  ByteReader(const std::uint8_t* data, std::size_t size) noexcept : m_bytes(data, size) {}

  std::size_t left() const noexcept { return m_failed ? 0 : m_bytes.size() - m_pos; }
  std::size_t position() const noexcept { return m_pos; }
  bool has(std::uint64_t n) const noexcept { return n <= left(); }
  bool ok() const noexcept { return !m_failed; }

  bool u8(std::uint8_t& v) noexcept { return readBig(v); }
  bool u16(std::uint16_t& v) noexcept { return readBig(v); }
  bool u32(std::uint32_t& v) noexcept { return readBig(v); }
  bool u64(std::uint64_t& v) noexcept { return readBig(v); }
  std::uint8_t u8() noexcept { return value<std::uint8_t>(); }
  std::uint16_t u16() noexcept { return value<std::uint16_t>(); }
  std::uint32_t u32() noexcept { return value<std::uint32_t>(); }
  std::uint64_t u64() noexcept { return value<std::uint64_t>(); }

  // n bytes into out (which must hold them).
  bool bytes(std::uint8_t* out, std::size_t n) noexcept {
    const std::uint8_t* p = take(n);
    if (p != nullptr && n != 0) std::memcpy(out, p, n);
    return p != nullptr;
  }
  template <std::size_t N>
  bool array(std::array<std::uint8_t, N>& out) noexcept {
    return bytes(out.data(), N);
  }
  // n bytes as a vector (replacing its content).
  bool bytes(std::size_t n, std::vector<std::uint8_t>& out) {
    const std::uint8_t* p = take(n);
    if (p == nullptr) return false;
    out.assign(p, p + n);
    return true;
  }
  // n bytes as a view into the input.
  bool view(std::size_t n, std::span<const std::uint8_t>& out) noexcept {
    const std::uint8_t* p = take(n);
    if (p == nullptr) return false;
    out = std::span<const std::uint8_t>(p, n);
    return true;
  }
  bool skip(std::size_t n) noexcept { return take(n) != nullptr; }
  // Everything not read yet; the reader is then at the end.
  std::span<const std::uint8_t> rest() noexcept {
    const std::size_t n = left();
    const std::uint8_t* p = take(n);
    return p == nullptr ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(p, n);
  }

 private:
  const std::uint8_t* take(std::size_t n) noexcept {
    if (m_failed || n > m_bytes.size() - m_pos) {
      m_failed = true;
      return nullptr;
    }
    const std::uint8_t* p = m_bytes.data() + m_pos;
    m_pos += n;
    return p;
  }
  template <typename T>
  bool readBig(T& v) noexcept {
    const std::uint8_t* p = take(sizeof(T));
    if (p == nullptr) return false;
    T r = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) r = static_cast<T>((r << 8) | p[i]);
    v = r;
    return true;
  }
  template <typename T>
  T value() noexcept {
    T v = 0;
    readBig(v);
    return v;
  }

  std::span<const std::uint8_t> m_bytes;
  std::size_t m_pos = 0;
  bool m_failed = false;
};

}  // namespace kr7
