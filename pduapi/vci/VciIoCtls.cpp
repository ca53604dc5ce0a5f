/*
 * Turns three D-PDU IoCtls into VCI traffic on a CModule_KLUX. Each one first checks the handle
 * and the input item, and the two link-level ones look up the link through linkAt. The filter
 * IoCtl encodes one VCI_CMD_DATA and sends it with sendSync. The break and
 * diagnostics-configuration IoCtls call firmwareIoCtl and read its first returned value. An error
 * from firmwareIoCtl is returned unchanged, ahead of any returned value.
 */
#include "pduapi/vci/VciIoCtls.h"

#include <string>
#include <vector>

#include "pdu_api_ext.h"
#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CLog.h"
#include "pduapi/vci/CModule_KLUX.h"
#include "pduapi/vci/VciMessage.h"

namespace kr7 {

using namespace kr7::vci;

namespace {

constexpr UNUM32 kProtocolMonitor = 200;
constexpr UNUM32 kBusTypeKLine = 2;
// More filters than a VCI_CMD_DATA length can carry are refused before any
// copy is made (the list comes from the application).
constexpr UNUM32 kMaxFilters = 0xFFFFFFFFu / kVciFilterRecordSize;

// Produces two uppercase hex digits per byte, separated by spaces; for example {0x1A, 0x02} gives
// "1A 02". It is used only for debug logging.
std::string hex(const UNUM8* bytes, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 0xF];
  }
  return s;
}

// 0 positive answer; 1 (negative) becomes PDU_ERR_FCT_FAILED.
T_PDU_ERROR syncResult(T_PDU_ERROR r) { return r == 1 ? PDU_ERR_FCT_FAILED : r; }

}  // namespace

// The checks run in this order: undefined handle, item type, unknown link, monitor protocol, then
// the list itself.
T_PDU_ERROR vciStartMsgFilter(CModule_KLUX& module, UNUM32 hCll, const PDU_DATA_ITEM* in) {
  if (hCll == PDU_HANDLE_UNDEF) return PDU_ERR_INVALID_HANDLE;
  if (in == nullptr || in->ItemType != PDU_IT_IO_FILTER || in->pData == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  const auto link = module.linkAt(hCll);
  if (!link) return PDU_ERR_INVALID_HANDLE;
  if (link->protocolId() == kProtocolMonitor) return PDU_ERR_ID_NOT_SUPPORTED;
  const auto* list = static_cast<const PDU_IO_FILTER_LIST*>(in->pData);
  // This check comes before the pFilterData check, so an empty list with a null pointer is
  // accepted and nothing is sent.
  if (list->NumFilterEntries == 0) return PDU_STATUS_NOERROR;
  if (list->pFilterData == nullptr || list->NumFilterEntries > kMaxFilters) return PDU_ERR_INVALID_PARAMETERS;

  VciData msg;
  // The VCI message carries only the low 16 bits of the link handle.
  msg.hCll = static_cast<std::uint16_t>(hCll & 0xFFFFu);
  msg.subCommand = kVciDataMsgFilters;
  // Filters are encoded in list order, and any failure returns before sending, so the VCI receives
  // either the whole list or nothing.
  for (UNUM32 i = 0; i < list->NumFilterEntries; ++i) {
    const PDU_IO_FILTER_DATA& f = list->pFilterData[i];
    VciFilter rec;
    rec.filterType = static_cast<std::uint32_t>(f.FilterType);
    rec.filterNumber = f.FilterNumber;
    rec.compareSize = f.FilterCompareSize;
    // The mask and pattern arrays are copied whole, and the log prints kVciFilterBytes bytes of
    // each.
    std::copy(std::begin(f.FilterMaskMessage), std::end(f.FilterMaskMessage), rec.mask.begin());
    std::copy(std::begin(f.FilterPatternMessage), std::end(f.FilterPatternMessage), rec.pattern.begin());
    KLOG_LINK(LogLevel::Debug, hCll, "> FilterMaskMessage %s", hex(f.FilterMaskMessage, kVciFilterBytes).c_str());
    KLOG_LINK(LogLevel::Debug, hCll, "> FilterPatternMessage %s", hex(f.FilterPatternMessage, kVciFilterBytes).c_str());
    if (encodeFilter(rec, msg.data) != VciStatus::Ok) return PDU_ERR_INVALID_PARAMETERS;
  }
  std::vector<std::uint8_t> bytes;
  if (encodeData(msg, bytes) != VciStatus::Ok) return PDU_ERR_INVALID_PARAMETERS;
  return syncResult(module.sendSync(bytes));
}

T_PDU_ERROR vciSendBreak(CModule_KLUX& module, UNUM32 hCll) {
  if (hCll == PDU_HANDLE_UNDEF) return PDU_ERR_INVALID_HANDLE;
  const auto link = module.linkAt(hCll);
  if (!link) return PDU_ERR_INVALID_HANDLE;
  // A link that is not K-Line gets PDU_ERR_FCT_FAILED, not an unsupported-id error.
  if (link->busTypeId() != kBusTypeKLine) return PDU_ERR_FCT_FAILED;
  std::uint32_t v1 = 0, v2 = 0;
  const T_PDU_ERROR r =
      module.firmwareIoCtl(static_cast<std::uint16_t>(hCll & 0xFFFFu), PDU_IOCTL_SEND_BREAK, 0, 0, v1, v2);
  // Without a firmware error, v1 itself becomes the result, so a value of 0 reports no error.
  return r != PDU_STATUS_NOERROR ? r : static_cast<T_PDU_ERROR>(v1);
}

T_PDU_ERROR vciServiceOrientedDiagCfg(CModule_KLUX& module, UNUM32 hCll, const PDU_DATA_ITEM* in) {
  // Unlike the two link IoCtls, this one accepts only the undefined handle, because it works at
  // module level.
  if (hCll != PDU_HANDLE_UNDEF) return PDU_ERR_INVALID_HANDLE;
  if (in == nullptr || in->pData == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  if (in->ItemType != PDU_IT_IO_BYTEARRAY) {
    KLOG_ERROR("PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG expect PDU_IT_IO_BYTEARRAY(%d) get:%d", PDU_IT_IO_BYTEARRAY,
               static_cast<int>(in->ItemType));
    return PDU_ERR_INVALID_PARAMETERS;
  }
  const auto* a = static_cast<const PDU_IO_BYTEARRAY_DATA*>(in->pData);
  // The 20-byte case is tested before the general size check, so the IPv6 request gets its own log
  // line.
  if (a->DataSize == 20) {
    KLOG_ERROR("PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG IPv6 defined but not implemented");
    return PDU_ERR_INVALID_PARAMETERS;
  }
  if (a->DataSize != 8 || a->pData == nullptr) {
    KLOG_ERROR("PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG undefined BYTEARRAY size:%d", static_cast<int>(a->DataSize));
    return PDU_ERR_INVALID_PARAMETERS;
  }
  const UNUM8* b = a->pData;
  // Address and ports go to the VCI in the order the application gave them.
  const std::uint32_t address = vciGet32(b);
  // Bytes 4 to 7 hold both 16-bit ports and go to the VCI as one 32-bit value; the log reads bytes
  // 0 to 3 as a dotted address.
  const std::uint32_t ports = vciGet32(b + 4);
  KLOG_INFO("IP:%d.%d.%d.%d NonTLSPort:%d TLSPort:%d", b[0], b[1], b[2], b[3], static_cast<int>(vciGet16(b + 4)),
            static_cast<int>(vciGet16(b + 6)));
  std::uint32_t v1 = 0, v2 = 0;
  const T_PDU_ERROR r = module.firmwareIoCtl(kVciNoLink, PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG, address, ports, v1, v2);
  if (r != PDU_STATUS_NOERROR) return r;
  // Any nonzero value from the firmware counts as failure.
  return v1 != 0 ? PDU_ERR_FCT_FAILED : PDU_STATUS_NOERROR;
}

}  // namespace kr7
