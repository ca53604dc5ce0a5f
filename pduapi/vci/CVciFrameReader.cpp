/*
 * Cuts frames out of a byte stream that arrives in arbitrary pieces. consume fills a 4-byte
 * header, decodes the length, then copies payload bytes until the frame is complete. A completed
 * frame stays held, and consume returns Frame without taking bytes until take() hands the payload
 * over and rearms the reader. A too-large length fails the reader until reset().
 */
#include "pduapi/vci/CVciFrameReader.h"

#include <algorithm>

#include "common/ByteReader.h"

namespace kr7 {

CVciFrameReader::Result CVciFrameReader::consume(std::span<const std::uint8_t> in, std::size_t& used) {
  used = 0;
  if (m_failed) return Result::TooLarge;
  // Takes nothing while a completed frame waits, so the caller must take() it first.
  if (m_complete) return Result::Frame;
  while (m_headerFill < kVciFrameHeaderSize) {
    if (used == in.size()) return Result::NeedMore;
    m_header[m_headerFill++] = in[used++];
    if (m_headerFill == kVciFrameHeaderSize) {
      m_length = ByteReader(m_header, kVciFrameHeaderSize).u32();
      if (m_length > m_max) {
        m_failed = true;
        return Result::TooLarge;
      }
      m_payload.clear();
      m_payload.reserve(m_length);
    }
  }
  // Example: 10 input bytes whose header announces 3 give used 7 and Frame; the last 3 bytes
  // belong to the next frame.
  const std::size_t missing = m_length - m_payload.size();
  const std::size_t n = std::min(missing, in.size() - used);
  m_payload.insert(m_payload.end(), in.begin() + static_cast<std::ptrdiff_t>(used),
                   in.begin() + static_cast<std::ptrdiff_t>(used + n));
  used += n;
  if (m_payload.size() < m_length) return Result::NeedMore;
  m_complete = true;
  return Result::Frame;
}

void CVciFrameReader::take(std::vector<std::uint8_t>& payload) {
  // The caller's old vector is left in m_payload, cleared, so its capacity serves the next frame;
  // m_failed is left untouched.
  payload.swap(m_payload);
  m_payload.clear();
  m_headerFill = 0;
  m_length = 0;
  m_complete = false;
}

void CVciFrameReader::reset() noexcept {
  m_headerFill = 0;
  m_length = 0;
  m_payload.clear();
  m_complete = false;
  m_failed = false;
}

}  // namespace kr7
