// Discovery datagrams, status replies and status queries from the network:
// the pure parsers and the receive path of the service that stores answers.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/DiscoveryProtocol.h"
#include "discovery/CMulticastWorker.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // mkdtemp replaces the XXXXXX in place, so the template is a writable static array; if it fails,
  // KR7DVCI_ROOT is left as it was.
  static char root[] = "/tmp/kr7-fuzz-record.XXXXXX";
  if (mkdtemp(root)) setenv("KR7DVCI_ROOT", root, 1);
  setenv("KR7DVCI_EVENT_LOG", "/dev/null", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kr7;
  std::string why;
  ParsedAnswer answer;
  if (parseResponseDatagram(data, size, answer, &why)) {
    for (const auto& item : answer.items) {
      if (item.size() < kDeviceItemHeaderSize) std::abort();
    }
  }
  DiscoveryRequest request;
  parseDiscoveryRequest(data, size, request, &why);
  std::string id;
  parseStatusQuery(data, size, id, &why);
  size_t consumed = 0;
  // A reply parsed as Done must not claim to have used more bytes than the input holds.
  if (parseStatusReply(data, size, answer, consumed, &why) == StatusReplyResult::Done && consumed > size) std::abort();

  discovery::CResponseList responses(10000);
  discovery::CItemList items(10000);
  discovery::WorkerKey key;
  discovery::CMulticastWorker worker(key, &responses, &items);
  // The same bytes go through the receive path as answers from an IPv4 and a scoped IPv6 sender
  // (the last argument true for the IPv6 one), then as a request.
  discovery::CMulticastReceive onResponses(worker, true);
  onResponses.handleDatagram(data, size, "10.0.0.2", false);
  onResponses.handleDatagram(data, size, "fe80::1%2", true);
  discovery::CMulticastReceive onRequests(worker, false);
  onRequests.handleDatagram(data, size, "10.0.0.3", false);
  return 0;
}
