// IoCtls of the VCI module kinds that take more than one firmware IoCtl:
// message filters on a link, the K-Line break and the service-oriented
// diagnostics configuration. Called by the module's IoCtl dispatch once the
// id passed the kind's list and the module is READY.
#pragma once

#include "pdu_api.h"

namespace kr7 {

class CModule_KLUX;

// PDU_IOCTL_START_MSG_FILTER: the PDU_IT_IO_FILTER list of a link in one
// synchronous VCI_CMD_DATA (36 bytes per filter); an empty list sends nothing.
T_PDU_ERROR vciStartMsgFilter(CModule_KLUX& module, UNUM32 hCll, const PDU_DATA_ITEM* in);

// PDU_IOCTL_SEND_BREAK: on a K-Line link, firmware IoCtl 15 with the link
// handle; its value 1 is the result.
T_PDU_ERROR vciSendBreak(CModule_KLUX& module, UNUM32 hCll);

// PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG at module level: an 8-byte array
// {IPv4 address, non-TLS port, TLS port} to firmware IoCtl 25.
T_PDU_ERROR vciServiceOrientedDiagCfg(CModule_KLUX& module, UNUM32 hCll, const PDU_DATA_ITEM* in);

}  // namespace kr7
