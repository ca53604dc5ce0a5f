/*
 * Holds one ComParam value in its own storage: a 32-bit number, a byte, long or struct field with
 * its room and used count, or an absent value. fromItem checks a caller's PDU_PARAM_ITEM and
 * copies it in. element and setElement reach field entries, and equals compares values. ItemView
 * lends a PDU_PARAM_ITEM that points into a value without copying it.
 */
#include "pduapi/core/ComParamValue.h"

#include <algorithm>
#include <cstring>

namespace kr7 {

ComParamValue ComParamValue::number(T_PDU_PT type, std::uint32_t value) {
  ComParamValue v;
  v.m_type = type;
  v.m_number = value;
  return v;
}

ComParamValue ComParamValue::byteField(std::uint32_t room, std::span<const std::uint8_t> used) {
  ComParamValue v;
  v.m_type = PDU_PT_BYTEFIELD;
  // The room never falls below the entries given: room 4 with 6 bytes gives room 6 and used 6.
  v.m_room = std::max<std::uint32_t>(room, static_cast<std::uint32_t>(used.size()));
  v.m_used = static_cast<std::uint32_t>(used.size());
  // The storage spans the whole room and is zero-filled past the used entries.
  v.m_bytes.assign(v.m_room, 0);
  std::copy(used.begin(), used.end(), v.m_bytes.begin());
  return v;
}

ComParamValue ComParamValue::longField(std::uint32_t room, std::span<const std::uint32_t> used) {
  ComParamValue v;
  v.m_type = PDU_PT_LONGFIELD;
  v.m_room = std::max<std::uint32_t>(room, static_cast<std::uint32_t>(used.size()));
  v.m_used = static_cast<std::uint32_t>(used.size());
  v.m_longs.assign(v.m_room, 0);
  std::copy(used.begin(), used.end(), v.m_longs.begin());
  return v;
}

ComParamValue ComParamValue::structField(T_PDU_CPST structType, std::uint32_t room) {
  ComParamValue v;
  v.m_type = PDU_PT_STRUCTFIELD;
  v.m_structType = structType;
  v.m_room = room;
  v.m_structs.assign(room, StructEntry{});
  return v;
}

ComParamValue ComParamValue::absent(T_PDU_PT type) {
  ComParamValue v;
  v.m_type = type;
  v.m_present = false;
  return v;
}

bool ComParamValue::isNumber() const noexcept {
  switch (m_type) {
    case PDU_PT_UNUM8:
    case PDU_PT_SNUM8:
    case PDU_PT_UNUM16:
    case PDU_PT_SNUM16:
    case PDU_PT_UNUM32:
    case PDU_PT_SNUM32:
      return true;
    default:
      return false;
  }
}

namespace {

template <typename Record>
bool fieldRecordValid(const Record& r, const void* array) {
  return r.ParamMaxLen <= kMaxComParamFieldLength && r.ParamActLen <= r.ParamMaxLen &&
         (array != nullptr || r.ParamActLen == 0);
}

}  // namespace

T_PDU_ERROR ComParamValue::fromItem(const PDU_PARAM_ITEM& item, ComParamValue& out) noexcept {
  const void* p = item.pComParamData;
  // A null data pointer is a known type without a value; an unknown type is still rejected.
  if (p == nullptr) {
    switch (item.ComParamDataType) {
      case PDU_PT_UNUM8:
      case PDU_PT_SNUM8:
      case PDU_PT_UNUM16:
      case PDU_PT_SNUM16:
      case PDU_PT_UNUM32:
      case PDU_PT_SNUM32:
      case PDU_PT_BYTEFIELD:
      case PDU_PT_STRUCTFIELD:
      case PDU_PT_LONGFIELD:
        out = absent(item.ComParamDataType);
        return PDU_STATUS_NOERROR;
      default:
        return PDU_ERR_INVALID_PARAMETERS;
    }
  }
  // An allocation failure in the factories ends as PDU_ERR_FCT_FAILED; on any error, out is left
  // as it was.
  try {
    switch (item.ComParamDataType) {
      case PDU_PT_UNUM8:
        out = number(PDU_PT_UNUM8, *static_cast<const UNUM8*>(p));
        break;
      case PDU_PT_SNUM8:
        out =
            number(PDU_PT_SNUM8, static_cast<std::uint32_t>(static_cast<std::int32_t>(*static_cast<const SNUM8*>(p))));
        break;
      case PDU_PT_UNUM16:
        out = number(PDU_PT_UNUM16, *static_cast<const UNUM16*>(p));
        break;
      case PDU_PT_SNUM16:
        out = number(PDU_PT_SNUM16,
                     static_cast<std::uint32_t>(static_cast<std::int32_t>(*static_cast<const SNUM16*>(p))));
        break;
      case PDU_PT_UNUM32:
        out = number(PDU_PT_UNUM32, *static_cast<const UNUM32*>(p));
        break;
      case PDU_PT_SNUM32:
        out = number(PDU_PT_SNUM32, static_cast<std::uint32_t>(*static_cast<const SNUM32*>(p)));
        break;
      case PDU_PT_BYTEFIELD: {
        const auto& r = *static_cast<const PDU_PARAM_BYTEFIELD_DATA*>(p);
        // Rejects a length over the limit, a used length over the room, or a null array with
        // entries to read.
        if (!fieldRecordValid(r, r.pDataArray)) return PDU_ERR_INVALID_PARAMETERS;
        out = byteField(r.ParamMaxLen, {r.pDataArray, r.ParamActLen});
        break;
      }
      case PDU_PT_LONGFIELD: {
        const auto& r = *static_cast<const PDU_PARAM_LONGFIELD_DATA*>(p);
        if (!fieldRecordValid(r, r.pDataArray)) return PDU_ERR_INVALID_PARAMETERS;
        out = longField(r.ParamMaxLen, {r.pDataArray, r.ParamActLen});
        break;
      }
      case PDU_PT_STRUCTFIELD: {
        const auto& r = *static_cast<const PDU_PARAM_STRUCTFIELD_DATA*>(p);
        if (r.ComParamStructType != PDU_CPST_SESSION_TIMING && r.ComParamStructType != PDU_CPST_ACCESS_TIMING)
          return PDU_ERR_INVALID_PARAMETERS;
        if (r.ParamMaxEntries > kMaxComParamFieldLength || r.ParamActEntries > r.ParamMaxEntries ||
            (r.pStructArray == nullptr && r.ParamActEntries != 0))
          return PDU_ERR_INVALID_PARAMETERS;
        // The struct storage is sized by the caller's room, and only the used entries are copied
        // from its array.
        ComParamValue v = structField(r.ComParamStructType, r.ParamMaxEntries);
        v.m_used = r.ParamActEntries;
        if (r.ParamActEntries != 0) std::memcpy(v.m_structs.data(), r.pStructArray, 6u * r.ParamActEntries);
        out = std::move(v);
        break;
      }
      default:
        return PDU_ERR_INVALID_PARAMETERS;
    }
  } catch (...) {
    return PDU_ERR_FCT_FAILED;
  }
  return PDU_STATUS_NOERROR;
}

std::uint32_t ComParamValue::element(std::uint32_t i) const noexcept {
  // An index outside the storage, or a value that is not a byte or long field, reads as 0.
  if (m_type == PDU_PT_BYTEFIELD) return i < m_bytes.size() ? m_bytes[i] : 0;
  if (m_type == PDU_PT_LONGFIELD) return i < m_longs.size() ? m_longs[i] : 0;
  return 0;
}

void ComParamValue::setElement(std::uint32_t i, std::uint32_t v) noexcept {
  // A byte field keeps the low 8 bits, so 0x1FF is stored as 0xFF; an index out of range is
  // ignored.
  if (m_type == PDU_PT_BYTEFIELD && i < m_bytes.size()) m_bytes[i] = static_cast<std::uint8_t>(v);
  if (m_type == PDU_PT_LONGFIELD && i < m_longs.size()) m_longs[i] = v;
}

bool ComParamValue::equals(const ComParamValue& other) const noexcept {
  // Absent values of one type are equal. Fields compare only their used entries, so two fields
  // with different room but the same used bytes are equal.
  if (m_type != other.m_type || m_present != other.m_present) return false;
  if (!m_present) return true;
  if (isNumber()) return m_number == other.m_number;
  if (m_used != other.m_used) return false;
  switch (m_type) {
    case PDU_PT_BYTEFIELD:
      return std::equal(m_bytes.begin(), m_bytes.begin() + m_used, other.m_bytes.begin());
    case PDU_PT_LONGFIELD:
      return std::equal(m_longs.begin(), m_longs.begin() + m_used, other.m_longs.begin());
    case PDU_PT_STRUCTFIELD:
      return m_structType == other.m_structType &&
             std::equal(m_structs.begin(), m_structs.begin() + m_used, other.m_structs.begin());
    default:
      return false;
  }
}

ComParamValue::ItemView::ItemView(const ComParamValue& value, std::uint32_t id, T_PDU_PC comParamClass) noexcept {
  // An absent value leaves pComParamData null, which fromItem reads back as absent.
  m_item = PDU_PARAM_ITEM{PDU_IT_PARAM, id, value.m_type, comParamClass, nullptr};
  if (!value.m_present) return;
  switch (value.m_type) {
    case PDU_PT_UNUM8:
    case PDU_PT_SNUM8:
      // The number is cut back to the item's width, so SNUM8 -1 stored as 0xFFFFFFFF goes out as
      // 0xFF.
      m_data.u8 = static_cast<UNUM8>(value.m_number);
      m_item.pComParamData = &m_data.u8;
      break;
    case PDU_PT_UNUM16:
    case PDU_PT_SNUM16:
      m_data.u16 = static_cast<UNUM16>(value.m_number);
      m_item.pComParamData = &m_data.u16;
      break;
    case PDU_PT_UNUM32:
    case PDU_PT_SNUM32:
      m_data.u32 = value.m_number;
      m_item.pComParamData = &m_data.u32;
      break;
    case PDU_PT_BYTEFIELD:
      // The item points into the value's own vectors, so it is valid only while the value lives
      // and its storage is not changed. The const_cast lets the C record hold these pointers
      // though the value is const.
      m_data.bytes = PDU_PARAM_BYTEFIELD_DATA{value.m_room, value.m_used, const_cast<UNUM8*>(value.m_bytes.data())};
      m_item.pComParamData = &m_data.bytes;
      break;
    case PDU_PT_LONGFIELD:
      m_data.longs = PDU_PARAM_LONGFIELD_DATA{value.m_room, value.m_used, const_cast<UNUM32*>(value.m_longs.data())};
      m_item.pComParamData = &m_data.longs;
      break;
    case PDU_PT_STRUCTFIELD:
      m_data.structs = PDU_PARAM_STRUCTFIELD_DATA{value.m_structType, value.m_room, value.m_used,
                                                  const_cast<StructEntry*>(value.m_structs.data())};
      m_item.pComParamData = &m_data.structs;
      break;
    default:
      break;
  }
}

}  // namespace kr7
