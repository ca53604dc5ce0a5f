// CComParams: the ComParam store of a logical link (a working or an active
// buffer, or the private copy of a primitive with TempParamUpdate).
//
// The store holds no values itself: it holds up to three ComParam sets, one
// per layer (application, protocol, physical), chosen by the link's protocol.
// The protocol set also holds the URID table ("layer 4" of the changed-flag
// queries). The physical set is a copy of the physical channel's shared set
// (see CResourceTable).
//
// The concrete set classes live above the core: a store is made with the set
// maker the caller has (IComParamSetMaker). Without one a store has no sets
// and every get answers PDU_ERR_COMPARAM_NOT_SUPPORTED.
//
// Every member takes the store's own (recursive) lock, so the API threads,
// the send thread building blocks and the read thread applying value reports
// may use one store; lock() / unlock() hold it across several calls.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pdu_api.h"
#include "pduapi/core/ComParamCatalogue.h"

namespace kr7 {

class AComParamSet;
class IComParamSetMaker;

// Changed-flag layers.
inline constexpr int kComParamLayerApplication = 1;
inline constexpr int kComParamLayerProtocol = 2;
inline constexpr int kComParamLayerPhysical = 3;
inline constexpr int kComParamLayerUridTable = 4;

class CComParams {
 public:
  // Protocol id of a store made by copying.
  static constexpr std::int32_t kCopyProtocolId = -1;

  // A store for a protocol: its application and protocol sets with their
  // defaults and a copy of physicalSet (none when null). createFlags are the
  // four PDU_FLAG_DATA bytes of the link (raw mode and bit 0: monitor link).
  // An unknown protocol, or no maker, gives a store without sets.
  static std::shared_ptr<CComParams> make(const IComParamSetMaker* maker, UNUM32 moduleTypeId, UNUM32 protocolId,
                                          UNUM32 hMod, const AComParamSet* physicalSet,
                                          const std::array<UNUM8, 4>& createFlags);
  // A new store whose sets are copies of this store's sets (protocol id -1);
  // nullptr when out of memory.
  std::shared_ptr<CComParams> copy() const;

  CComParams();
  ~CComParams();
  CComParams(const CComParams&) = delete;
  CComParams& operator=(const CComParams&) = delete;

  void lock() const { m_mutex.lock(); }
  void unlock() const { m_mutex.unlock(); }

  std::int32_t protocolId() const noexcept { return m_protocolId; }
  UNUM32 moduleTypeId() const noexcept { return m_moduleTypeId; }
  UNUM32 hMod() const noexcept { return m_hMod; }

  // ---- Application side ------------------------------------------------------------------
  // PDU_ERR_INVALID_PARAMETERS for a null out or an id of 240 and above; else
  // the set of the id's layer answers (PDU_ERR_COMPARAM_NOT_SUPPORTED when the
  // store has no set for that layer). *out is a new item freed with PDUDestroyItem.
  T_PDU_ERROR getComParam(UNUM32 id, PDU_PARAM_ITEM** out) const;
  // Null item or an id of 240 and above: PDU_ERR_INVALID_PARAMETERS; else the
  // set of the id's layer takes it (type, class and range checks of the set).
  // changed (optional) tells whether the value differs from the stored one.
  T_PDU_ERROR setComParam(const PDU_PARAM_ITEM* item, bool* changed = nullptr);
  // URID table of the protocol set.
  T_PDU_ERROR getUniqueRespIdTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) const;
  T_PDU_ERROR setUniqueRespIdTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table);

  // ---- Internal users ----------------------------------------------------------------------
  // The value of an 8-, 16- or 32-bit ComParam ("ComParam %d not available
  // for UNUM32" at WARNING when the store cannot give it).
  T_PDU_ERROR getNumeric(UNUM32 id, UNUM32& value) const;
  // Sets a numeric ComParam through the set's checks (its catalogue data type).
  T_PDU_ERROR setNumeric(UNUM32 id, UNUM32 value, bool* changed = nullptr);
  // The value of ComParam id in row `row` of the URID table ("URID Table %d
  // not available" at WARNING for a missing row).
  T_PDU_ERROR getUridEntryValue(UNUM32 row, UNUM32 id, UNUM32& value) const;
  // UniqueRespIdentifier of row `row`.
  T_PDU_ERROR getUridEntryIdentifier(UNUM32 row, UNUM32& identifier) const;
  // Number of rows of the URID table (0 without a protocol set).
  UNUM32 uridEntryCount() const;

  // Changed flags: layers 1 to 3 ask the set, 4 the protocol set's URID-table
  // flag; any other layer writes "Invalid ComParam layer (%d)" at ERROR and
  // answers false. A missing set answers false.
  bool isChanged(int layer) const;
  void clearChanged(int layer);
  void clearAllChanged();
  // Whether one of the ComParams first..last (ids) was changed since the last clear.
  bool anyChanged(UNUM32 firstId, UNUM32 lastId) const;

  // True when every present set reports its values consistent.
  bool checkIntegrity() const;
  // Same sets (class and values, URID tables included).
  bool equals(const CComParams& other) const;

  // The rules for a primitive with TempParamUpdate, checked on the working
  // buffer: a changed physical layer, a changed URID table (unless
  // uridTableAllowed) or changed tester-present ComParams (32 to 39) give
  // PDU_ERR_TEMPPARAM_NOT_ALLOWED.
  T_PDU_ERROR checkTempParamUpdate(bool uridTableAllowed) const;

  // ---- Physical ComParams ------------------------------------------------------------------
  // Copies this store's physical set into target (the channel's shared set);
  // changed tells whether a value changed. false ("Error on
  // writePhysicalComParams" at ERROR) without a physical set here or a target.
  bool writePhysicalComParams(AComParamSet* target, bool& changed) const;
  // Copies source (the channel's shared set) into this store's physical set
  // and clears its changed flags; false without both sets.
  bool takePhysicalComParams(const AComParamSet* source);

  // ---- Sets (use under lock()) ---------------------------------------------------------------
  AComParamSet* set(ComParamLayer layer) const noexcept;
  AComParamSet* applicationSet() const noexcept { return m_pApplication.get(); }
  AComParamSet* protocolSet() const noexcept { return m_pProtocol.get(); }
  AComParamSet* physicalSet() const noexcept { return m_pPhysical.get(); }
  bool hasSets() const noexcept { return m_pApplication || m_pProtocol || m_pPhysical; }

  // Two ComParam items equal: the same item, or equal ItemType, ComParamId,
  // ComParamDataType, ComParamClass and values by data type (two null values
  // are equal). Unknown data or structure types are written at ERROR and
  // count as different.
  static bool compareParamItem(const PDU_PARAM_ITEM* a, const PDU_PARAM_ITEM* b);

 private:
  mutable std::recursive_mutex m_mutex;
  std::int32_t m_protocolId = kCopyProtocolId;
  UNUM32 m_moduleTypeId = 0;
  UNUM32 m_hMod = PDU_HANDLE_UNDEF;
  std::unique_ptr<AComParamSet> m_pApplication;
  std::unique_ptr<AComParamSet> m_pProtocol;
  std::unique_ptr<AComParamSet> m_pPhysical;
};

}  // namespace kr7
