// The mirror trace: what a vehicle gateway mirrors to the tester (mirror
// data datagrams) is checked and written as text lines (DoIPMirrorTrace).
//
// Datagrams are taken only from the entity that mirror mode was enabled on,
// at its address and UDP port; anything else is dropped and counted, so a
// host on the network cannot write into the trace. Parsing runs on the UDP
// receive thread under the trace's mutex; the file is written by the text
// writer's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pduapi/doip/CTextTraceWriter.h"
#include "pduapi/doip/wire/DoIPWire.h"

namespace kr7 {

struct MirrorTraceConfig {
  bool enabled = true;
  std::string path;
  std::int64_t maxSize = 0;
  // The configuration file's DoIPMirrorTrace, path and DoIPMirrorTraceMaxSize.
  static MirrorTraceConfig configured();
};

class CDoIPMirrorTrace {
 public:
  explicit CDoIPMirrorTrace(MirrorTraceConfig config = MirrorTraceConfig::configured());
  ~CDoIPMirrorTrace();
  CDoIPMirrorTrace(const CDoIPMirrorTrace&) = delete;
  CDoIPMirrorTrace& operator=(const CDoIPMirrorTrace&) = delete;

  // Mirror mode is on with this entity: its datagrams are taken from now on.
  void acceptFrom(const doip::IpAddress& entity, std::uint16_t port);
  // Mirror mode is off: every datagram is dropped.
  void acceptNone();

  // One mirror data payload (type 0xF302) from sender:senderPort.
  void onDatagram(const doip::IpAddress& sender, std::uint16_t senderPort, doip::ByteView payload);

  std::uint64_t droppedForeign() const noexcept { return m_droppedForeign.load(); }
  std::uint64_t recordsTaken() const noexcept { return m_records.load(); }
  void flush();

 private:
  MirrorTraceConfig m_config;
  std::mutex m_mutex;  // source, sequence, writer
  std::optional<doip::IpAddress> m_source;
  std::uint16_t m_sourcePort = 0;
  std::optional<std::uint8_t> m_lastSequence;
  std::unique_ptr<CTextTraceWriter> m_writer;
  std::atomic<std::uint64_t> m_droppedForeign{0};
  std::atomic<std::uint64_t> m_records{0};
};

}  // namespace kr7
