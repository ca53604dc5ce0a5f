// CModule_DOIP: the D-PDU API module behind which the library reaches
// vehicles over Ethernet. One module stands for a DoIP entity, a vehicle, a
// group or the whole collection of entities found by vehicle
// identification. It offers one resource (ISO 14229-5 on ISO 13400-2 over
// IEEE 802.3), keeps its entity records, runs one worker thread that drives
// the UDS links of all its logical links, serves the DoIP IOCTLs and turns
// the links' status codes into event items.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pduapi/core/AModule.h"
#include "pduapi/doip/CDoIPModuleBase.h"
#include "pduapi/doip/CDoIPSocketManager.h"
#include "pduapi/doip/CDoipServices.h"
#include "pduapi/doip/CUDPSocketHandler.h"
#include "platform/WorkerThread.h"

namespace kr7 {

class CUDSLink;

class CModule_DOIP : public CDoIPModuleBase {
 public:
  enum Kind : int { KIND_ENTITY = 0, KIND_VEHICLE = 1, KIND_GROUP = 2, KIND_COLLECTION = 3 };
  static constexpr UNUM32 kResourceId = 0x30070001u;
  static constexpr UNUM32 kBusType = 3;         // IEEE_802_3
  static constexpr UNUM32 kProtocolId = 0x104;  // ISO_14229_5_on_ISO_13400_2
  static constexpr const char* kResourceName = "ISO_13400_on_IEEE_802_3";
  static constexpr int kMaxCopsPerStep = 10;
  // Longest sleep of the worker between passes when no timer is due sooner.
  static constexpr std::uint64_t kIdlePassUs = 10000;

  // The IOCTLs every DoIP module accepts (also written into the module
  // description file).
  static std::span<const UNUM32> supportedIoCtlIds() noexcept;

  // A module of the kind with its first entity.
  // doip: the DoIP services of the cycle (entity manager, shared connections,
  // tester-present groups).
  CModule_DOIP(std::shared_ptr<CDoipServices> doip, int kind, const EntityRecord& first);
  ~CModule_DOIP() override;

  // The entity announced itself unchanged: every link may reconnect.
  void entityAnnounced(const CAnnounceRxMsg& rec) override;

  // Pending deferred closes (tests).
  std::size_t pendingCloses();
  std::shared_ptr<CUDSLink> udsLink(UNUM32 hCll);

  // ---- Module operations ----
  T_PDU_ERROR open() override;
  T_PDU_ERROR close() override;
  T_PDU_ERROR onCreateCll(CComLogicalLink& link) override;
  T_PDU_ERROR onDestroyCll(CComLogicalLink& link) override;
  T_PDU_ERROR onConnectCll(CComLogicalLink& link) override;
  T_PDU_ERROR onDisconnectCll(CComLogicalLink& link) override;
  T_PDU_ERROR cancelComPrimitive(CComLogicalLink& link, CCop& cop) override;
  T_PDU_ERROR ioCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) override;
  T_PDU_ERROR getResourceIds(PDU_RSC_DATA* rscData, PDU_RSC_ID_ITEM_DATA* out) override;
  UNUM32 currentTime() override;
  void wake() override;
  void comPrimitiveQueued(CComLogicalLink& link, const CCop& cop) override;
  bool receiveNow(UNUM32 hCll) override;
  bool findLinkSlot(UNUM32 resourceId, const PDU_FLAG_DATA* flags, std::size_t& slot) override;
  bool startThreads() override;
  bool stopThreads() override;

  // The link status mapping (status codes of the UDS link and the channel).
  void RxStatusCB(CUDSLink& uds, const std::shared_ptr<CCop>& cop, int status, UNUM32 timestamp);

 private:
  // First member, so it goes last: the close delays reach the connections at destruction.
  const std::shared_ptr<CDoipServices> m_doip;
  struct CloseDelay {
    DoIPSocketKey key;
    std::shared_ptr<CDoIPSocket> socket;
    std::uint64_t dueUs = 0;
  };
  void workerMain();
  // One step of a link's UDS state machine: queued primitives in, timers,
  // channel results out. The caller holds the link's lock and m_stepMutex.
  // True when the link wants another step at once.
  bool stepLink(CComLogicalLink& link, CUDSLink& uds);
  // Runs the link's step on the calling thread when no other step runs; the
  // caller holds the link's lock. False when the worker must do it.
  bool tryStepNow(CComLogicalLink& link);
  // The channel of a link has news (an acknowledgement, a response): step the
  // link on the receiving thread once it left the socket's locks, or wake the worker.
  void channelNews(UNUM32 hCll);
  void stepAfterReceive(UNUM32 hCll);
  // Wakes the worker when a timer started outside its pass is due before it wakes.
  void wakeForDeadline(std::uint64_t dueUs);
  void pollCloseDelays(bool all);
  void addCloseDelay(const DoIPSocketKey& key, const std::shared_ptr<CDoIPSocket>& socket, std::uint64_t delayUs);

  std::mutex m_udsMutex;
  std::map<UNUM32, std::shared_ptr<CUDSLink>> m_udsLinks;
  // One link step at a time, whichever thread runs it: the UDS links' state
  // belongs to the holder. Taken before a link's lock by the worker, and only
  // tried by a thread that already holds a link's lock.
  std::mutex m_stepMutex;

  std::mutex m_wakeMutex;
  std::condition_variable m_wakeCv;
  bool m_wakeFlag = false;
  bool m_stop = false;
  // When the sleeping worker wakes by itself; 0 while it runs a pass.
  std::atomic<std::uint64_t> m_plannedWakeUs{0};
  platform::WorkerThread m_worker;

  std::mutex m_closeMutex;
  std::condition_variable m_closeCv;
  std::vector<CloseDelay> m_closeDelays;
};

// Registers the four DoIP module kinds with the kinds of a cycle and makes the
// cycle's vehicle identification create CModule_DOIP modules.
void registerDoipModuleKinds(CModuleKindRegistry& kinds, const std::shared_ptr<CDoipServices>& doip);
// A new DoIP module of a kind (0..3) made from an entity record, as vehicle
// identification creates them; the caller adds it to the module table.
std::shared_ptr<CModule_DOIP> createDoIPModule(const std::shared_ptr<CDoipServices>& doip, int kind,
                                               const EntityRecord& entity);

}  // namespace kr7
