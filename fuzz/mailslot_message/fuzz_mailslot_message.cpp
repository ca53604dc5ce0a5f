// Mailslot messages: ExchangeRequest as the service receives it (parsed and
// carried out), ExchangeReply and its item data as a client receives them.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/ExchangeMessage.h"
#include "discovery/CExchange.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/kr7-fuzz-mailslot.XXXXXX";
  if (mkdtemp(root)) setenv("KR7DVCI_ROOT", root, 1);
  setenv("KR7DVCI_EVENT_LOG", "/dev/null", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kr7;
  static discovery::CResponseList responses(10000);
  static discovery::CItemList items(10000);
  static discovery::CExchange exchange(responses, items);

  std::string why;
  ExchangeRequest request;
  parseExchangeRequest(data, size, request, &why);
  exchange.handle(data, size, ::geteuid());  // as the service's own user: every command is taken

  ExchangeReply reply;
  if (parseExchangeReply(data, size, reply, &why)) {
    std::vector<SerialItem> list;
    if (splitItemData(reply.itemData, list)) {
      for (const auto& entry : list) {
        if (entry.item.size() < kDeviceItemHeaderSize) std::abort();
      }
    }
  }
  return 0;
}
