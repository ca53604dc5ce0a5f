// CModule_ZandorConnect: the OEM tester VCI. It is reached at its target
// address, or, without one, through the local protocol-layer process
// "LinkRelayWin" beside the library, which this module starts, and ends, at
// 127.0.0.1 port 16421. Its Ethernet switch is set through the part-v driver
// of the machine, not through the VCI.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "pduapi/vci/CModule_KLUX.h"

namespace kr7 {

class CModule_ZandorConnect : public CModule_KLUX {
 public:
  static constexpr unsigned kPplPort = 16421;
  static constexpr const char* kLocalHost = "127.0.0.1";
  static constexpr const char* kPplProgram = "LinkRelayWin";
  static constexpr const char* kPartvDevice = "/dev/partv0";
  static constexpr unsigned long kPartvSetSwitch = 0x80002620;
  static constexpr int kPplStartWaitMs = 5000;

  explicit CModule_ZandorConnect(const VciKindData& data);
  ~CModule_ZandorConnect() override;

  T_PDU_ERROR open() override;
  T_PDU_ERROR close() override;
  T_PDU_ERROR ioCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) override;
  bool devicePresent() override { return true; }

 protected:
  bool bindsTraceWriter() const noexcept override { return false; }

 private:
  bool localMode() const;
  bool startPpl();
  void terminatePpl();
  T_PDU_ERROR setEthSwitch(const PDU_DATA_ITEM* in);

  std::mutex m_pplMutex;
  pid_t m_pplPid = -1;
};

}  // namespace kr7
