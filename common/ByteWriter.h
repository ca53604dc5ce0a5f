#pragma once
// ByteWriter: appends big-endian fields to a byte vector. A length field is
// reserved where it stands and filled by the writer when the part it counts
// is done, so no size is ever counted by hand.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kr7 {

class ByteWriter {
 public:
  // A reserved length field: where it stands and how wide it is.
  class LengthField {
   public:
    LengthField() = default;

   private:
    friend class ByteWriter;
    LengthField(std::size_t at, std::size_t width) : m_at(at), m_width(width) {}
    std::size_t m_at = 0;
    std::size_t m_width = 0;
  };

  // Appends to out (what is already there stays).
  explicit ByteWriter(std::vector<std::uint8_t>& out) noexcept : m_out(out) {}

  void u8(std::uint8_t v) { m_out.push_back(v); }
  void u16(std::uint16_t v) { putBig(v, 2); }
  void u32(std::uint32_t v) { putBig(v, 4); }
  void u64(std::uint64_t v) { putBig(v, 8); }
  void bytes(std::span<const std::uint8_t> b) { m_out.insert(m_out.end(), b.begin(), b.end()); }
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    m_out.insert(m_out.end(), p, p + size);
  }

  // Reserves a length field of width bytes (1, 2 or 4) here; fill() writes
  // the number of bytes appended after it.
  LengthField reserveLength(std::size_t width) {
    const LengthField f(m_out.size(), width);
    m_out.insert(m_out.end(), width, 0);
    return f;
  }
  // Writes into the field the bytes appended since it. False (and nothing
  // written) when that count does not fit the field.
  bool fill(const LengthField& f) {
    const std::uint64_t length = m_out.size() - (f.m_at + f.m_width);
    if (f.m_width < 8 && length >> (8 * f.m_width) != 0) return false;
    for (std::size_t i = 0; i < f.m_width; ++i)
      m_out[f.m_at + i] = static_cast<std::uint8_t>(length >> (8 * (f.m_width - 1 - i)));
    return true;
  }

  std::size_t size() const noexcept { return m_out.size(); }
  // Room for `more` bytes, so that a message whose size is known grows once.
  void reserve(std::size_t more) { m_out.reserve(m_out.size() + more); }

 private:
  void putBig(std::uint64_t v, std::size_t width) {
    const std::size_t at = m_out.size();
    m_out.resize(at + width);
    std::uint8_t* p = m_out.data() + at;
    for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
  }

  std::vector<std::uint8_t>& m_out;
};

}  // namespace kr7
