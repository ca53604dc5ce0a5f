// The discovery service's replies as the locator library takes them: the
// reply parsed, device records copied, item data walked into serial/item
// blocks, records reduced to their older form and their addresses read.

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/ExchangeMessage.h"
#include "locate/Locator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kr7;
  ExchangeReply reply;
  if (!parseExchangeReply(data, size, reply)) return 0;
  for (const DeviceRecord& record : reply.records) {
    (void)recordToV1(record);
    (void)locate::recordAddress(record);
    (void)locate::recordPairingId(record);
    (void)serialNumberValue(record);
  }
  std::vector<SerialItem> items;
  if (splitItemData(reply.itemData, items)) {
    for (const SerialItem& item : items) {
      std::vector<uint8_t> block(4 + item.item.size());
      std::memcpy(block.data(), &item.serial, 4);
      std::memcpy(block.data() + 4, item.item.data(), item.item.size());
    }
  }
  return 0;
}
