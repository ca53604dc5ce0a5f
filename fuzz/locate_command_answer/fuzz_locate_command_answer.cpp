// Answers on the VCI's command port as the lock thread takes them: size and
// command checked, then the inventory text and the WLAN numbers.

#include <cstdint>

#include "locate/DeviceCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kr7::locate;
  for (const uint32_t expected : {0x80000000u, 0x80000002u, 0x80000003u, 0x80000004u}) {
    CommandAnswer answer;
    if (decodeAnswer(data, size, expected, answer) != AnswerStatus::Ok) continue;
    ModuleInventory inventory;
    parseInventory(answer.text(), inventory);
    (void)decodeWlanNumbers(answer);
  }
  return 0;
}
