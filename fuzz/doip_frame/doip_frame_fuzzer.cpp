// Stream framer and message parsers of DoIP over TCP: the input is cut into
// reads whose sizes come from the first byte, as a peer could send it.
#include <cstddef>
#include <cstdint>

#include "pduapi/doip/DoIPMessages.h"
#include "pduapi/doip/wire/DoIPWire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const kr7::doip::ByteView input(data + 1, size - 1);

  kr7::DoIPRxBuffer buffer;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    const auto piece = input.subspan(at, std::min(chunk, input.size() - at));
    if (!buffer.processFrames(piece, [](kr7::RxMessagePtr) {})) break;
  }
  (void)kr7::ParseDoIPFrame(input);

  // Every payload decoder on the same bytes, as an entity would read them.
  namespace d = kr7::doip;
  (void)d::decodeGenericNack(input);
  (void)d::decodeVehicleIdRequest(d::PayloadType::VehicleIdRequestVin, input);
  (void)d::decodeVehicleAnnouncement(input);
  (void)d::decodeRoutingActivationRequest(1, input);
  (void)d::decodeRoutingActivationRequest(2, input);
  (void)d::decodeRoutingActivationResponse(input);
  (void)d::decodeAliveCheckResponse(input);
  (void)d::decodeEntityStatusResponse(input);
  (void)d::decodePowerModeResponse(input);
  (void)d::decodeDiagnosticMessage(input);
  (void)d::decodeDiagnosticAck(input);
  (void)d::decodeTransmitComParamsRequest(input);
  (void)d::decodeTransmitComParamsAck(input);
  (void)d::decodeMirrorModeAck(input);
  (void)d::decodeProxyComParamsRequest(input);
  if (auto p = d::decodeProxyComParamsResponse(input)) (void)d::encodeProxyComParamsResponse(2, *p);

  d::StreamFramer framer;
  framer.append(input);
  d::StreamFramer::Frame f;
  while (framer.next(&f) == d::StreamFramer::Status::Frame) {
  }
  return 0;
}
