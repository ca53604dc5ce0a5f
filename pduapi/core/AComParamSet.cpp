/*
 * Base of every ComParam set. It keeps parameters in m_params in creation order, with m_index
 * mapping each ComParam id to its position. It validates and stores values from the PDU API and
 * converts values to and from a big-endian block described by m_layout. initialise() must run
 * before use. Writes go setComParam, validateItem, storeValue, with changed ids collected in
 * m_changedIds. Reads copy out through copyParamItem, using the number readBackValue shows.
 * writeBlock and readBlock walk the layout in the same order, so a field's position in the layout
 * is its offset in the block.
 */
#include "pduapi/core/AComParamSet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "pduapi/core/CLog.h"
#include "pduapi/core/ComParamItemCopy.h"

namespace kr7 {

namespace {

// Appends the low width bytes of v, most significant first; putBE(out, 0x1234, 2) appends 0x12
// then 0x34. Higher bytes of v are dropped.
void putBE(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Inverse of putBE for widths up to 4: bytes 0x12 0x34 give 0x1234.
std::uint32_t getBE(const std::uint8_t* p, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Any encoding other than U16 and U32 counts as one byte. This covers U8 and the single-byte
// UsedLength count in constant fields.
std::size_t scalarWidth(BlockEncoding e) { return e == BlockEncoding::U16 ? 2 : e == BlockEncoding::U32 ? 4 : 1; }

// Whole-number factor of a scale below 1 (0.1 -> 10).
std::uint64_t inverseFactor(double scale) { return static_cast<std::uint64_t>(std::llround(1.0 / scale)); }

}  // namespace

// Scale 1 and non-positive scales pass the value through. Above 1 the value is divided by the
// rounded scale and truncated: 1000000 at scale 100 gives 10000, and 150 gives 1. Below 1 the
// value is multiplied by the rounded inverse, keeping the low 32 bits: 3 at 0.1 gives 30.
std::uint32_t scaleToWire(std::uint32_t value, double scale) noexcept {
  if (scale == 1.0 || scale <= 0.0) return value;
  // Integer arithmetic: 3 / 0.1 in floating point is 29.999...
  if (scale > 1.0) return value / static_cast<std::uint32_t>(std::llround(scale));
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) * inverseFactor(scale));
}

// Reverses scaleToWire: 30 at 0.1 gives 3, and 10000 at 100 gives 1000000. The multiply is done in
// 64 bits and saturates at 0xFFFFFFFF. A round trip loses what the division cut off: 150 at 100
// goes out as 1 and returns as 100.
std::uint32_t scaleFromWire(std::uint32_t wire, double scale) noexcept {
  if (scale == 1.0 || scale <= 0.0) return wire;
  if (scale < 1.0) return static_cast<std::uint32_t>(wire / inverseFactor(scale));
  const std::uint64_t v = static_cast<std::uint64_t>(wire) * static_cast<std::uint64_t>(std::llround(scale));
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

AComParamSet::~AComParamSet() = default;

// Calling it again drops every current value and restores the defaults. rebuildIndex then marks
// every id invalid except those just created.
void AComParamSet::initialise() {
  m_params.clear();
  createDefaults();
  rebuildIndex();
}

// Ids unknown to findComParam are skipped silently. Byte fields get room for the larger of the
// layout's ByteArray count and 12. Long fields get the layout's LongArray count, or 12 when the
// layout has none. Structure defaults use structType and value; every other type becomes a number
// of the catalogue's data type.
void AComParamSet::createDefaults() {
  for (const ComParamDefault& d : defaults()) {
    const ComParamInfo* info = findComParam(d.id);
    if (info == nullptr) continue;
    switch (info->dataType) {
      case PDU_PT_BYTEFIELD: {
        std::uint8_t bytes[4];
        for (std::uint32_t i = 0; i < d.count; ++i) bytes[i] = static_cast<std::uint8_t>(d.elements[i]);
        const std::uint32_t room =
            std::max(arrayCountOf(static_cast<std::int32_t>(d.id), BlockEncoding::ByteArray), 12u);
        addParameter(d.id, ComParamValue::byteField(room, {bytes, d.count}));
        break;
      }
      case PDU_PT_LONGFIELD: {
        std::uint32_t room = arrayCountOf(static_cast<std::int32_t>(d.id), BlockEncoding::LongArray);
        if (room == 0) room = 12;
        addParameter(d.id, ComParamValue::longField(room, {d.elements.data(), d.count}));
        break;
      }
      case PDU_PT_STRUCTFIELD:
        addParameter(d.id, ComParamValue::structField(d.structType, d.value));
        break;
      default:
        addParameter(d.id, ComParamValue::number(info->dataType, d.value));
        break;
    }
  }
}

// An id already present keeps its position and only takes the new value, so a later duplicate
// default overrides an earlier one. A new id is appended and indexed at once, so lookups later in
// the same createDefaults pass find it.
void AComParamSet::addParameter(std::uint32_t id, ComParamValue value) {
  const ComParamInfo* info = findComParam(id);
  if (info == nullptr) return;
  if (ComParam* p = findMutable(id)) {
    p->value = std::move(value);
    return;
  }
  m_params.push_back(ComParam{id, info->dataType, info->comParamClass, std::move(value)});
  m_index[id] = static_cast<std::uint32_t>(m_params.size() - 1);
}

void AComParamSet::rebuildIndex() {
  m_index.fill(INVALID_COMPARAM);
  for (std::uint32_t i = 0; i < m_params.size(); ++i) m_index[m_params[i].id] = i;
}

const ComParam* AComParamSet::find(std::uint32_t id) const noexcept {
  return holds(id) ? &m_params[m_index[id]] : nullptr;
}

ComParam* AComParamSet::findMutable(std::uint32_t id) noexcept { return holds(id) ? &m_params[m_index[id]] : nullptr; }

// Unknown ids are out of range, and an absent value counts as in range. Unsigned numbers must lie
// within the catalogue's minimum and maximum unless acceptsBeyondRange admits them. Every used
// byte or long element is held to the same bounds. Signed and structure values are not range
// checked.
bool AComParamSet::inRange(std::uint32_t id, const ComParamValue& value) const {
  const ComParamInfo* info = findComParam(id);
  if (info == nullptr) return false;
  if (!value.present()) return true;
  auto within = [&](std::uint32_t v) { return v >= info->minimum && v <= info->maximum; };
  switch (value.type()) {
    case PDU_PT_UNUM8:
    case PDU_PT_UNUM16:
    case PDU_PT_UNUM32: {
      const std::uint32_t v = value.numberValue();
      // Example: 0x7F and 0xF5 pass and 0x80 and 0xFA fail, whatever the catalogue bounds say.
      if (id == CP_StMin) {
        // Separation times: 0..127 ms, or 100..900 us as 0xF1..0xF9.
        if (v <= 0x7F || (v >= 0xF1 && v <= 0xF9)) return true;
        KLOG_DEBUG("Received invalid value for CP_ST_MIN (i.e. between 0x7F and 0xF1 or > 0xF9) (received value=0x%X)",
                   v);
        return false;
      }
      return within(v) || acceptsBeyondRange(id, v);
    }
    case PDU_PT_BYTEFIELD:
      for (std::uint8_t b : value.usedBytes())
        if (!within(b)) return false;
      return true;
    case PDU_PT_LONGFIELD:
      for (std::uint32_t l : value.usedLongs())
        if (!within(l)) return false;
      return true;
    case PDU_PT_SNUM8:
    case PDU_PT_SNUM16:
    case PDU_PT_SNUM32:
    case PDU_PT_STRUCTFIELD:
      return true;
    default:
      return false;
  }
}

// Only a real change by equals() adds the id, once, to m_changedIds and sets m_changed or
// *changed. The value is assigned even when equal, so the stored object is always the new one.
void AComParamSet::storeValue(ComParam& p, ComParamValue&& value, bool* changed, bool markChange) {
  if (!p.value.equals(value)) {
    if (markChange) {
      if (std::find(m_changedIds.begin(), m_changedIds.end(), p.id) == m_changedIds.end()) m_changedIds.push_back(p.id);
      m_changed = true;
    }
    if (changed != nullptr) *changed = true;
  }
  p.value = std::move(value);
}

// Checks run in a fixed order and the first failure returns: null item, wrong item type, id beyond
// the table, id not in this set, unique-ID class when refused, type or class differing from the
// stored parameter, then conversion, presence and range. p and value are meaningful only on
// PDU_STATUS_NOERROR.
T_PDU_ERROR AComParamSet::validateItem(const PDU_PARAM_ITEM* item, bool refuseUniqueId, ComParam*& p,
                                       ComParamValue& value) {
  if (item == nullptr) {
    KLOG_DEBUG("AComParamSet::setComParam pParamItem == NULL --> PDU_ERR_INVALID_PARAMETERS");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  if (item->ItemType != PDU_IT_PARAM) {
    KLOG_DEBUG("AComParamSet::setComParam pParamItem->ItemType!= PDU_IT_PARAM --> PDU_ERR_INVALID_PARAMETERS");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  if (item->ComParamId >= NUMBER_OF_COMPARAMS) {
    KLOG_DEBUG("AComParamSet::SetComParam ComParamId >= NUMBER_OF_COMPARAMS --> PDU_ERR_INVALID_PARAMETERS");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  p = findMutable(item->ComParamId);
  if (p == nullptr) {
    KLOG_DEBUG(
        "AComParamSet::setComParam iIndex[pParamItem->ComParamId] == INVALID_COMPARAM --> "
        "PDU_ERR_INVALID_PARAMETERS");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  if (p->comParamClass == PDU_PC_UNIQUE_ID && refuseUniqueId) {
    KLOG_DEBUG("AComParamSet::setComParam else --> PDU_ERR_COMPARAM_NOT_SUPPORTED");
    return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  }
  if (item->ComParamDataType != p->dataType || item->ComParamClass != p->comParamClass) {
    KLOG_DEBUG("AComParamSet::setComParam else 2 --> PDU_ERR_INVALID_PARAMETERS");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  // A missing value cannot be range checked or sent: refused like a bad one.
  if (ComParamValue::fromItem(*item, value) != PDU_STATUS_NOERROR || !value.present() ||
      !inRange(item->ComParamId, value)) {
    KLOG_DEBUG("AComParamSet::setComParam else 1 --> PDU_ERR_INVALID_PARAMETERS ComParam id (%u)", item->ComParamId);
    return PDU_ERR_INVALID_PARAMETERS;
  }
  return PDU_STATUS_NOERROR;
}

// *changed is cleared first, so it reads false on every error return.
T_PDU_ERROR AComParamSet::setComParam(const PDU_PARAM_ITEM* item, bool* changed, bool refuseUniqueId) {
  if (changed != nullptr) *changed = false;
  ComParam* p = nullptr;
  ComParamValue value;
  const T_PDU_ERROR rc = validateItem(item, refuseUniqueId, p, value);
  if (rc != PDU_STATUS_NOERROR) return rc;
  storeValue(*p, std::move(value), changed, true);
  return PDU_STATUS_NOERROR;
}

// When the shown number differs from the stored one, the caller receives a copy carrying the shown
// number. Structure and array values, and unchanged numbers, are copied as stored.
T_PDU_ERROR AComParamSet::copyOut(const ComParam& p, std::uint32_t shownValue, PDU_PARAM_ITEM** out) {
  if (p.value.isNumber() && shownValue != p.value.numberValue()) {
    const ComParamValue shown = ComParamValue::number(p.value.type(), shownValue);
    const ComParamValue::ItemView view(shown, p.id, p.comParamClass);
    return copyParamItem(view.item(), out);
  }
  const ComParamValue::ItemView view(p.value, p.id, p.comParamClass);
  return copyParamItem(view.item(), out);
}

// An empty set refuses every valid id as not supported. An id missing from a non-empty set is an
// invalid parameter instead.
T_PDU_ERROR AComParamSet::getComParam(std::uint32_t id, PDU_PARAM_ITEM** out, bool refuseUniqueId) const {
  if (out == nullptr) {
    KLOG_DEBUG("pParamItem is NULL");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  *out = nullptr;
  if (id >= NUMBER_OF_COMPARAMS) {
    KLOG_DEBUG("invalid ComParamID (%u)", id);
    return PDU_ERR_INVALID_PARAMETERS;
  }
  // A set without parameters supports none (checked first, else it would be unreachable).
  if (m_params.empty()) return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  const ComParam* p = find(id);
  if (p == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  if (p->comParamClass == PDU_PC_UNIQUE_ID && refuseUniqueId) {
    KLOG_DEBUG("invalid ComParamClass(%u) of ComParamID(%u)", p->comParamClass, id);
    return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  }
  // Non-number values pass 0 as the shown value, which copyOut ignores because it compares only
  // numbers.
  return copyOut(*p, p->value.isNumber() ? readBackValue(id, p->value.numberValue()) : 0, out);
}

// Walks this set's own parameters, so ids present only in other are ignored. Each matching value
// goes through setComParam with unique IDs allowed, so range checks and change marking apply. The
// result is false if any id is missing, mismatched or refused, but the rest are still copied.
bool AComParamSet::copyValuesFrom(const AComParamSet& other, bool* anyChanged) {
  bool all = true;
  if (anyChanged != nullptr) *anyChanged = false;
  for (ComParam& p : m_params) {
    const ComParam* src = other.find(p.id);
    if (src == nullptr || src->dataType != p.dataType || src->comParamClass != p.comParamClass) {
      all = false;
      continue;
    }
    const ComParamValue::ItemView view(src->value, src->id, src->comParamClass);
    bool changed = false;
    if (setComParam(&view.item(), &changed, false) != PDU_STATUS_NOERROR) all = false;
    if (changed && anyChanged != nullptr) *anyChanged = true;
  }
  return all;
}

// Gives the value through readBackValue, as getComParam does, not the raw stored number.
T_PDU_ERROR AComParamSet::getNumeric(std::uint32_t id, std::uint32_t& value) const noexcept {
  const ComParam* p = find(id);
  if (p == nullptr || !p->value.isNumber() || !p->value.present()) return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  value = readBackValue(id, p->value.numberValue());
  return PDU_STATUS_NOERROR;
}

// A null or too-small buffer gets nothing copied and length set to the needed size, so a caller
// can ask for the size first. A null buffer is refused even when no bytes are used.
T_PDU_ERROR AComParamSet::getBytes(std::uint32_t id, std::uint8_t* buffer, std::uint32_t& length) const noexcept {
  const ComParam* p = find(id);
  if (p == nullptr || p->value.type() != PDU_PT_BYTEFIELD || !p->value.present()) return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  const auto bytes = p->value.usedBytes();
  if (buffer == nullptr || length < bytes.size()) {
    length = static_cast<std::uint32_t>(bytes.size());
    return PDU_ERR_INVALID_PARAMETERS;
  }
  std::copy(bytes.begin(), bytes.end(), buffer);
  length = static_cast<std::uint32_t>(bytes.size());
  return PDU_STATUS_NOERROR;
}

// Builds an item with the parameter's own type and class, so validateItem's type check passes. The
// value then meets the same range checks and change marking as a PDU API write.
T_PDU_ERROR AComParamSet::setNumeric(std::uint32_t id, std::uint32_t value) {
  const ComParam* p = find(id);
  if (p == nullptr || !p->value.isNumber()) return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  const ComParamValue v = ComParamValue::number(p->dataType, value);
  const ComParamValue::ItemView view(v, id, p->comParamClass);
  bool changed = false;
  return setComParam(&view.item(), &changed, false);
}

// Reruns inRange on every stored value, so values changed by readBlock or applyValueReport, which
// bypass the checks, are caught here.
bool AComParamSet::checkIntegrity() const {
  for (const ComParam& p : m_params)
    if (!inRange(p.id, p.value)) return false;
  return true;
}

// Sets of different classes or sizes are unequal. Otherwise parameters are matched by id, so
// creation order does not matter.
bool AComParamSet::equals(const AComParamSet& other) const {
  if (std::string_view(className()) != other.className() || m_params.size() != other.m_params.size()) return false;
  for (const ComParam& p : m_params) {
    const ComParam* q = other.find(p.id);
    if (q == nullptr || q->dataType != p.dataType || q->comParamClass != p.comParamClass || !p.value.equals(q->value))
      return false;
  }
  return true;
}

// ---- URID table: none in the base ----------------------------------------

T_PDU_ERROR AComParamSet::getUniqueRespIdTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) const {
  // The base has no URID table: it always fails and, when possible, leaves *out null.
  if (out != nullptr) *out = nullptr;
  return PDU_ERR_FCT_FAILED;
}

T_PDU_ERROR AComParamSet::setUniqueRespIdTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM*) { return PDU_ERR_FCT_FAILED; }

std::uint32_t AComParamSet::mapURIDTable(std::vector<std::uint8_t>&) const { return 0; }

// Reserves a count byte in front, lets mapURIDTable append the entries, then patches the count in.
// With the base's mapURIDTable this writes a single 0 byte. A count above 255 keeps only its low
// byte.
std::uint32_t AComParamSet::writeUridBlock(std::vector<std::uint8_t>& out) const {
  const std::size_t countAt = out.size();
  out.push_back(0);
  const std::uint32_t n = mapURIDTable(out);
  out[countAt] = static_cast<std::uint8_t>(n);
  return n;
}

void AComParamSet::unmapURIDTable(std::uint32_t, std::span<const std::uint8_t>) {}

// ---- Block ---------------------------------------------------------------

std::size_t AComParamSet::blockSize(std::int32_t id) const noexcept {
  // With kAllComParams it sums every field. With an id it sums every field carrying that id, which
  // may be several, such as a used count and its array.
  std::size_t n = 0;
  for (const BlockField& f : m_layout)
    if (id == kAllComParams || f.comParamId == id) n += wireSize(f);
  return n;
}

// Returns the element count of the first field with this id and encoding, or 0 when there is none;
// createDefaults relies on the 0 to fall back to 12.
std::uint32_t AComParamSet::arrayCountOf(std::int32_t id, BlockEncoding arrayEncoding) const noexcept {
  for (const BlockField& f : m_layout)
    if (f.comParamId == id && f.encoding == arrayEncoding) return f.elementCount;
  return 0;
}

// Fields are appended in layout order; a single id appends only its own fields, back to back.
void AComParamSet::writeBlock(std::int32_t id, std::vector<std::uint8_t>& out) const {
  for (const BlockField& f : m_layout)
    if (id == kAllComParams || f.comParamId == id) writeField(f, out);
}

void AComParamSet::writeField(const BlockField& f, std::vector<std::uint8_t>& out) const {
  const std::size_t size = wireSize(f);
  const ComParam* p = f.comParamId >= 0 ? find(static_cast<std::uint32_t>(f.comParamId)) : nullptr;
  // Constant fields ignore the parameter and repeat f.constant across the field.
  if (f.source == BlockSource::Constant) {
    switch (f.encoding) {
      case BlockEncoding::U8:
      case BlockEncoding::U16:
      case BlockEncoding::U32:
      case BlockEncoding::UsedLength:
        putBE(out, f.constant, scalarWidth(f.encoding));
        return;
      case BlockEncoding::ByteArray:
        out.insert(out.end(), f.elementCount, static_cast<std::uint8_t>(f.constant));
        return;
      case BlockEncoding::LongArray:
        for (std::uint32_t i = 0; i < f.elementCount; ++i) putBE(out, f.constant, 4);
        return;
      default:
        out.insert(out.end(), size, 0);
        return;
    }
  }
  // Zero fields, ids not in this set and absent values all become zero bytes of the field's size.
  if (f.source == BlockSource::Zero || p == nullptr || !p->value.present()) {
    out.insert(out.end(), size, 0);
    return;
  }
  const ComParamValue& v = p->value;
  switch (f.encoding) {
    case BlockEncoding::U8:
    case BlockEncoding::U16:
    case BlockEncoding::U32:
      // A structure field has no single number: its numeric fields stay zero.
      putBE(out, v.isNumber() ? scaleToWire(v.numberValue(), f.scale) : 0, scalarWidth(f.encoding));
      return;
    case BlockEncoding::ByteArray:
    case BlockEncoding::LongArray: {
      const std::size_t width = f.encoding == BlockEncoding::ByteArray ? 1 : 4;
      const bool isArray = v.type() == PDU_PT_BYTEFIELD || v.type() == PDU_PT_LONGFIELD;
      // Slots past the used count, or every slot when the value is not an array, are padded with
      // f.constant.
      for (std::uint32_t i = 0; i < f.elementCount; ++i) {
        if (isArray && i < v.used())
          putBE(out, scaleToWire(v.element(i), f.scale), width);
        else
          putBE(out, f.constant, width);
      }
      return;
    }
    case BlockEncoding::UsedLength: {
      // Never claim more elements than the block's array carries.
      std::uint32_t n = v.type() == PDU_PT_BYTEFIELD || v.type() == PDU_PT_LONGFIELD ? v.used() : 0;
      const std::uint32_t room = std::max(arrayCountOf(f.comParamId, BlockEncoding::ByteArray),
                                          arrayCountOf(f.comParamId, BlockEncoding::LongArray));
      if (room != 0) n = std::min(n, room);
      putBE(out, std::min<std::uint32_t>(n, 0xFF), 1);
      return;
    }
    case BlockEncoding::StructArray: {
      const bool isStruct = v.type() == PDU_PT_STRUCTFIELD;
      for (std::uint32_t i = 0; i < f.elementCount; ++i) {
        if (!isStruct || i >= v.used()) {
          out.insert(out.end(), 6, 0);
          continue;
        }
        const ComParamValue::StructEntry& e = v.structEntry(i);
        // Session timing keeps its first 16-bit value in host order, so that value alone is turned
        // big-endian; the other four bytes are sent as stored.
        if (v.structType() == PDU_CPST_SESSION_TIMING) {
          std::uint16_t first = 0;
          std::memcpy(&first, e.data(), 2);
          putBE(out, first, 2);
          out.insert(out.end(), e.begin() + 2, e.end());
        } else {
          out.insert(out.end(), e.begin(), e.end());
        }
      }
      return;
    }
    case BlockEncoding::EntryCount: {
      std::uint32_t n = v.type() == PDU_PT_STRUCTFIELD ? v.used() : 0;
      const std::uint32_t room = arrayCountOf(f.comParamId, BlockEncoding::StructArray);
      if (room != 0) n = std::min(n, room);
      putBE(out, std::min<std::uint32_t>(n, 0xFF), 1);
      return;
    }
  }
}

// Too-short input is refused before anything changes; longer input is accepted and the extra bytes
// are ignored. src advances past every field, including constant and zero ones, keeping offsets
// aligned with writeBlock.
bool AComParamSet::readBlock(std::span<const std::uint8_t> data) {
  if (data.size() < blockSize()) return false;
  const std::uint8_t* src = data.data();
  for (const BlockField& f : m_layout) {
    readField(f, src);
    src += wireSize(f);
  }
  return true;
}

// Only Value fields of parameters with a present value are read. Read values are set directly,
// bypassing range checks and change marking.
void AComParamSet::readField(const BlockField& f, const std::uint8_t* src) {
  if (f.source != BlockSource::Value || f.comParamId < 0) return;
  ComParam* p = findMutable(static_cast<std::uint32_t>(f.comParamId));
  if (p == nullptr || !p->value.present()) return;
  ComParamValue& v = p->value;
  switch (f.encoding) {
    case BlockEncoding::U8:
    case BlockEncoding::U16:
    case BlockEncoding::U32:
      if (v.isNumber()) v.setNumber(scaleFromWire(getBE(src, scalarWidth(f.encoding)), f.scale));
      return;
    case BlockEncoding::ByteArray:
    case BlockEncoding::LongArray: {
      const std::size_t width = f.encoding == BlockEncoding::ByteArray ? 1 : 4;
      for (std::uint32_t i = 0; i < f.elementCount && i < v.room(); ++i)
        v.setElement(i, scaleFromWire(getBE(src + i * width, width), f.scale));
      return;
    }
    case BlockEncoding::UsedLength:
      // A count larger than the value's room is ignored, so the used count never exceeds storage.
      if ((v.type() == PDU_PT_BYTEFIELD || v.type() == PDU_PT_LONGFIELD) && src[0] <= v.room()) v.setUsed(src[0]);
      return;
    case BlockEncoding::StructArray:
      if (v.type() != PDU_PT_STRUCTFIELD) return;
      // Only entries below the current used count are filled, so the new count must already be set
      // when this field is read.
      for (std::uint32_t i = 0; i < f.elementCount && i < v.used(); ++i) {
        ComParamValue::StructEntry& e = v.structEntry(i);
        const std::uint8_t* s = src + 6u * i;
        if (v.structType() == PDU_CPST_SESSION_TIMING) {
          const std::uint16_t first = static_cast<std::uint16_t>(getBE(s, 2));
          std::memcpy(e.data(), &first, 2);
          std::copy(s + 2, s + 6, e.begin() + 2);
        } else {
          std::copy(s, s + 6, e.begin());
        }
      }
      return;
    case BlockEncoding::EntryCount:
      if (v.type() == PDU_PT_STRUCTFIELD && src[0] <= v.room()) v.setUsed(src[0]);
      return;
  }
}

// Reads 8-byte records of id and value, ignoring a trailing partial record. With a block, both are
// big-endian, and only ids with a U32 Value field change, scaled back by that field's scale.
// Without one, both are read in host byte order, and only present UNUM32 parameters take the raw
// value.
void AComParamSet::applyValueReport(std::span<const std::uint8_t> words) {
  for (std::size_t off = 0; off + 8 <= words.size(); off += 8) {
    std::uint32_t id = 0;
    std::uint32_t value = 0;
    if (hasBlock()) {
      id = getBE(&words[off], 4);
      value = getBE(&words[off + 4], 4);
      for (const BlockField& f : m_layout) {
        if (f.comParamId < 0 || static_cast<std::uint32_t>(f.comParamId) != id || f.encoding != BlockEncoding::U32 ||
            f.source != BlockSource::Value)
          continue;
        ComParam* p = findMutable(id);
        if (p != nullptr && p->value.isNumber()) p->value.setNumber(scaleFromWire(value, f.scale));
        break;
      }
    } else {
      std::memcpy(&id, &words[off], 4);
      std::memcpy(&value, &words[off + 4], 4);
      ComParam* p = findMutable(id);
      if (p != nullptr && p->dataType == PDU_PT_UNUM32 && p->value.present()) p->value.setNumber(value);
    }
  }
}

}  // namespace kr7
