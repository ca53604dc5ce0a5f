// Item dumpers: items passed to and returned from the API are written to the
// log at DEBUG, one line per field, each line beginning with the caller's
// label ("ModuleList", "ComParam", "EventItem" ...). Every dumper returns at
// once when DEBUG lines are not written.
//
// Lists longer than kDumpMaxEntries are shown in part (a line tells how many
// entries were left out); byte arrays are cut where the line ends. Texts from
// modules and devices are written with control characters replaced; message
// bytes have UDS security keys and authentication data masked.
#pragma once

#include <cstdint>

#include "pdu_api.h"
#include "pdu_api_ext.h"

namespace kr7 {

inline constexpr std::uint32_t kDumpMaxEntries = 1024;

// Byte arrays ("%s=0x.. 0x.. " or "%s=NULL"); maskUds masks UDS secrets.
void logDumpBytes(const char* label, const UNUM8* data, UNUM32 size, bool maskUds = false);
void logDumpUnum32Array(const char* label, const UNUM32* data, UNUM32 count);
void logDumpFlagData(const char* label, const PDU_FLAG_DATA* flags);
void logDumpSwitch(const char* label, bool on);

// Any item by its type ("%s.ItemType=%s (0x%02X)" and its fields).
void logDumpItem(const char* label, const PDU_ITEM* item);

void logDumpModuleList(const char* label, const PDU_MODULE_ITEM* list);
void logDumpRscData(const char* label, const PDU_RSC_DATA* rsc);
void logDumpRscIdList(const char* label, const PDU_RSC_ID_ITEM* list);
void logDumpRscStatus(const char* label, const PDU_RSC_STATUS_ITEM* status);
void logDumpConflicts(const char* label, const PDU_RSC_CONFLICT_ITEM* list);
void logDumpComParam(const char* label, const PDU_PARAM_ITEM* param);
void logDumpCopCtrlData(const char* label, const PDU_COP_CTRL_DATA* ctrl);
void logDumpEventItem(const char* label, const PDU_EVENT_ITEM* item);
void logDumpUridTable(const char* label, const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table);
void logDumpVersion(const char* label, const PDU_VERSION_DATA* version);
void logDumpIoCtlData(const char* label, const PDU_DATA_ITEM* data);

// PDUGetLastError and PDUGetStatus results; a null pointer gives "(Pointer)=NULL".
void logDumpLastError(const char* label, const T_PDU_ERR_EVT* errorCode, const UNUM32* hCoP, const UNUM32* timestamp,
                      const UNUM32* extraErrorInfo);
void logDumpStatus(const char* label, const T_PDU_STATUS* statusCode, const UNUM32* timestamp, const UNUM32* extraInfo);

}  // namespace kr7
