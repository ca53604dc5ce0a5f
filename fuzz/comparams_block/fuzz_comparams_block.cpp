// ComParam data from a VCI: blocks, value reports and URID entries, decoded
// into every set class. Byte 0 picks the class, byte 1 the URID entry count,
// the rest is the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pduapi/comparams/ProtocolCatalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto classes = kr7::comParamSetClasses();
  auto set = classes[data[0] % classes.size()].make();
  const std::uint32_t count = data[1];
  const std::span<const std::uint8_t> rest(data + 2, size - 2);

  const std::size_t blockSize = set->blockSize();
  if (set->readBlock(rest) && rest.size() > blockSize) {
    const auto urid = rest.subspan(blockSize);
    set->unmapURIDTable(count, urid);
  }
  set->applyValueReport(rest);

  // Whatever was taken in, the set still writes blocks of its own size.
  if (set->writeBlock().size() != blockSize) std::abort();
  std::vector<std::uint8_t> entries;
  const std::uint32_t n = set->mapURIDTable(entries);
  if (entries.size() != n * static_cast<std::size_t>(set->uridEntrySize())) std::abort();
  set->checkIntegrity();
  return 0;
}
