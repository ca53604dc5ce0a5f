// The value of one ComParam as a set keeps it: a number, or a byte, 32-bit or
// structure field with its room (maximum length) and used length. Values from
// the application are checked and copied in; values handed out are copied
// from a C view of this storage.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "pdu_api.h"

namespace kr7 {

// Largest room (ParamMaxLen / ParamMaxEntries) a field value may claim.
inline constexpr std::uint32_t kMaxComParamFieldLength = 65535;

class ComParamValue {
 public:
  using StructEntry = std::array<std::uint8_t, 6>;

  ComParamValue() = default;

  static ComParamValue number(T_PDU_PT type, std::uint32_t value);
  static ComParamValue byteField(std::uint32_t room, std::span<const std::uint8_t> used);
  static ComParamValue longField(std::uint32_t room, std::span<const std::uint32_t> used);
  static ComParamValue structField(T_PDU_CPST structType, std::uint32_t room);
  static ComParamValue absent(T_PDU_PT type);

  // Reads the value an item points to. PDU_ERR_INVALID_PARAMETERS for an
  // unknown data type or structure type, a used length above the room, a room
  // above kMaxComParamFieldLength or a missing array. A null value pointer
  // gives an absent value.
  static T_PDU_ERROR fromItem(const PDU_PARAM_ITEM& item, ComParamValue& out) noexcept;

  T_PDU_PT type() const noexcept { return m_type; }
  bool present() const noexcept { return m_present; }
  bool isNumber() const noexcept;
  bool isField() const noexcept {
    return m_type == PDU_PT_BYTEFIELD || m_type == PDU_PT_LONGFIELD || m_type == PDU_PT_STRUCTFIELD;
  }

  // Numbers (stored in 32 bits; signed types sign-extended).
  std::uint32_t numberValue() const noexcept { return m_number; }
  void setNumber(std::uint32_t v) noexcept { m_number = v; }

  // Fields: room and used length (entries for structure fields).
  std::uint32_t room() const noexcept { return m_room; }
  std::uint32_t used() const noexcept { return m_used; }
  void setUsed(std::uint32_t n) noexcept { m_used = n <= m_room ? n : m_room; }
  T_PDU_CPST structType() const noexcept { return m_structType; }

  // Element i (< room) of a byte or 32-bit field.
  std::uint32_t element(std::uint32_t i) const noexcept;
  void setElement(std::uint32_t i, std::uint32_t v) noexcept;
  std::span<const std::uint8_t> usedBytes() const noexcept { return {m_bytes.data(), m_used}; }
  std::span<const std::uint32_t> usedLongs() const noexcept { return {m_longs.data(), m_used}; }
  // Structure entry i (< room) in host layout.
  const StructEntry& structEntry(std::uint32_t i) const noexcept { return m_structs[i]; }
  StructEntry& structEntry(std::uint32_t i) noexcept { return m_structs[i]; }

  // Equal by data type: numbers by value, fields by used length and used
  // elements; two absent values are equal.
  bool equals(const ComParamValue& other) const noexcept;

  // A C item that points into this value (valid while the value is unchanged
  // and the view lives); used to hand copies out and to log.
  class ItemView {
   public:
    ItemView(const ComParamValue& value, std::uint32_t id, T_PDU_PC comParamClass) noexcept;
    ItemView(const ItemView&) = delete;
    ItemView& operator=(const ItemView&) = delete;
    const PDU_PARAM_ITEM& item() const noexcept { return m_item; }

   private:
    PDU_PARAM_ITEM m_item{};
    union {
      UNUM8 u8;
      UNUM16 u16;
      UNUM32 u32;
      PDU_PARAM_BYTEFIELD_DATA bytes;
      PDU_PARAM_LONGFIELD_DATA longs;
      PDU_PARAM_STRUCTFIELD_DATA structs;
    } m_data{};
  };

 private:
  T_PDU_PT m_type = PDU_PT_UNUM32;
  bool m_present = true;
  std::uint32_t m_number = 0;
  std::uint32_t m_room = 0;
  std::uint32_t m_used = 0;
  T_PDU_CPST m_structType = 0;
  // Field storage, sized to the room.
  std::vector<std::uint8_t> m_bytes;
  std::vector<std::uint32_t> m_longs;
  std::vector<StructEntry> m_structs;
};

static_assert(sizeof(ComParamValue::StructEntry) == 6);
static_assert(sizeof(PDU_PARAM_STRUCT_SESS_TIMING) == 6 && sizeof(PDU_PARAM_STRUCT_ACCESS_TIMING) == 6);

}  // namespace kr7
