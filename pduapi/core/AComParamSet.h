// Base of every ComParam set: the ComParams of one protocol layer of one
// logical link, with their values, range checks, changed marks and the
// conversion to and from the binary block the VCI takes.
//
// Sets have no lock of their own; the link's ComParams lock serialises calls.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "pdu_api.h"
#include "pduapi/core/BlockLayout.h"
#include "pduapi/core/ComParamCatalogue.h"
#include "pduapi/core/ComParamValue.h"

namespace kr7 {

inline constexpr std::uint32_t INVALID_COMPARAM = 0xFFFFFFFFu;

// One default of a set, as its catalogue table gives it. The data type comes
// from the ComParam catalogue; fields carry up to four elements.
struct ComParamDefault {
  std::uint32_t id;
  std::uint32_t value;  // numbers; room of a structure field
  std::uint32_t count;  // used elements of a byte or 32-bit field
  std::array<std::uint32_t, 4> elements;
  T_PDU_CPST structType;  // structure fields only
};

namespace dflt {
// CP_X = n (negative values as their 32-bit pattern, -1 = 0xFFFFFFFF).
constexpr ComParamDefault num(std::uint32_t id, std::int64_t v) {
  return ComParamDefault{id, static_cast<std::uint32_t>(v), 0, {}, 0};
}
// Byte or 32-bit field with its used elements; {} is empty.
constexpr ComParamDefault field(std::uint32_t id, std::initializer_list<std::uint32_t> v) {
  ComParamDefault d{id, 0, 0, {}, 0};
  for (std::uint32_t e : v) d.elements[d.count++] = e;
  return d;
}
constexpr ComParamDefault sessionTiming(std::uint32_t id, std::uint32_t room) {
  return ComParamDefault{id, room, 0, {}, PDU_CPST_SESSION_TIMING};
}
constexpr ComParamDefault accessTiming(std::uint32_t id, std::uint32_t room) {
  return ComParamDefault{id, room, 0, {}, PDU_CPST_ACCESS_TIMING};
}
}  // namespace dflt

// One stored ComParam.
struct ComParam {
  std::uint32_t id = 0;
  T_PDU_PT dataType = PDU_PT_UNUM32;
  T_PDU_PC comParamClass = PDU_PC_UNDEFINED;
  ComParamValue value;
};

class AComParamSet {
 public:
  virtual ~AComParamSet();

  // Copy of the concrete set.
  virtual std::unique_ptr<AComParamSet> clone() const = 0;
  // The concrete class name ("CCP_ISO15765_2"), for the log.
  virtual const char* className() const noexcept = 0;
  // The layer the set serves.
  virtual ComParamLayer layer() const noexcept = 0;

  void markChanged() noexcept { m_changed = true; }
  // Every own ComParam is taken from the other set; true when all succeeded.
  // anyChanged (optional) tells whether a value changed.
  bool copyValuesFrom(const AComParamSet& other, bool* anyChanged = nullptr);
  // Creates the defaults and builds the index; called once after construction.
  virtual void initialise();

  // A new item (deep copy) that the caller frees with PDUDestroyItem.
  virtual T_PDU_ERROR getComParam(std::uint32_t id, PDU_PARAM_ITEM** out, bool refuseUniqueId) const;
  T_PDU_ERROR getComParam(std::uint32_t id, PDU_PARAM_ITEM** out) const { return getComParam(id, out, true); }
  virtual T_PDU_ERROR setComParam(const PDU_PARAM_ITEM* item, bool* changed, bool refuseUniqueId);
  virtual T_PDU_ERROR setComParam(const PDU_PARAM_ITEM* item, bool* changed) {
    return setComParam(item, changed, true);
  }

  // URID table (transport sets); the base has none and answers PDU_ERR_FCT_FAILED.
  virtual bool copyAllFrom(const AComParamSet& other) { return copyValuesFrom(other); }
  virtual T_PDU_ERROR getUniqueRespIdTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) const;
  virtual T_PDU_ERROR setUniqueRespIdTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table);
  // Appends the URID entries of the VCI block; returns how many were written.
  virtual std::uint32_t mapURIDTable(std::vector<std::uint8_t>& out) const;
  // Takes a URID table reported by the VCI (count entries of uridEntrySize bytes).
  virtual void unmapURIDTable(std::uint32_t count, std::span<const std::uint8_t> data);
  // The URID part of a VCI message: one count byte, then the entries written
  // by mapURIDTable. Returns the count.
  std::uint32_t writeUridBlock(std::vector<std::uint8_t>& out) const;
  virtual std::uint32_t uridEntryCount() const noexcept { return 0; }
  virtual std::uint32_t uridEntrySize() const noexcept { return 0; }
  bool isUridChanged() const noexcept { return m_uridChanged; }
  void clearUridChanged() noexcept { m_uridChanged = false; }

  // Block size in bytes of all fields (kAllComParams) or of one ComParam's fields.
  std::size_t blockSize(std::int32_t id = kAllComParams) const noexcept;
  // Appends the block (or one ComParam's fields) to out.
  void writeBlock(std::int32_t id, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> writeBlock() const {
    std::vector<std::uint8_t> b;
    writeBlock(kAllComParams, b);
    return b;
  }
  // Takes values back from a block of this layout; false (nothing taken) when
  // the data is shorter than the block. The changed flag is not touched.
  bool readBlock(std::span<const std::uint8_t> data);
  // Applies {ComParamId, value} word pairs reported by the VCI (big-endian) or,
  // for sets without a block, by the DoIP back end (host order). Nothing is
  // marked changed.
  void applyValueReport(std::span<const std::uint8_t> words);
  bool hasBlock() const noexcept { return !m_layout.empty(); }
  std::span<const BlockField> blockLayout() const noexcept { return m_layout; }

  // Internal access for the library.
  bool holds(std::uint32_t id) const noexcept { return id < NUMBER_OF_COMPARAMS && m_index[id] != INVALID_COMPARAM; }
  const ComParam* find(std::uint32_t id) const noexcept;
  std::span<const ComParam> parameters() const noexcept { return m_params; }
  T_PDU_ERROR getNumeric(std::uint32_t id, std::uint32_t& value) const noexcept;
  T_PDU_ERROR getBytes(std::uint32_t id, std::uint8_t* buffer, std::uint32_t& length) const noexcept;
  T_PDU_ERROR setNumeric(std::uint32_t id, std::uint32_t value);

  bool isChanged() const noexcept { return m_changed; }
  void clearChanged() noexcept {
    m_changed = false;
    m_changedIds.clear();
  }
  std::span<const std::uint32_t> changedIds() const noexcept { return m_changedIds; }

  // True when every value passes its range check.
  bool checkIntegrity() const;
  // Same class and equal values (and URID tables for transport sets).
  virtual bool equals(const AComParamSet& other) const;

  // The range check of one value for a ComParam of this set.
  bool inRange(std::uint32_t id, const ComParamValue& value) const;

 protected:
  explicit AComParamSet(std::span<const BlockField> layout) noexcept : m_layout(layout) {
    m_index.fill(INVALID_COMPARAM);
  }
  AComParamSet(const AComParamSet&) = default;
  AComParamSet& operator=(const AComParamSet&) = default;

  // The concrete class's defaults.
  virtual std::span<const ComParamDefault> defaults() const noexcept = 0;
  virtual void createDefaults();
  // A default that lies outside its catalogue range but is kept as given.
  virtual bool acceptsBeyondRange(std::uint32_t /*id*/, std::uint32_t /*value*/) const noexcept { return false; }
  // The value a numeric ComParam reads back as (hook for protocol quirks).
  virtual std::uint32_t readBackValue(std::uint32_t /*id*/, std::uint32_t stored) const noexcept { return stored; }

  ComParam* findMutable(std::uint32_t id) noexcept;
  // The checks of setComParam; on success p and value are the target and the new value.
  T_PDU_ERROR validateItem(const PDU_PARAM_ITEM* item, bool refuseUniqueId, ComParam*& p, ComParamValue& value);
  void rebuildIndex();
  void addParameter(std::uint32_t id, ComParamValue value);
  // Stores a value that passed the checks; records the change.
  void storeValue(ComParam& p, ComParamValue&& value, bool* changed, bool markChange);
  // Copies a parameter out as a new item.
  static T_PDU_ERROR copyOut(const ComParam& p, std::uint32_t shownValue, PDU_PARAM_ITEM** out);

  std::vector<ComParam> m_params;
  std::array<std::uint32_t, NUMBER_OF_COMPARAMS> m_index{};
  std::vector<std::uint32_t> m_changedIds;
  bool m_changed = true;
  bool m_uridChanged = true;
  std::span<const BlockField> m_layout;

 private:
  void writeField(const BlockField& f, std::vector<std::uint8_t>& out) const;
  void readField(const BlockField& f, const std::uint8_t* src);
  std::uint32_t arrayCountOf(std::int32_t id, BlockEncoding arrayEncoding) const noexcept;
};

// Wire scaling: value / scale, truncated (scale >= 1 divides, scale < 1 multiplies).
std::uint32_t scaleToWire(std::uint32_t value, double scale) noexcept;
// Back from the wire: wire * scale, saturated to 32 bits.
std::uint32_t scaleFromWire(std::uint32_t wire, double scale) noexcept;

}  // namespace kr7
