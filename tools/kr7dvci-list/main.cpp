// kr7dvci-list: asks the running discovery service (KR7DVCIApp) over its
// mailslot for the VCIs it found and prints one line per VCI.
//   kr7dvci-list [--items] [--version] [--timeout MS] [--command TEXT]
// Exit status: 0 answered, 1 the service's mailslot is absent, 2 no answer.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/MailslotExchange.h"

namespace {

using namespace kr7;

// Text fields go through fieldText and a std::string copy so that %s gets terminated strings; the
// serial number is zero-padded to seven digits, e.g. 42 prints as 0000042.
void printRecord(const DeviceRecord& r) {
  std::printf("%07u  ipv4=%s  ipv6=%s  status=%s  alias=%s  clip=%s  host=%s  hostipv4=%s  hostipv6=%s\n",
              serialNumberValue(r), std::string(fieldText(r.szAddrIPV4)).c_str(),
              std::string(fieldText(r.szAddrIPV6)).c_str(), std::string(fieldText(r.szStatus)).c_str(),
              std::string(fieldText(r.szAlias)).c_str(), std::string(fieldText(r.szClip)).c_str(),
              std::string(fieldText(r.szHostAlias)).c_str(), std::string(fieldText(r.szHostAddrIPV4)).c_str(),
              std::string(fieldText(r.szHostAddrIPV6)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool items = false;
  bool version = false;
  // The default wait is 3000 ms; atoi turns a non-numeric --timeout value into 0.
  int timeoutMs = 3000;
  std::string command;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--items")
      items = true;
    else if (arg == "--version")
      version = true;
    else if (arg == "--timeout" && i + 1 < argc)
      timeoutMs = std::atoi(argv[++i]);
    else if (arg == "--command" && i + 1 < argc)
      command = argv[++i];
    else {
      // Reached by an unknown argument or by --timeout or --command with no value after it; exit
      // status 2.
      std::fprintf(stderr, "usage: kr7dvci-list [--items] [--version] [--timeout MS] [--command TEXT]\n");
      return 2;
    }
  }
  MailslotExchange exchange;
  // open() creates the reply mailslot and returns an errno-style code, which is shown through
  // strerror.
  if (const int rc = exchange.open(); rc != 0) {
    std::fprintf(stderr, "kr7dvci-list: cannot create the reply mailslot: %s\n", std::strerror(rc));
    return 1;
  }
  ExchangeReply reply;
  // --command wins over --version, which wins over --items; with none of them, GETINFO is sent.
  // For example, --items --version sends GETVERSION.
  const std::string text = !command.empty() ? command : version ? "GETVERSION" : items ? "GETITEMS" : "GETINFO";
  const int rc = exchange.request(text, reply, timeoutMs);
  // ENOENT or ECONNREFUSED means the service's mailslot is absent (status 1); any other failure
  // counts as no answer (status 2).
  if (rc == ENOENT || rc == ECONNREFUSED) {
    std::fprintf(stderr, "kr7dvci-list: the discovery service is not running\n");
    return 1;
  }
  if (rc != 0) {
    std::fprintf(stderr, "kr7dvci-list: no answer: %s\n", std::strerror(rc));
    return 2;
  }
  switch (reply.type) {
    case ReplyType::DeviceList:
      std::printf("%zu device(s)\n", reply.records.size());
      for (const auto& r : reply.records) printRecord(r);
      break;
    case ReplyType::Items: {
      std::vector<SerialItem> list;
      // Splits the item blob into per-serial items; a blob that does not split cleanly ends with
      // status 2.
      if (!splitItemData(reply.itemData, list)) {
        std::fprintf(stderr, "kr7dvci-list: malformed item data\n");
        return 2;
      }
      std::printf("%zu item(s)\n", list.size());
      for (const auto& item : list) {
        std::printf("%07u  %zu bytes  payload=", item.serial, item.item.size());
        // The payload starts after the kDeviceItemHeaderSize header bytes; only bytes 0x20 to 0x7E
        // are printed as they are, and every other byte appears as '.'.
        for (size_t i = kDeviceItemHeaderSize; i < item.item.size(); ++i) {
          const unsigned char c = item.item[i];
          std::putchar(c >= 0x20 && c < 0x7F ? c : '.');
        }
        std::putchar('\n');
      }
      break;
    }
    default:
      // Any other reply type is printed as its numeric type and the reply text.
      std::printf("type %u: %s\n", static_cast<unsigned>(reply.type), reply.text.c_str());
      break;
  }
  return 0;
}
