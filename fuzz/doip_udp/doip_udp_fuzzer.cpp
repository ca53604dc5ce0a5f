// One UDP datagram as discovery receives it: header check, message parse and
// the dispatch by payload type.
#include <cstddef>
#include <cstdint>

#include "pduapi/doip/CUDPSocketHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Constructing the handler opens no socket; only the dispatch runs.
  static kr7::CUDPSocketHandler handler;
  static const bool forwarding = [] {
    handler.setForward([](const kr7::EntityRecord& r) { (void)r->getVINText(); });
    return true;
  }();
  (void)forwarding;
  kr7::UdpDatagram d;
  d.data = data;
  d.length = size;
  d.sender = kr7::doip::IpAddress::v4(10, 0, 0, 1);
  handler.onDatagram(d);
  return 0;
}
