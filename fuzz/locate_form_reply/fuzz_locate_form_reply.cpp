// The web-form texts the locator reads: form and path commands, key=value
// replies (found and URL-decoded), the pairing resource. The first byte
// picks the key that is looked up.

#include <cstdint>
#include <string>
#include <string_view>

#include "locate/FormCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kr7::locate;
  static const char* const kKeys[] = {"Host", "Key", "VCIID", "DHCP", "SSID", "PSK", "Quality", ""};
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  FormCommand command;
  if (parseFormCommand(text, command)) {
    (void)command.form.find(':');  // never present
  }
  PathCommand path;
  parsePathCommand(text, path);
  const char* key = kKeys[data[0] % (sizeof kKeys / sizeof kKeys[0])];
  if (const auto raw = findKeyValue(text, key)) (void)raw->size();
  (void)findDecodedValue(text, key);
  PairingReply pairing;
  parsePairingReply(text, pairing);
  const std::string escaped = urlEscape(text);
  if (urlUnescape(escaped) != text) __builtin_trap();
  (void)urlHost(text, data[0] & 1);
  return 0;
}
