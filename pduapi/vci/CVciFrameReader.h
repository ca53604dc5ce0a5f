// Incremental reader of the VCI transport framing: a 4-byte big-endian
// payload length, then the payload, frames back to back on the TCP stream.
//
// Bytes go in in any split; whole payloads come out one at a time. A length
// above the maximum is reported before any buffer for it is reserved, and the
// reader stays failed (the stream position is lost).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kr7 {

// Largest payload taken from a peer. It holds the largest request of any
// protocol (66000 data bytes plus ComParam blocks and expected responses)
// many times over, and keeps a forged length from reserving gigabytes.
inline constexpr std::uint32_t kVciMaxFrameLength = 1024u * 1024u;
inline constexpr std::size_t kVciFrameHeaderSize = 4;

class CVciFrameReader {
 public:
  enum class Result {
    NeedMore,  // every byte given was taken; no frame is complete yet
    Frame,     // a frame is complete: take() it before consuming more
    TooLarge,  // the length exceeds the maximum; the reader is failed
  };

  explicit CVciFrameReader(std::uint32_t maxFrameLength = kVciMaxFrameLength) noexcept : m_max(maxFrameLength) {}

  // Takes bytes until a frame is complete or the input is used up; `used`
  // says how many were taken (the rest belongs to the following frames).
  Result consume(std::span<const std::uint8_t> in, std::size_t& used);

  // The completed payload (may be empty for a zero-length frame). The
  // vector's old buffer is reused for the next frame.
  void take(std::vector<std::uint8_t>& payload);

  // Some bytes of an unfinished frame are held.
  bool inFrame() const noexcept { return m_headerFill > 0; }
  // The length header is complete and the payload is being read.
  bool inPayload() const noexcept { return m_headerFill == kVciFrameHeaderSize && !m_complete; }
  bool failed() const noexcept { return m_failed; }
  // The announced length of the frame being read (valid once the header is complete).
  std::uint32_t announcedLength() const noexcept { return m_length; }
  void reset() noexcept;

 private:
  std::uint32_t m_max;
  std::uint8_t m_header[kVciFrameHeaderSize] = {};
  std::size_t m_headerFill = 0;
  std::uint32_t m_length = 0;
  std::vector<std::uint8_t> m_payload;
  bool m_complete = false;
  bool m_failed = false;
};

}  // namespace kr7
