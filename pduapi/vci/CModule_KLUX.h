// CModule_KLUX: the module base of every VCI that speaks the VCI message
// protocol. Adds to AModule_CommLib the send and read threads, the message
// builders and handlers (links, ComParams, ComPrimitives, IoCtls on the VCI),
// the firmware version check, the clock mapping and the handling of a lost
// connection.
//
// Threads: the send thread wakes on a signal or every 10 ms and makes one
// pass over the links (ComPrimitives to send, due "queue full" repeats); the
// read thread receives every message and hands it to the synchronous request
// waiting for it or to the handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pduapi/core/CMonitor2Logfile.h"
#include "pduapi/vci/AModule_CommLib.h"
#include "pduapi/vci/VciMessage.h"
#include "pduapi/vci/VciResourceTables.h"

namespace kr7 {

class CComLogicalLink;
class CCop;
class CPowerQrToolkit;

// Fixed data of a module kind.
struct VciKindData {
  VciModuleKind kind;
  UNUM32 moduleTypeId;
  const char* kindClass;  // class name for the log
  const char* vendorModuleName;
  const char* hwName;
  const char* fwName;
  UNUM32 hwDate;
  const char* apiSwName;
  std::vector<UNUM32> ioCtls;
};

// A new PDU_IT_IO_UNUM32 output item holding value; null when out of memory.
PDU_DATA_ITEM* newUnum32Item(UNUM32 value);

class CModule_KLUX : public AModule_CommLib {
 public:
  static constexpr unsigned kVciPort = 4500;
  static constexpr std::size_t kLinkSlots = 449;
  static constexpr std::size_t kExecuteCapacity = 10;
  static constexpr int kSendWakeMs = 10;
  static constexpr int kQueueFullPauseMs = 80;
  // "Queue full" answers to one request before it is given up.
  static constexpr int kQueueFullRepeatLimit = 25;
  static constexpr UNUM32 kApiSwVersion = 0x03050800;
  static constexpr UNUM32 kApiSwDate = 0x36011000;
  // Where a module without target address connects when the toolkit library is missing.
  static constexpr const char* kToolkitDefaultHost = "172.27.13.37";

  explicit CModule_KLUX(const VciKindData& data);
  ~CModule_KLUX() override;

  // ---- Module operations ------------------------------------------------------
  T_PDU_ERROR open() override;
  T_PDU_ERROR close() override;
  T_PDU_ERROR connect() override;
  T_PDU_ERROR disconnect() override;
  bool startThreads() override;
  bool stopThreads() override;
  T_PDU_ERROR onConnectCll(CComLogicalLink& link) override;
  T_PDU_ERROR onDisconnectCll(CComLogicalLink& link) override;
  T_PDU_ERROR cancelComPrimitive(CComLogicalLink& link, CCop& cop) override;
  T_PDU_ERROR ioCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) override;
  T_PDU_ERROR checkFirmwareVersion() override;
  UNUM32 currentTime() override;
  void updateCableId() override;
  bool findLinkSlot(UNUM32 resourceId, const PDU_FLAG_DATA* flags, std::size_t& slot) override;
  void connectionLostEvent() override;
  void wake() override;
  void comPrimitiveQueued(CComLogicalLink& link, const CCop& cop) override;
  bool receiveNow(UNUM32 hCll) override;
  T_PDU_ERROR updateHwSerialNumber() override;
  T_PDU_ERROR settingsAfterConnect(bool remoteLogging, bool kl15ViaCan2) override;
  // Present with a target address; otherwise by the serial class of the
  // device on the toolkit channel (1 for LXconnect, 3 for iQAR).
  void remoteLoggingChanged(bool on) override;
  bool devicePresent() override;
  // Fetches the device's crash log through the toolkit, when there is one.
  void beforeLost() override;
  T_PDU_ERROR synchroniseClock() override;

  // The toolkit access of the cycle (set once, before the module is shared).
  void setPowerQrToolkit(std::shared_ptr<CPowerQrToolkit> powerQr) { m_powerQr = std::move(powerQr); }

  // ---- Message layer --------------------------------------------------------------
  // Synchronous firmware IoCtl; value 1 and 2 of the answer.
  T_PDU_ERROR firmwareIoCtl(std::uint16_t hLink, std::uint8_t code, std::uint32_t in1, std::uint32_t in2,
                            std::uint32_t& value1, std::uint32_t& value2);
  bool firmwareIoCtlAsync(std::uint16_t hLink, std::uint8_t code, std::uint32_t in1, std::uint32_t in2);
  // Handles one received message that no synchronous request claimed.
  void handleMessage(const std::vector<std::uint8_t>& msg);

  const VciKindData& kindData() const noexcept { return m_kind; }
  UNUM32 cableId() const noexcept { return m_cableId.load(std::memory_order_acquire); }
  // The CAN/K-Line trace writer bound to this module.
  CMonitor2Logfile& traceWriter() noexcept { return *m_pTraceWriter; }

 protected:
  bool isSyncAnswer(const std::vector<std::uint8_t>& msg) override;
  void onChannelFailure() override;
  // A VCI_CMD_VEHICLE_ID_RESPONSE (read thread); kinds that relay vehicle
  // identification take it, the others ignore it.
  virtual void recvVehicleId(const std::vector<std::uint8_t>& msg);
  // The VCI row of a resource id, or nullptr.
  const VciResourceRow* resourceRow(UNUM32 resourceId) const;
  bool isKdt7302Family() const noexcept;
  // Whether connect starts the CAN/K-Line traces (not for a local protocol-layer process).
  virtual bool bindsTraceWriter() const noexcept { return true; }

 private:
  struct Repeat {
    std::weak_ptr<CComLogicalLink> link;
    std::shared_ptr<CCop> cop;
    std::chrono::steady_clock::time_point due;
  };

  void sendThread();
  void readThread();
  // One received message: a synchronous answer or handleMessage.
  void handleReceived(const std::vector<std::uint8_t>& msg);
  // Messages an application's receiveNow handles at most per call.
  static constexpr int kMaxMessagesPerRead = 64;
  void sendPass();
  void sendRepeats();
  void sendComPrimitive(CComLogicalLink& link, const std::shared_ptr<CCop>& cop);
  // The changed ComParam blocks of the primitive's store; returns how many
  // messages went out.
  int sendChangedParams(CComLogicalLink& link, CCop& cop, bool physical, bool urid, bool appTransport);
  bool sendRequest(CComLogicalLink& link, const std::shared_ptr<CCop>& cop);
  bool buildRequest(CComLogicalLink& link, CCop& cop, std::vector<std::uint8_t>& out) const;

  // Blocks of the trace's own monitor links go to the trace writer.
  bool isTraceLink(const CComLogicalLink& link);
  void traceBlock(const std::vector<std::uint8_t>& msg);
  // Synchronous STOPCOMM that ends a monitor link's receiving primitive.
  T_PDU_ERROR stopMonitor(CComLogicalLink& link);
  void handleResponse(CComLogicalLink& link, const vci::VciResponse& r);
  void handleError(CComLogicalLink& link, const vci::VciErr& e);
  void handleParam(CComLogicalLink& link, const vci::VciParam& p);
  void errorForCop(CComLogicalLink& link, const std::shared_ptr<CCop>& cop, std::uint16_t code, std::uint32_t ts);
  void noteVciTime(std::uint32_t vciTime);
  std::vector<std::shared_ptr<CComLogicalLink>> linkSnapshot() const;

  // Without a target address (and outside the KDT7302 family) the device is
  // reached through the toolkit.
  bool usesToolkit() const;
  // The device's address through the toolkit; false when the connect failed.
  bool toolkitHost(std::string& host);
  // Releases the toolkit channel; the toolkit's result.
  int toolkitDisconnect();

  const VciKindData m_kind;
  std::shared_ptr<CPowerQrToolkit> m_powerQr;
  const std::unique_ptr<CMonitor2Logfile> m_pTraceWriter = std::make_unique<CMonitor2Logfile>();
  std::thread m_sendThread;
  std::thread m_readThread;
  std::thread::id m_readThreadId;
  std::atomic<bool> m_stopSend{false};
  std::atomic<bool> m_stopRead{false};
  std::mutex m_sendEventMutex;
  std::condition_variable m_sendEventCv;
  bool m_sendEvent = false;
  std::recursive_mutex m_messageLock;  // send pass and per-message handling

  std::mutex m_repeatMutex;
  std::deque<Repeat> m_repeats;

  std::atomic<std::uint32_t> m_lastIor1{0};
  std::atomic<std::uint32_t> m_lastIor2{0};
  std::atomic<int> m_cableId{-2};
  // hCoP of the STOPCOMM that stops a monitor, while it waits for its acknowledgement.
  static constexpr std::int64_t kNoMonitorStop = -1;
  std::atomic<std::int64_t> m_monitorStopHandle{-16};

  std::mutex m_clockMutex;
  std::uint32_t m_vciRef = 0;
  std::uint64_t m_hostRefMs = 0;
  bool m_clockValid = false;
};

}  // namespace kr7
