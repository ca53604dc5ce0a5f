// Arbitrary bytes into the VCI message decoder and the frame reader.
//
// As one message: a message that decodes must encode again and decode to the
// same record, and its data parts (raw CAN slots, filters, value reports)
// must decode without reading outside them. As a stream: the bytes, cut in
// pieces whose sizes the first byte chooses, give frames that never exceed
// the reader's maximum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pduapi/vci/CVciFrameReader.h"
#include "pduapi/vci/VciMessage.h"
#include "pduapi/vci/VciVehicleIdAnswer.h"

using namespace kr7;
using namespace kr7::vci;

namespace {

void checkMessage(ByteView msg) {
  VciMessage m;
  if (decodeMessage(msg, m) != VciStatus::Ok) return;
  (void)describeMessage(m);
  Bytes again;
  if (encodeMessage(m, again) != VciStatus::Ok) std::abort();
  VciMessage m2;
  if (decodeMessage(again, m2) != VciStatus::Ok || !(m2 == m)) std::abort();
  if (const auto* r = std::get_if<VciResponse>(&m)) {
    std::vector<VciCanSlot> slots;
    (void)decodeCanSlots(r->data, slots);
  } else if (const auto* d = std::get_if<VciData>(&m)) {
    std::vector<VciFilter> filters;
    (void)decodeFilters(d->data, filters);
  } else if (const auto* p = std::get_if<VciParam>(&m)) {
    std::vector<VciParamValue> values;
    (void)decodeParamValues(p->data, values);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkMessage(ByteView(data, size));
  // A vehicle identification answer as the relaying module reads it.
  const VciVehicleIdAnswer answer = parseVciVehicleIdAnswer(ByteView(data, size));
  if (answer.kind == VciVehicleIdAnswer::Kind::Announcement && answer.message.message.size() + 17 > size) std::abort();
  if (size == 0) return 0;

  constexpr std::uint32_t kMax = 4096;  // small, so that the limit is reached often
  CVciFrameReader reader(kMax);
  const std::size_t chunk = 1 + data[0] % 16;
  std::size_t off = 1;
  Bytes payload;
  while (off < size) {
    std::span<const std::uint8_t> in(data + off, std::min(chunk, size - off));
    off += in.size();
    while (!in.empty()) {
      std::size_t used = 0;
      const auto r = reader.consume(in, used);
      if (used > in.size()) std::abort();
      in = in.subspan(used);
      if (r == CVciFrameReader::Result::TooLarge) return 0;
      if (r == CVciFrameReader::Result::Frame) {
        reader.take(payload);
        if (payload.size() > kMax) std::abort();
        checkMessage(payload);
      }
    }
  }
  return 0;
}
