// One mirror data payload: the parser, the sequence check across datagrams
// and the trace line of every record it takes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "pduapi/doip/MirrorData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::optional<std::uint8_t> lastSequence;
  const kr7::mirror::ParseResult r = kr7::mirror::parse(kr7::doip::ByteView(data, size), lastSequence);
  for (const auto& record : r.records) (void)kr7::mirror::formatLine(record);
  return 0;
}
