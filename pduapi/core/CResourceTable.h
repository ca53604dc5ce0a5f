// CResourceTable: the resources of one module (bus type, protocol, DLC pins
// and VCI channel each), filled by the module kind when the module is made.
//
// The table answers the resource queries of the API, chooses the resource of
// a new link and counts the links on each resource, keeps one physical
// channel record per pair of bus type and controller with the physical
// ComParams that all links on the channel share, and implements the resource
// locks (bit 0 physical ComParams, bit 1 transmit queue) with their
// notifications to the other links of the module on the same channel.
//
// One mutex guards the table; it is taken after the module and link locks and
// released before other links are told of a change (their event queues).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pdu_api.h"

namespace kr7 {

class AComParamSet;
class AModule;
class CComLogicalLink;
class CComParams;
class IComParamSetMaker;

// Controller of resources that use no VCI channel of their own.
inline constexpr UNUM32 kNoController = 255;

// Resource status bits (PDU_RSC_STATUS_DATA::ResourceStatus).
inline constexpr UNUM32 kRscStatusInUse = 0x1;
inline constexpr UNUM32 kRscStatusNoFurtherLink = 0x2;
inline constexpr UNUM32 kRscStatusTxQueueLocked = 0x4;
inline constexpr UNUM32 kRscStatusComParamsLocked = 0x8;

// Lock mask bits of PDULockResource / PDUUnlockResource.
inline constexpr UNUM32 kLockPhysicalComParams = 0x1;
inline constexpr UNUM32 kLockTransmitQueue = 0x2;

// One row as a module kind enters it.
struct ResourceRow {
  UNUM32 resourceId = PDU_ID_UNDEF;
  std::string name;
  UNUM32 controller = kNoController;
  UNUM32 group = 0;
  UNUM32 maxLinks = 0;
  UNUM32 busTypeId = 0;
  UNUM32 protocolId = 0;
  std::vector<PDU_PIN_DATA> pins;
};

// What a link needs to know of its resource.
struct ResourceInfo {
  UNUM32 resourceId = PDU_ID_UNDEF;
  UNUM32 controller = kNoController;
  UNUM32 busTypeId = 0;
  UNUM32 protocolId = 0;
};

class CResourceTable {
 public:
  CResourceTable();
  ~CResourceTable();
  CResourceTable(const CResourceTable&) = delete;
  CResourceTable& operator=(const CResourceTable&) = delete;

  // ---- Filling (module kinds, at module creation) ----------------------------------------
  // Appends a row; its physical channel record is made on first use of the
  // (bus type, controller) pair ("BusType %d not supported" at ERROR above 5).
  void addResource(const ResourceRow& row);
  // Called when a physical ComParam of a channel changed (the module tells its worker).
  void setPhysicalChangeHandler(std::function<void(UNUM32 controller, UNUM32 busTypeId)> handler);
  // Resources on the channel can take no further link (module kinds, e.g. a
  // channel the device lacks).
  void markUnavailable(UNUM32 controller, UNUM32 busTypeId);

  // ---- Queries -------------------------------------------------------------------------------
  std::size_t size() const;
  bool find(UNUM32 resourceId, ResourceInfo& info) const;
  // ResourceIds matching RscData (bus type, protocol, the same pin set in any order), in table order.
  std::vector<UNUM32> matchingResourceIds(const PDU_RSC_DATA& rscData) const;
  // The resource for a new link: the first match with room. No match:
  // PDU_ERR_INVALID_PARAMETERS; matches without room: PDU_ERR_RESOURCE_BUSY.
  T_PDU_ERROR chooseResource(const PDU_RSC_DATA& rscData, UNUM32& resourceId) const;
  // Whether a new (non-monitor) link fits on the resource: PDU_ERR_INVALID_PARAMETERS
  // for an unknown id, PDU_ERR_RESOURCE_BUSY when full.
  T_PDU_ERROR checkRoom(UNUM32 resourceId) const;
  // Status bits of a resource; PDU_ERR_INVALID_PARAMETERS for an unknown id.
  T_PDU_ERROR resourceStatus(UNUM32 resourceId, UNUM32& status) const;
  // Resources that conflict with resourceId: same channel and no common pin,
  // or another channel and a common pin. false when the table does not know it.
  bool conflictingResources(UNUM32 resourceId, std::vector<UNUM32>& out) const;
  // (ResourceId, name) of every row, in table order.
  void resourceNames(std::vector<std::pair<UNUM32, std::string>>& out) const;
  UNUM32 linkCount(UNUM32 resourceId) const;

  // ---- Links ---------------------------------------------------------------------------------
  // The link takes its place on its resource: the link count grows (not for
  // monitor links), the link gets its ComParam store for its protocol with the
  // channel's physical set, and a link on a channel whose transmit queue is
  // locked by another link starts suspended.
  T_PDU_ERROR attachLink(AModule& module, CComLogicalLink& link);
  // The link leaves its resource (count, flags). Unknown resource:
  // "Unknown ResourceId assigned to LogicalLink" at ERROR, PDU_ERR_FCT_FAILED.
  T_PDU_ERROR releaseLink(UNUM32 hCll, UNUM32 resourceId, bool monitorLink);
  // Monitor links are not counted on their resource.
  static bool isMonitorLink(const CComLogicalLink& link);

  // ---- Locks ---------------------------------------------------------------------------------
  // PDULockResource: bit 0 the channel's physical ComParams, bit 1 its
  // transmit queue. A lock that cannot be taken whole takes nothing
  // (PDU_ERR_RSC_LOCKED).
  T_PDU_ERROR lock(AModule& module, CComLogicalLink& link, UNUM32 mask);
  // PDUUnlockResource: per bit, PDU_ERR_RSC_NOT_LOCKED when not locked,
  // PDU_ERR_RSC_LOCKED_BY_OTHER_CLL when another link holds it.
  T_PDU_ERROR unlock(AModule& module, CComLogicalLink& link, UNUM32 mask);
  // Releases whatever locks the link holds (disconnect, destroy).
  void releaseLocks(AModule& module, CComLogicalLink& link);
  // hCll of the lock owner, or -1.
  std::int64_t comParamLockOwner(UNUM32 resourceId) const;
  std::int64_t transmitLockOwner(UNUM32 resourceId) const;

  // ---- Physical ComParams -------------------------------------------------------------------
  // The link activates store: when the channel's ComParam lock is free or its
  // own, the store's physical set is written into the channel's shared set;
  // a change tells the module and every other link on the channel
  // (PDU_INFO_PHYS_COMPARAM_CHG; they take the new values). When another link
  // holds the lock, store takes the channel's values instead and the result
  // is PDU_ERR_RSC_LOCKED. Resources without a channel or physical set: 0.
  T_PDU_ERROR writePhysicalComParams(AModule& module, CComLogicalLink& link, CComParams& store);
  // A copy of the channel's shared physical set of a resource (nullptr when none).
  std::unique_ptr<AComParamSet> physicalSetCopy(UNUM32 resourceId) const;
  // The maker of the channels' physical sets and the links' stores (the
  // services of the cycle the module joined); none: no sets.
  void useComParamSetMaker(const IComParamSetMaker* maker);

 private:
  struct Channel;
  struct Entry;

  const Entry* findEntry(UNUM32 resourceId) const;
  Entry* findEntry(UNUM32 resourceId);
  Channel* channelFor(UNUM32 busTypeId, UNUM32 controller);
  // Sum of link counts of the entry's capacity group and whether a link fits;
  // false with a log line when the group's maxima differ.
  bool groupHasRoom(const Entry& e, bool& tableError) const;
  // Other links of the module whose resource lies on the channel.
  std::vector<std::shared_ptr<CComLogicalLink>> linksOnChannel(const AModule& module, const Channel* channel,
                                                               UNUM32 exceptHCll) const;
  void notifyLockChange(const std::vector<std::shared_ptr<CComLogicalLink>>& links) const;

  mutable std::mutex m_mutex;
  const IComParamSetMaker* m_setMaker = nullptr;
  std::vector<std::unique_ptr<Entry>> m_entries;
  std::vector<std::unique_ptr<Channel>> m_channels;
  std::function<void(UNUM32, UNUM32)> m_physicalChange;
};

}  // namespace kr7
