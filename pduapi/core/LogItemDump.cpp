/*
 * Writes the C items and structures of the PDU API to the log at one debug level, so that the
 * arguments and results of an API call can be traced. Each public logDump function returns at once
 * when that level is off, and logs NULL in place of a missing pointer. Counts that come from
 * outside are cut to kDumpMaxEntries by shown(). logDumpItem dispatches a generic item by its
 * ItemType to the typed dumpers. Those dumpers reuse logDumpBytes, logDumpUnum32Array and
 * logDumpFlagData for arrays. Result data bytes and IOCTL byte arrays are logged with maskUds, so
 * formatLogBytes is given the offset that udsSecretOffset finds.
 */
#include "pduapi/core/LogItemDump.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "pduapi/core/CLog.h"
#include "pduapi/core/CObjectIdCatalogue.h"
#include "pduapi/core/ComParamCatalogue.h"
#include "pduapi/core/LogSecrets.h"
#include "pduapi/core/PduNames.h"

namespace kr7 {

namespace {

// Both the gate in dumping() and every KLOG call here use this one level, so changing it moves the
// whole dump at once.
constexpr LogLevel kDumpLevel = LogLevel::Debug;
// Bytes that fit one line ("0x.. " each).
constexpr UNUM32 kMaxLineBytes = CLog::kMessageMax / 5;

// Each public function calls this first, so nothing is formatted or dereferenced while the level
// is off. The helpers in this namespace skip the check because they are reached only from a public
// function that has already made it.
bool dumping() noexcept { return CLog::get().isEnabled(kDumpLevel); }

// The name lookups may give nullptr for values outside their tables. This replaces nullptr with
// kUnknownName, so %s never receives a null pointer.
const char* orUnknown(const char* name) noexcept { return name != nullptr ? name : kUnknownName; }

// A null C string is logged as the word NULL. Any other string goes through printableText.
std::string text(const char* value) { return value != nullptr ? printableText(value) : std::string("NULL"); }

// Fixed-size text fields may lack their terminator.
template <std::size_t N>
std::string fixedText(const CHAR8 (&field)[N]) {
  // The scan looks at no more than N characters. A field filled to its full size without a '\0' is
  // printed whole, and nothing beyond the array is read.
  std::size_t len = 0;
  while (len < N && field[len] != '\0') ++len;
  return printableText(std::string_view(field, len));
}

// Counts from outside are shown up to the limit; the rest is summarised.
UNUM32 shown(const char* label, UNUM32 count) {
  // The summary is logged once, before the caller's loop starts. For example, a count of
  // kDumpMaxEntries + 3 logs "3 more entries not shown" and returns kDumpMaxEntries.
  if (count <= kDumpMaxEntries) return count;
  KLOG(kDumpLevel, "%s: %u more entries not shown", label, count - kDumpMaxEntries);
  return kDumpMaxEntries;
}

std::string ipText(UNUM32 version, const UNUM8* address) {
  // The address is read as 4 bytes for version 4 and as 16 bytes for version 6. Any other version
  // returns text without reading the address at all, and a failed inet_ntop gives "?".
  if (address == nullptr) return "NULL";
  char buf[INET6_ADDRSTRLEN] = {};
  if (version == 4) return ::inet_ntop(AF_INET, address, buf, sizeof buf) ? buf : "?";
  if (version == 6) return ::inet_ntop(AF_INET6, address, buf, sizeof buf) ? buf : "?";
  return "unknown IP version";
}

void dumpVersionNumber(const char* label, const char* field, UNUM32 v) {
  // The value is printed one byte per part, highest byte first. For example, 0x02030105 is logged
  // as 02.03.01.05.
  KLOG(kDumpLevel, "%s.%s=%02d.%02d.%02d.%02d", label, field, static_cast<int>((v >> 24) & 0xFF),
       static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
}

// Dates: byte 3 year since 1970, byte 2 month, byte 1 day, byte 0 week (0: none).
void dumpDate(const char* label, const char* field, UNUM32 d) {
  // The year byte is added to 1970, and the day and month bytes are printed exactly as found,
  // without range checks. The week is appended only when byte 0 is nonzero.
  const int year = 1970 + static_cast<int>((d >> 24) & 0xFF);
  const int month = static_cast<int>((d >> 16) & 0xFF);
  const int day = static_cast<int>((d >> 8) & 0xFF);
  const int week = static_cast<int>(d & 0xFF);
  if (week != 0)
    KLOG(kDumpLevel, "%s.%s=%02d/%02d/%04d, Week %d", label, field, day, month, year, week);
  else
    KLOG(kDumpLevel, "%s.%s=%02d/%02d/%04d", label, field, day, month, year);
}

void dumpStructField(const char* label, const PDU_PARAM_STRUCTFIELD_DATA* f) {
  // A null array and ParamActEntries above ParamMaxEntries are both rejected before any entry is
  // read, so the loop never reads past ParamMaxEntries.
  if (f->pStructArray == nullptr) {
    KLOG(kDumpLevel, "%s StructArray is NULL", label);
    return;
  }
  if (f->ParamActEntries > f->ParamMaxEntries) {
    KLOG(kDumpLevel, "%s invalid parameters", label);
    return;
  }
  // The "%u/%u" text shows the full ParamActEntries even when shown() has cut the loop short. With
  // zero entries nothing is logged after this point, and the structure type is never checked.
  const UNUM32 n = shown(label, f->ParamActEntries);
  for (UNUM32 i = 0; i < n; ++i) {
    // The structure type is tested inside the loop. An unknown type therefore logs "invalid
    // parameters" once, at the first entry, and ends the dump.
    if (f->ComParamStructType == PDU_CPST_SESSION_TIMING) {
      // Adding i to the typed pointer steps through the array one structure at a time, using the
      // size of the timing structure rather than bytes.
      const auto* s = static_cast<const PDU_PARAM_STRUCT_SESS_TIMING*>(f->pStructArray) + i;
      KLOG(kDumpLevel, "Session timing parameter structure %u/%u", i + 1, f->ParamActEntries);
      KLOG(kDumpLevel, "Session: %d, P2Max_high=%d, P2Max_low=%d, P2Star_high=%d, P2Star_low=%d", s->session,
           s->P2Max_high, s->P2Max_low, s->P2Star_high, s->P2Star_low);
    } else if (f->ComParamStructType == PDU_CPST_ACCESS_TIMING) {
      const auto* a = static_cast<const PDU_PARAM_STRUCT_ACCESS_TIMING*>(f->pStructArray) + i;
      KLOG(kDumpLevel, "Access timing parameter structure %u/%u", i + 1, f->ParamActEntries);
      KLOG(kDumpLevel, "P2Min=%d, P2Max=%d, P3Min=%d, P3Max=%d, P4Min=%d, TimingSet=%d", a->P2Min, a->P2Max, a->P3Min,
           a->P3Max, a->P4Min, a->TimingSet);
    } else {
      KLOG(kDumpLevel, "%s invalid parameters", label);
      return;
    }
  }
}

void dumpResultData(const char* label, const PDU_RESULT_DATA* r) {
  // The caller has already checked that r is not null. The timestamps are cast to unsigned long so
  // that they match %lu.
  KLOG(kDumpLevel,
       "%s UniqueRespIdentifier=0x%02X, AcceptanceId=0x%02X, TxMsgDoneTimestamp=%lu, StartMsgTimestamp=%lu, "
       "NumDataBytes=%d",
       label, r->UniqueRespIdentifier, r->AcceptanceId, static_cast<unsigned long>(r->TxMsgDoneTimestamp),
       static_cast<unsigned long>(r->StartMsgTimestamp), static_cast<int>(r->NumDataBytes));
  // Both flag sets go through logDumpFlagData, which logs a missing pFlagData as "is NULL" and
  // does not read it.
  logDumpFlagData("ResultData.RxFlag", &r->RxFlag);
  logDumpFlagData("ResultData.TimestampFlags", &r->TimestampFlags);
  // ExtraInfo is optional. Its header and footer bytes are logged without masking, unlike the data
  // bytes below.
  if (r->pExtraInfo != nullptr) {
    logDumpBytes("Result ExtraInfo Header", r->pExtraInfo->pHeaderBytes, r->pExtraInfo->NumHeaderBytes);
    logDumpBytes("Result ExtraInfo Footer", r->pExtraInfo->pFooterBytes, r->pExtraInfo->NumFooterBytes);
  }
  // Only the data bytes of a result are passed with maskUds set to true.
  logDumpBytes("Result DataBytes", r->pDataBytes, r->NumDataBytes, true);
}

}  // namespace

void logDumpBytes(const char* label, const UNUM8* data, UNUM32 size, bool maskUds) {
  if (!dumping()) return;
  if (data == nullptr) {
    KLOG(kDumpLevel, "%s=NULL", label);
    return;
  }
  // The cut keeps the formatted text inside one log message. For example, a size above
  // kMaxLineBytes prints only the first kMaxLineBytes bytes, and the rest is not mentioned.
  const UNUM32 n = size < kMaxLineBytes ? size : kMaxLineBytes;
  // The offset is worked out from the full size, not from the cut size. Without maskUds the value
  // is kNoSecret.
  const std::size_t secretFrom = maskUds ? udsSecretOffset(data, size) : kNoSecret;
  KLOG(kDumpLevel, "%s=%s", label, formatLogBytes(data, n, secretFrom).c_str());
}

void logDumpUnum32Array(const char* label, const UNUM32* data, UNUM32 count) {
  if (!dumping()) return;
  if (data == nullptr) {
    KLOG(kDumpLevel, "%s=NULL", label);
    return;
  }
  // The array is cut to half of kMaxLineBytes entries. A count of 0 logs the label followed by an
  // empty value.
  const UNUM32 n = count < kMaxLineBytes / 2 ? count : kMaxLineBytes / 2;
  std::string out;
  char buf[16];
  for (UNUM32 i = 0; i < n; ++i) {
    // Each entry takes 11 characters ("0x" plus 8 hex digits and a space), which fits the 16-byte
    // buffer together with its terminator.
    std::snprintf(buf, sizeof buf, "0x%08X ", data[i]);
    out += buf;
  }
  KLOG(kDumpLevel, "%s=%s", label, out.c_str());
}

void logDumpFlagData(const char* label, const PDU_FLAG_DATA* flags) {
  if (!dumping()) return;
  // A null item and a null pFlagData inside it give the same "is NULL" line. The flag bytes are
  // then logged without masking.
  if (flags == nullptr || flags->pFlagData == nullptr) {
    KLOG(kDumpLevel, "%s is NULL", label);
    return;
  }
  logDumpBytes(label, flags->pFlagData, flags->NumFlagBytes);
}

void logDumpSwitch(const char* label, bool on) {
  if (!dumping()) return;
  KLOG(kDumpLevel, "%s=%s", label, on ? "TRUE" : "FALSE");
}

void logDumpItem(const char* label, const PDU_ITEM* item) {
  if (!dumping()) return;
  if (item == nullptr) {
    KLOG(kDumpLevel, "%s(Pointer)=NULL", label);
    return;
  }
  // The type name and its hex value are logged before the dispatch. The cast in each case picks
  // the structure that the ItemType names.
  KLOG(kDumpLevel, "%s.ItemType=%s (0x%02X)", label, orUnknown(itemTypeName(item->ItemType)), item->ItemType);
  switch (item->ItemType) {
    case PDU_IT_MODULE_ID:
      logDumpModuleList(label, reinterpret_cast<const PDU_MODULE_ITEM*>(item));
      break;
    case PDU_IT_RSC_ID:
      logDumpRscIdList(label, reinterpret_cast<const PDU_RSC_ID_ITEM*>(item));
      break;
    case PDU_IT_RSC_STATUS:
      logDumpRscStatus(label, reinterpret_cast<const PDU_RSC_STATUS_ITEM*>(item));
      break;
    case PDU_IT_RSC_CONFLICT:
      logDumpConflicts(label, reinterpret_cast<const PDU_RSC_CONFLICT_ITEM*>(item));
      break;
    case PDU_IT_PARAM:
      logDumpComParam(label, reinterpret_cast<const PDU_PARAM_ITEM*>(item));
      break;
    case PDU_IT_UNIQUE_RESP_ID_TABLE:
      logDumpUridTable(label, reinterpret_cast<const PDU_UNIQUE_RESP_ID_TABLE_ITEM*>(item));
      break;
    case PDU_IT_RESULT:
    case PDU_IT_STATUS:
    case PDU_IT_ERROR:
    case PDU_IT_INFO:
      logDumpEventItem(label, reinterpret_cast<const PDU_EVENT_ITEM*>(item));
      break;
    // Every other type, the IOCTL types included, goes to logDumpIoCtlData. That function logs
    // "Unknown item type" for any type it does not handle.
    default:
      logDumpIoCtlData(label, reinterpret_cast<const PDU_DATA_ITEM*>(item));
      break;
  }
}

void logDumpModuleList(const char* label, const PDU_MODULE_ITEM* list) {
  if (!dumping()) return;
  if (list == nullptr) {
    KLOG(kDumpLevel, "ModuleIdList(Pointer)=NULL");
    return;
  }
  // The count is logged before pModuleData is checked, so the log shows it even when the array is
  // missing.
  KLOG(kDumpLevel, "%s.NumEntries=%d", label, static_cast<int>(list->NumEntries));
  if (list->pModuleData == nullptr) {
    KLOG(kDumpLevel, "ModuleIdList.ModuleData(Pointer)=NULL");
    return;
  }
  // Each module entry takes five lines. Null vendor strings are printed as NULL by text().
  const UNUM32 n = shown(label, list->NumEntries);
  for (UNUM32 i = 0; i < n; ++i) {
    const PDU_MODULE_DATA& m = list->pModuleData[i];
    KLOG(kDumpLevel, "ModuleData[%u].ModuleTypeId=%d", i, static_cast<int>(m.ModuleTypeId));
    KLOG(kDumpLevel, "ModuleData[%u].hMod=0x%02X", i, m.hMod);
    KLOG(kDumpLevel, "ModuleData[%u].VendorModuleName=%s", i, text(m.pVendorModuleName).c_str());
    KLOG(kDumpLevel, "ModuleData[%u].VendorAdditionalInfo=%s", i, text(m.pVendorAdditionalInfo).c_str());
    KLOG(kDumpLevel, "ModuleData[%u].ModuleStatus=%s (0x%02X)", i, orUnknown(statusName(m.ModuleStatus)),
         m.ModuleStatus);
  }
}

void logDumpRscData(const char* label, const PDU_RSC_DATA* rsc) {
  if (!dumping()) return;
  if (rsc == nullptr) {
    KLOG(kDumpLevel, "RscData(Pointer)=NULL");
    return;
  }
  KLOG(kDumpLevel, "%s.BusTypeId=%s (0x%02X)", label, orUnknown(CObjectIdCatalogue::busTypeName(rsc->BusTypeId)),
       rsc->BusTypeId);
  KLOG(kDumpLevel, "%s.ProtocolId=%s (0x%02X)", label, orUnknown(CObjectIdCatalogue::protocolName(rsc->ProtocolId)),
       rsc->ProtocolId);
  KLOG(kDumpLevel, "%s.NumPinData=%d", label, static_cast<int>(rsc->NumPinData));
  if (rsc->pDLCPinData == nullptr) {
    // A null pin array with a count of zero is the normal empty case and stays quiet. Only a
    // nonzero count with a null array is reported.
    if (rsc->NumPinData != 0) KLOG(kDumpLevel, "RscData.DLCPinData(Pointer)=NULL");
    return;
  }
  const UNUM32 n = shown(label, rsc->NumPinData);
  for (UNUM32 i = 0; i < n; ++i) {
    const PDU_PIN_DATA& p = rsc->pDLCPinData[i];
    KLOG(kDumpLevel, "%s.PinData[%u].DLCPinNumber=%d", label, i, static_cast<int>(p.DLCPinNumber));
    KLOG(kDumpLevel, "%s.PinData[%u].DLCPinTypeId=%s (%d)", label, i,
         orUnknown(CObjectIdCatalogue::pinTypeName(p.DLCPinTypeId)), static_cast<int>(p.DLCPinTypeId));
  }
}

void logDumpRscIdList(const char* label, const PDU_RSC_ID_ITEM* list) {
  if (!dumping()) return;
  if (list == nullptr) {
    KLOG(kDumpLevel, "ResourceIdList(Pointer)=NULL");
    return;
  }
  KLOG(kDumpLevel, "%s.NumModules=%d", label, static_cast<int>(list->NumModules));
  if (list->pResourceIdDataArray == nullptr) {
    KLOG(kDumpLevel, "ResourceIdList.ResourceIdDataArray(Pointer)=NULL");
    return;
  }
  const UNUM32 n = shown(label, list->NumModules);
  for (UNUM32 i = 0; i < n; ++i) {
    const PDU_RSC_ID_ITEM_DATA& d = list->pResourceIdDataArray[i];
    KLOG(kDumpLevel, "ResourceIdList.DataArray[%u].hMod=0x%02X", i, d.hMod);
    KLOG(kDumpLevel, "ResourceIdList.DataArray[%u].NumIds=%d", i, static_cast<int>(d.NumIds));
    // A module without an id array is noted, and the loop goes on with the next module instead of
    // ending the dump.
    if (d.pResourceIdArray == nullptr) {
      KLOG(kDumpLevel, "ResourceIdDataArray[%u].ResourceIdArray(Pointer)=NULL", i);
      continue;
    }
    char name[64];
    // The longest possible name, with a 10-digit index, is 52 characters, which fits the 64-byte
    // buffer.
    std::snprintf(name, sizeof name, "ResourceIdList.DataArray[%u].ResourceIdArray", i);
    logDumpUnum32Array(name, d.pResourceIdArray, d.NumIds);
  }
}

void logDumpRscStatus(const char* label, const PDU_RSC_STATUS_ITEM* status) {
  if (!dumping()) return;
  if (status == nullptr) {
    KLOG(kDumpLevel, "ResourceStatus(Pointer)=NULL");
    return;
  }
  KLOG(kDumpLevel, "%s.NumEntries=%d", label, static_cast<int>(status->NumEntries));
  // Unlike the other lists, a null status array ends the dump here without a line of its own.
  if (status->pResourceStatusData == nullptr) return;
  const UNUM32 n = shown(label, status->NumEntries);
  for (UNUM32 i = 0; i < n; ++i) {
    const PDU_RSC_STATUS_DATA& d = status->pResourceStatusData[i];
    KLOG(kDumpLevel, "%s.Data[%u].hMod=0x%02X", label, i, d.hMod);
    KLOG(kDumpLevel, "%s.Data[%u].ResourceId=0x%02X", label, i, d.ResourceId);
    KLOG(kDumpLevel, "%s.Data[%u].ResourceStatus=0x%02X", label, i, d.ResourceStatus);
  }
}

void logDumpConflicts(const char* label, const PDU_RSC_CONFLICT_ITEM* list) {
  if (!dumping()) return;
  if (list == nullptr) {
    KLOG(kDumpLevel, "ConflictList(Pointer)=NULL");
    return;
  }
  KLOG(kDumpLevel, "%s.NumEntries=%d", label, static_cast<int>(list->NumEntries));
  if (list->pRscConflictData == nullptr) {
    KLOG(kDumpLevel, "ConflictList.RscConflictData(Pointer)=NULL");
    return;
  }
  // Conflict entries are labelled with a fixed "RscConflictData" prefix rather than the caller's
  // label.
  const UNUM32 n = shown(label, list->NumEntries);
  for (UNUM32 i = 0; i < n; ++i) {
    KLOG(kDumpLevel, "RscConflictData[%u].hMod=0x%02X", i, list->pRscConflictData[i].hMod);
    KLOG(kDumpLevel, "RscConflictData[%u].ResourceId=0x%02X", i, list->pRscConflictData[i].ResourceId);
  }
}

void logDumpComParam(const char* label, const PDU_PARAM_ITEM* param) {
  if (!dumping()) return;
  if (param == nullptr) {
    KLOG(kDumpLevel, "ComParam=NULL");
    return;
  }
  // The header line is written even when the value pointer is null, so the id, data type and class
  // of the param still appear in the log.
  KLOG(kDumpLevel, "%s '%s', Id=%d, DataType='%s', Class='%s'", label, comParamLogName(param->ComParamId),
       static_cast<int>(param->ComParamId), orUnknown(paramTypeName(param->ComParamDataType)),
       orUnknown(paramClassName(param->ComParamClass)));
  const void* value = param->pComParamData;
  if (value == nullptr) {
    KLOG(kDumpLevel, "%s ParamData is NULL", label);
    return;
  }
  // Unsigned number types are printed in hex with a width that matches their size. Signed types
  // are printed in decimal, and each value is read through a pointer of its own declared type.
  switch (param->ComParamDataType) {
    case PDU_PT_UNUM8:
      KLOG(kDumpLevel, "%sData=0x%02X", label, *static_cast<const UNUM8*>(value));
      break;
    case PDU_PT_SNUM8:
      KLOG(kDumpLevel, "%sData=%d", label, *static_cast<const SNUM8*>(value));
      break;
    case PDU_PT_UNUM16:
      KLOG(kDumpLevel, "%sData=0x%04X", label, *static_cast<const UNUM16*>(value));
      break;
    case PDU_PT_SNUM16:
      KLOG(kDumpLevel, "%sData=%d", label, *static_cast<const SNUM16*>(value));
      break;
    case PDU_PT_UNUM32:
      KLOG(kDumpLevel, "%sData=0x%08X", label, *static_cast<const UNUM32*>(value));
      break;
    case PDU_PT_SNUM32:
      KLOG(kDumpLevel, "%sData=%d", label, *static_cast<const SNUM32*>(value));
      break;
    case PDU_PT_BYTEFIELD: {
      const auto* f = static_cast<const PDU_PARAM_BYTEFIELD_DATA*>(value);
      // The null check and the ParamActLen > ParamMaxLen check both run before any element is
      // read. The logged name is the label followed by "Data".
      if (f->pDataArray == nullptr) {
        KLOG(kDumpLevel, "%s DataArray is NULL", label);
      } else if (f->ParamActLen > f->ParamMaxLen) {
        KLOG(kDumpLevel, "%s invalid parameters", label);
      } else {
        const std::string name = std::string(label) + "Data";
        logDumpBytes(name.c_str(), f->pDataArray, f->ParamActLen);
      }
      break;
    }
    case PDU_PT_LONGFIELD: {
      const auto* f = static_cast<const PDU_PARAM_LONGFIELD_DATA*>(value);
      if (f->pDataArray == nullptr) {
        KLOG(kDumpLevel, "%s DataArray is NULL", label);
      } else if (f->ParamActLen > f->ParamMaxLen) {
        KLOG(kDumpLevel, "%s invalid parameters", label);
      } else {
        const std::string name = std::string(label) + "Data";
        // Long fields are also cut, by logDumpUnum32Array, to half of kMaxLineBytes entries.
        logDumpUnum32Array(name.c_str(), f->pDataArray, f->ParamActLen);
      }
      break;
    }
    case PDU_PT_STRUCTFIELD:
      dumpStructField(label, static_cast<const PDU_PARAM_STRUCTFIELD_DATA*>(value));
      break;
    default:
      // Any data type not handled above logs "invalid parameters" and leaves the value unread.
      KLOG(kDumpLevel, "%s invalid parameters", label);
      break;
  }
}

void logDumpCopCtrlData(const char* label, const PDU_COP_CTRL_DATA* ctrl) {
  if (!dumping()) return;
  if (ctrl == nullptr) {
    KLOG(kDumpLevel, "%s=NULL", label);
    return;
  }
  // Time, NumSendCycles, NumReceiveCycles and TempParamUpdate go on one line. The transmit flags
  // follow through logDumpFlagData.
  KLOG(kDumpLevel, "%s Time=%d, NumSendCycles=%d, NumReceiveCycles=%d, TempParamUpdate=0x%02X", label,
       static_cast<int>(ctrl->Time), ctrl->NumSendCycles, ctrl->NumReceiveCycles, ctrl->TempParamUpdate);
  logDumpFlagData("CopCtrlData.TxFlag", &ctrl->TxFlag);
  KLOG(kDumpLevel, "CopCtrlData.NumPossibleExpectedResponses=%d", static_cast<int>(ctrl->NumPossibleExpectedResponses));
  // A null expected-response array ends the dump quietly, after its count has been logged.
  if (ctrl->pExpectedResponseArray == nullptr) return;
  const UNUM32 n = shown(label, ctrl->NumPossibleExpectedResponses);
  for (UNUM32 i = 0; i < n; ++i) {
    const PDU_EXP_RESP_DATA& e = ctrl->pExpectedResponseArray[i];
    char name[48];
    // The longest possible name, with a 10-digit index, is 33 characters, which fits the 48-byte
    // buffer.
    std::snprintf(name, sizeof name, "ExpectedResponseArray[%u]", i);
    KLOG(kDumpLevel, "%s: ResponseType=0x%02X, AcceptanceId=0x%02X, NumMaskPatternBytes=%d", name, e.ResponseType,
         e.AcceptanceId, static_cast<int>(e.NumMaskPatternBytes));
    // The mask and the pattern are both logged with NumMaskPatternBytes as their length. Each
    // array that is null prints NULL on its own line.
    logDumpUnum32Array("ExpectedResponseArray.UniqueRespIds", e.pUniqueRespIds, e.NumUniqueRespIds);
    logDumpBytes("ExpectedResponseArray.MaskData", e.pMaskData, e.NumMaskPatternBytes);
    logDumpBytes("ExpectedResponseArray.PatternData", e.pPatternData, e.NumMaskPatternBytes);
  }
}

void logDumpEventItem(const char* label, const PDU_EVENT_ITEM* item) {
  if (!dumping()) return;
  if (item == nullptr) {
    KLOG(kDumpLevel, "EventItem is NULL");
    return;
  }
  // pCoPTag is printed as a pointer value and is never dereferenced.
  KLOG(kDumpLevel, "%s ItemType=%s (0x%02X), hCop=0x%02X, pCoPTag=0x%02llX, Timestamp=%lu", label,
       orUnknown(itemTypeName(item->ItemType)), item->ItemType, item->hCop,
       static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(item->pCoPTag)),
       static_cast<unsigned long>(item->Timestamp));
  switch (item->ItemType) {
    case PDU_IT_RESULT:
      // A result item with a null pData logs nothing more, whereas status, error and info items
      // log "is Null".
      if (item->pData != nullptr) dumpResultData(label, static_cast<const PDU_RESULT_DATA*>(item->pData));
      break;
    case PDU_IT_STATUS:
      if (item->pData == nullptr) {
        KLOG(kDumpLevel, "%s StatusData is Null", label);
      } else {
        // For a status item, pData points to a single T_PDU_STATUS, which is read directly.
        const T_PDU_STATUS s = *static_cast<const T_PDU_STATUS*>(item->pData);
        KLOG(kDumpLevel, "%s.Status=%s (0x%02X)", label, orUnknown(statusName(s)), s);
      }
      break;
    case PDU_IT_ERROR:
      if (item->pData == nullptr) {
        KLOG(kDumpLevel, "%s ErrorData is Null", label);
      } else {
        const auto* e = static_cast<const PDU_ERROR_DATA*>(item->pData);
        KLOG(kDumpLevel, "%s.ErrorCode=%s (0x%02X), ExtraErrorInfoId=0x%02X", label,
             orUnknown(eventErrorName(e->ErrorCodeId)), e->ErrorCodeId, e->ExtraErrorInfoId);
      }
      break;
    case PDU_IT_INFO:
      if (item->pData == nullptr) {
        KLOG(kDumpLevel, "%s InfoData is Null", label);
      } else {
        const auto* i = static_cast<const PDU_INFO_DATA*>(item->pData);
        KLOG(kDumpLevel, "%s.InfoCode=%s (0x%02X), ExtraInfoData=0x%02X", label, orUnknown(infoName(i->InfoCode)),
             i->InfoCode, i->ExtraInfoData);
      }
      break;
    default:
      // An event item of any other type is reported with its hex type, and its pData is not
      // touched.
      KLOG(kDumpLevel, "Invalid event item type (0x%02X)", item->ItemType);
      break;
  }
}

void logDumpUridTable(const char* label, const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) {
  if (!dumping()) return;
  if (table == nullptr) {
    KLOG(kDumpLevel, "UniqueRespIdTable(Pointer)=NULL");
    return;
  }
  KLOG(kDumpLevel, "%s.NumEntries=%d", label, static_cast<int>(table->NumEntries));
  if (table->pUniqueData == nullptr) {
    KLOG(kDumpLevel, "UniqueRespIdTable.UniqueRespData(Pointer)=NULL");
    return;
  }
  const UNUM32 n = shown(label, table->NumEntries);
  for (UNUM32 i = 0; i < n; ++i) {
    const PDU_ECU_UNIQUE_RESP_DATA& d = table->pUniqueData[i];
    char name[48];
    // The longest possible name, with a 10-digit index, is 44 characters, which fits the 48-byte
    // buffer.
    std::snprintf(name, sizeof name, "UniqueRespIdTable.UniqueRespData[%u]", i);
    KLOG(kDumpLevel, "%s.UniqueRespIdentifier=0x%02X, NumParamItem=%d", name, d.UniqueRespIdentifier,
         static_cast<int>(d.NumParamItems));
    if (d.pParams == nullptr) continue;
    // The params are cut per entry, so a large table can log up to kDumpMaxEntries params for each
    // of kDumpMaxEntries entries.
    const UNUM32 params = shown(name, d.NumParamItems);
    // Each param is logged under the fixed label "UniqueRespData.Param" through logDumpComParam,
    // which checks the level again.
    for (UNUM32 p = 0; p < params; ++p) logDumpComParam("UniqueRespData.Param", &d.pParams[p]);
  }
}

void logDumpVersion(const char* label, const PDU_VERSION_DATA* v) {
  if (!dumping()) return;
  if (v == nullptr) {
    KLOG(kDumpLevel, "pVersionData=NULL");
    return;
  }
  // Version numbers use dumpVersionNumber, dates use dumpDate, and the fixed text fields use
  // fixedText, so an unterminated name cannot be read past its end.
  dumpVersionNumber(label, "MVCI_Part1StandardVersion", v->MVCI_Part1StandardVersion);
  dumpVersionNumber(label, "MVCI_Part2StandardVersion", v->MVCI_Part2StandardVersion);
  KLOG(kDumpLevel, "%s.HwSerialNumber=%d", label, static_cast<int>(v->HwSerialNumber));
  KLOG(kDumpLevel, "%s.HwName=%s", label, fixedText(v->HwName).c_str());
  dumpVersionNumber(label, "HwVersion", v->HwVersion);
  dumpDate(label, "HwDate", v->HwDate);
  KLOG(kDumpLevel, "%s.HwInterface=%d", label, static_cast<int>(v->HwInterface));
  KLOG(kDumpLevel, "%s.FwName=%s", label, fixedText(v->FwName).c_str());
  dumpVersionNumber(label, "FwVersion", v->FwVersion);
  dumpDate(label, "FwDate", v->FwDate);
  KLOG(kDumpLevel, "%s.VendorName=%s", label, fixedText(v->VendorName).c_str());
  KLOG(kDumpLevel, "%s.PDUApiSwName=%s", label, fixedText(v->PDUApiSwName).c_str());
  dumpVersionNumber(label, "PDUApiSwVersion", v->PDUApiSwVersion);
  dumpDate(label, "PDUApiSwDate", v->PDUApiSwDate);
}

void logDumpIoCtlData(const char* label, const PDU_DATA_ITEM* item) {
  if (!dumping()) return;
  if (item == nullptr) {
    KLOG(kDumpLevel, "Pointer %s=NULL", label);
    return;
  }
  // Both the item and its pData are checked once here. After that, each case casts pData to the
  // structure its type names.
  const void* data = item->pData;
  if (data == nullptr) {
    KLOG(kDumpLevel, "Pointer %s.pData=NULL", label);
    return;
  }
  switch (item->ItemType) {
    case PDU_IT_IO_UNUM32:
      KLOG(kDumpLevel, "IOCTL ItemType PDU_IT_IO_UNUM32, %s=0x%02X", label, *static_cast<const UNUM32*>(data));
      break;
    case PDU_IT_IO_PROG_VOLTAGE: {
      const auto* p = static_cast<const PDU_IO_PROG_VOLTAGE_DATA*>(data);
      KLOG(kDumpLevel, "IOCTL ItemType PDU_IT_IO_PROG_VOLTAGE, %s.ProgVoltage_mv=%d, %s.PinOnDLC=%d", label,
           static_cast<int>(p->ProgVoltage_mv), label, static_cast<int>(p->PinOnDLC));
      break;
    }
    case PDU_IT_IO_BYTEARRAY: {
      const auto* b = static_cast<const PDU_IO_BYTEARRAY_DATA*>(data);
      // The byte array is logged with maskUds set, in the same way as result data bytes.
      if (b->pData == nullptr) {
        KLOG(kDumpLevel, "Pointer %s.ByteArray.pData=NULL", label);
      } else {
        const std::string name = std::string(label) + ".ByteArray";
        logDumpBytes(name.c_str(), b->pData, b->DataSize, true);
      }
      break;
    }
    case PDU_IT_IO_FILTER: {
      const auto* f = static_cast<const PDU_IO_FILTER_LIST*>(data);
      KLOG(kDumpLevel, "%s.NumFilterEntries=%d", label, static_cast<int>(f->NumFilterEntries));
      if (f->pFilterData == nullptr) {
        KLOG(kDumpLevel, "Pointer %s.pFilterData=NULL", label);
        break;
      }
      // The filter count is logged before the array check. Only the first kDumpMaxEntries filters
      // are dumped.
      const UNUM32 n = shown(label, f->NumFilterEntries);
      for (UNUM32 i = 0; i < n; ++i) {
        const PDU_IO_FILTER_DATA& e = f->pFilterData[i];
        KLOG(kDumpLevel, "%s.FilterData[%u]: FilterType=%s (0x%02X), FilterNumber=%d, FilterCompareSize=%d", label, i,
             orUnknown(filterTypeName(e.FilterType)), e.FilterType, static_cast<int>(e.FilterNumber),
             static_cast<int>(e.FilterCompareSize));
        // No more than 12 bytes of each mask and pattern message are read, whatever size
        // FilterCompareSize claims. For example, a size of 20 logs 12 bytes.
        const UNUM32 size = e.FilterCompareSize < 12 ? e.FilterCompareSize : 12;
        logDumpBytes("FilterMaskMessage", e.FilterMaskMessage, size);
        logDumpBytes("FilterPatternMessage", e.FilterPatternMessage, size);
      }
      break;
    }
    case PDU_IT_IO_EVENT_QUEUE_PROPERTY: {
      const auto* q = static_cast<const PDU_IO_EVENT_QUEUE_PROPERTY_DATA*>(data);
      KLOG(kDumpLevel, "IOCTL ItemType PDU_IT_IO_EVENT_QUEUE_PROPERTY %s.QueueSize=%d, %s.QueueMode=%s (0x%02X)", label,
           static_cast<int>(q->QueueSize), label, orUnknown(queueModeName(q->QueueMode)), q->QueueMode);
      break;
    }
    case PDU_IT_IO_VEHICLE_ID_REQUEST: {
      const auto* v = static_cast<const PDU_IO_VEHICLE_ID_REQUEST_DATA*>(data);
      KLOG(kDumpLevel, "IOCTL ItemType PDU_IT_IO_VEHICLE_ID_REQUEST");
      KLOG(kDumpLevel, "%s.PreselectionMode=%d", label, static_cast<int>(v->PreselectionMode));
      // A null PreselectionValue is printed as NULL. Any other value goes through printableText.
      if (v->PreselectionValue != nullptr)
        KLOG(kDumpLevel, "%s.PreselectionValue=%s", label, printableText(v->PreselectionValue).c_str());
      else
        KLOG(kDumpLevel, "%s.PreselectionValue=NULL", label);
      KLOG(kDumpLevel, "%s.CombinationMode=%d", label, static_cast<int>(v->CombinationMode));
      KLOG(kDumpLevel, "%s.VehicleDiscoveryTime=%d", label, static_cast<int>(v->VehicleDiscoveryTime));
      KLOG(kDumpLevel, "%s.NumDestinationAddresses=%d", label, static_cast<int>(v->NumDestinationAddresses));
      if (v->pDestinationAddress == nullptr) break;
      const UNUM32 n = shown(label, v->NumDestinationAddresses);
      for (UNUM32 i = 0; i < n; ++i) {
        const PDU_IP_ADDR_INFO& a = v->pDestinationAddress[i];
        KLOG(kDumpLevel, "%s.DestinationAddress[%u].IpVersion=%d", label, i, static_cast<int>(a.IpVersion));
        // The address text comes from ipText, which reads 4 or 16 bytes depending on the IpVersion
        // of that entry.
        KLOG(kDumpLevel, "%s.DestinationAddress[%u].Address=%s", label, i, ipText(a.IpVersion, a.pAddress).c_str());
      }
      break;
    }
    case PDU_IT_IO_ETH_SWITCH_STATE: {
      const auto* s = static_cast<const PDU_IO_ETH_SWITCH_STATE_DATA*>(data);
      KLOG(kDumpLevel, "IOCTL ItemType PDU_IT_IO_ETH_SWITCH_STATE");
      KLOG(kDumpLevel, "%s.EthernetSenseState=%d", label, static_cast<int>(s->EthernetSenseState));
      KLOG(kDumpLevel, "%s.EthernetActPinNumber=%d", label, static_cast<int>(s->EthernetActPinNumber));
      break;
    }
    case PDU_IT_IO_ENTITY_ADDRESS: {
      const auto* e = static_cast<const PDU_IO_ENTITY_ADDRESS_DATA*>(data);
      KLOG(kDumpLevel, "IOCTL ItemType PDU_IT_IO_ENTITY_ADDRESS");
      KLOG(kDumpLevel, "%s.LogicalAddress=0x%X %s.DoIPCtrlTimeout=%dms", label, e->LogicalAddress, label,
           static_cast<int>(e->DoIPCtrlTimeout));
      break;
    }
    case PDU_IT_IO_ENTITY_STATUS: {
      const auto* e = static_cast<const PDU_IO_ENTITY_STATUS_DATA*>(data);
      KLOG(kDumpLevel, "IOCTL ItemType PDU_IT_IO_ENTITY_STATUS");
      // An EntityType of 0 is labelled "gateway"; any other value is labelled "node".
      KLOG(kDumpLevel, "%s.EntityType=%d %s", label, static_cast<int>(e->EntityType),
           e->EntityType == 0 ? "gateway" : "node");
      KLOG(kDumpLevel, "%s.TcpClientsMax=%d", label, static_cast<int>(e->TcpClientsMax));
      KLOG(kDumpLevel, "%s.TcpClients=%d", label, static_cast<int>(e->TcpClients));
      KLOG(kDumpLevel, "%s.MaxDataSize=%d", label, static_cast<int>(e->MaxDataSize));
      break;
    }
    case PDU_IT_IO_GET_PROXY_COM_PARAMS: {
      const auto* g = static_cast<const PDU_IO_GET_PROXY_COM_PARAMS_DATA*>(data);
      KLOG(kDumpLevel, "IOCTL ItemType PDU_IT_IO_GET_PROXY_COM_PARAMS");
      KLOG(kDumpLevel, "%s.DoIPCtrlTimout=%dms", label, static_cast<int>(g->DoIPCtrlTimout));
      break;
    }
    case PDU_IT_IO_PROXY_COM_PARAM: {
      // The session pre-shared key is never written.
      const auto* p = static_cast<const PDU_IO_PROXY_COM_PARAM_DATA*>(data);
      KLOG(kDumpLevel, "IOCTL ItemType PDU_IT_IO_PROXY_COM_PARAM");
      KLOG(kDumpLevel, "%s.IpVersion=%d", label, p->IpVersion);
      // The address is printed only for IP versions 4 and 6. Any other version logs "unknown IP
      // version" without the label.
      if (p->IpVersion == 4 || p->IpVersion == 6)
        KLOG(kDumpLevel, "%s.IpAddress=%s", label, ipText(p->IpVersion, p->IpAddress).c_str());
      else
        KLOG(kDumpLevel, "unknown IP version");
      KLOG(kDumpLevel, "%s.NonTlsPort=%d", label, p->NonTlsPort);
      KLOG(kDumpLevel, "%s.TlsPort=%d", label, p->TlsPort);
      if (p->pServiceRegistryUri != nullptr) {
        // The URI is scanned up to PDU_PROXY_URI_MAX characters, so a buffer without a terminator
        // is cut there rather than read past its end.
        std::size_t len = 0;
        while (len < PDU_PROXY_URI_MAX && p->pServiceRegistryUri[len] != '\0') ++len;
        KLOG(kDumpLevel, "%s.pServiceRegistryUri=%s", label,
             printableText(std::string_view(p->pServiceRegistryUri, len)).c_str());
      } else {
        KLOG(kDumpLevel, "%s.pServiceRegistryUri=NULL", label);
      }
      KLOG(kDumpLevel, "%s.AckValue=%d", label, p->AckValue);
      break;
    }
    default:
      KLOG(kDumpLevel, "%s: Unknown item type (0x%02X)", label, item->ItemType);
      break;
  }
}

// Each of the four out-values is checked on its own. A null pointer logs "(Pointer)=NULL" for that
// field only, and the remaining fields are still dumped.
void logDumpLastError(const char* label, const T_PDU_ERR_EVT* errorCode, const UNUM32* hCoP, const UNUM32* timestamp,
                      const UNUM32* extraErrorInfo) {
  if (!dumping()) return;
  if (errorCode != nullptr)
    KLOG(kDumpLevel, "%s.ErrorCode=%s (0x%02X)", label, orUnknown(eventErrorName(*errorCode)), *errorCode);
  else
    KLOG(kDumpLevel, "%s.ErrorCode(Pointer)=NULL", label);
  if (hCoP != nullptr)
    KLOG(kDumpLevel, "%s.hCoP=0x%02X", label, *hCoP);
  else
    KLOG(kDumpLevel, "%s.hCoP(Pointer)=NULL", label);
  if (timestamp != nullptr)
    KLOG(kDumpLevel, "%s.Timestamp=%lu", label, static_cast<unsigned long>(*timestamp));
  else
    KLOG(kDumpLevel, "%s.Timestamp(Pointer)=NULL", label);
  if (extraErrorInfo != nullptr)
    KLOG(kDumpLevel, "%s.ExtraErrorInfo=0x%02X", label, *extraErrorInfo);
  else
    KLOG(kDumpLevel, "%s.ExtraErrorInfo(Pointer)=NULL", label);
}

// This follows the same pattern as logDumpLastError: every non-null pointer is dereferenced and
// printed, and every null one is reported by name.
void logDumpStatus(const char* label, const T_PDU_STATUS* statusCode, const UNUM32* timestamp,
                   const UNUM32* extraInfo) {
  if (!dumping()) return;
  if (statusCode != nullptr)
    KLOG(kDumpLevel, "%s.StatusCode=%s (0x%02X)", label, orUnknown(statusName(*statusCode)), *statusCode);
  else
    KLOG(kDumpLevel, "%s.StatusCode(Pointer)=NULL", label);
  if (timestamp != nullptr)
    KLOG(kDumpLevel, "%s.Timestamp=%lu", label, static_cast<unsigned long>(*timestamp));
  else
    KLOG(kDumpLevel, "%s.Timestamp(Pointer)=NULL", label);
  if (extraInfo != nullptr)
    KLOG(kDumpLevel, "%s.ExtraInfo=0x%02X", label, *extraInfo);
  else
    KLOG(kDumpLevel, "%s.ExtraInfo(Pointer)=NULL", label);
}

}  // namespace kr7
