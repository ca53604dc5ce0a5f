/*
 * pdu_api_ext.h - this D-PDU API library's extensions of ISO 22900-2:
 * further IO controls and their item types, the codes under which the item
 * routines copy and free nested records, internal result codes and the
 * callback levels. Compiles as C99 and as C++.
 */
#ifndef PDU_API_EXT_H
#define PDU_API_EXT_H

#include <stddef.h>

#include "pdu_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Further IO control ids --------------------------------------------- */

#define PDU_IOCTL_VEHICLE_ID_REQUEST 18
#define PDU_IOCTL_GET_WLAN_STATUS 19
#define PDU_IOCTL_ENABLE_MIRRORMODE 20
#define PDU_IOCTL_DISABLE_MIRRORMODE 21
#define PDU_IOCTL_GET_DIAGNOSTIC_POWER_MODE 22
#define PDU_IOCTL_GET_ENTITY_STATUS 23
#define PDU_IOCTL_GET_PROXY_COM_PARAMS 24
#define PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG 25
#define PDU_IOCTL_SET_ETH_SWITCH_STATE 130
#define PDU_IOCTL_GET_ETH_SWITCH_STATE 134

/* ---- Further item types (T_PDU_IT) --------------------------------------- */

#define PDU_IT_IO_VEHICLE_ID_REQUEST 0x1800
#define PDU_IT_IO_ETH_SWITCH_STATE 0x1801
#define PDU_IT_IO_ENTITY_ADDRESS 0x1802
#define PDU_IT_IO_ENTITY_STATUS 0x1803
#define PDU_IT_IO_GET_PROXY_COM_PARAMS 0x10001805
#define PDU_IT_IO_PROXY_COM_PARAM 0x10001806

/* ComParam data type used only to log a missing or unknown type. */
#define PDU_PT_UNDEFINED 0xFFFFFFFF

/* IP address of a DoIP IO control: IpVersion 4 (4 address bytes) or 6 (16). */
typedef struct {
  UNUM32 IpVersion;
  UNUM8* pAddress;
} PDU_IP_ADDR_INFO;

/* Data of PDU_IT_IO_VEHICLE_ID_REQUEST. PreselectionMode: 0 none, 1 VIN, 2 EID;
 * VehicleDiscoveryTime in ms. */
typedef struct {
  UNUM32 PreselectionMode;
  CHAR8* PreselectionValue;
  UNUM32 CombinationMode;
  UNUM32 VehicleDiscoveryTime;
  UNUM32 NumDestinationAddresses;
  PDU_IP_ADDR_INFO* pDestinationAddress;
} PDU_IO_VEHICLE_ID_REQUEST_DATA;

/* Data of PDU_IT_IO_ETH_SWITCH_STATE. */
typedef struct {
  UNUM32 EthernetSenseState;
  UNUM32 EthernetActPinNumber;
} PDU_IO_ETH_SWITCH_STATE_DATA;

/* Data of PDU_IT_IO_ENTITY_ADDRESS; DoIPCtrlTimeout in ms. */
typedef struct {
  UNUM32 LogicalAddress;
  UNUM32 DoIPCtrlTimeout;
} PDU_IO_ENTITY_ADDRESS_DATA;

/* Data of PDU_IT_IO_ENTITY_STATUS; EntityType 0 gateway, otherwise node. */
typedef struct {
  UNUM32 EntityType;
  UNUM32 TcpClientsMax;
  UNUM32 TcpClients;
  UNUM32 MaxDataSize;
} PDU_IO_ENTITY_STATUS_DATA;

/* Data of PDU_IT_IO_GET_PROXY_COM_PARAMS; time-out in ms (name as the item
 * has always spelled it). */
typedef struct {
  UNUM32 DoIPCtrlTimout;
} PDU_IO_GET_PROXY_COM_PARAMS_DATA;

/* Longest service registry URI of PDU_IT_IO_PROXY_COM_PARAM, in characters. */
#define PDU_PROXY_URI_MAX 512

/* Data of PDU_IT_IO_PROXY_COM_PARAM. pServiceRegistryUri is a zero-terminated
 * text of at most PDU_PROXY_URI_MAX characters. */
typedef struct {
  UNUM8 IpVersion;
  UNUM8 IpAddress[16];
  UNUM16 NonTlsPort;
  UNUM16 TlsPort;
  UNUM8 SessionPSK[32];
  CHAR8* pServiceRegistryUri;
  UNUM8 AckValue;
} PDU_IO_PROXY_COM_PARAM_DATA;

/* ---- Internal structure codes -------------------------------------------
 * Nested records without an item type of their own are copied and freed by
 * the item routines under these codes. */

#define PDU_ITI_BYTE_ARRAY 0x2000            /* UNUM8[] */
#define PDU_ITI_UNUM32_ARRAY 0x2001          /* UNUM32[] */
#define PDU_ITI_TEXT 0x2002                  /* zero-terminated CHAR8[] */
#define PDU_ITI_PROG_VOLTAGE_DATA 0x2003     /* PDU_IO_PROG_VOLTAGE_DATA */
#define PDU_ITI_BYTEARRAY_DATA 0x2004        /* PDU_IO_BYTEARRAY_DATA */
#define PDU_ITI_FILTER_LIST 0x2005           /* PDU_IO_FILTER_LIST */
#define PDU_ITI_FILTER_DATA_ARRAY 0x2006     /* PDU_IO_FILTER_DATA[] */
#define PDU_ITI_RSC_STATUS_DATA_ARRAY 0x2007 /* PDU_RSC_STATUS_DATA[] */
#define PDU_ITI_FLAG_DATA 0x2008             /* PDU_FLAG_DATA */
#define PDU_ITI_EXTRA_INFO 0x2009            /* PDU_EXTRA_INFO */
#define PDU_ITI_RSC_ID_ITEM_DATA 0x200A      /* PDU_RSC_ID_ITEM_DATA */
#define PDU_ITI_RSC_CONFLICT_DATA 0x200B     /* PDU_RSC_CONFLICT_DATA */
#define PDU_ITI_MODULE_DATA 0x200C           /* PDU_MODULE_DATA */
#define PDU_ITI_COP_CTRL_DATA 0x200D         /* PDU_COP_CTRL_DATA */
#define PDU_ITI_EXP_RESP_DATA 0x200E         /* PDU_EXP_RESP_DATA */
#define PDU_ITI_RSC_DATA 0x200F              /* PDU_RSC_DATA */
#define PDU_ITI_PIN_DATA 0x2010              /* PDU_PIN_DATA */
#define PDU_ITI_RSC_TABLE_ENTRY 0x2011       /* PDU_RSC_TABLE_ENTRY */
#define PDU_ITI_ECU_UNIQUE_RESP_DATA 0x2012  /* PDU_ECU_UNIQUE_RESP_DATA */

/* One row of a module kind's resource table. The short name is constant text
 * that the row does not own; RscData (from byte 32) owns its pin array. */
typedef struct {
  UNUM32 ResourceId;
  UNUM32 Controller; /* VCI channel, 255 when the resource uses none */
  const CHAR8* pShortName;
  UNUM32 GroupNumber; /* resources of one group share their link capacity */
  UNUM32 MaxLinks;
  UNUM32 Reserved[2];
  PDU_RSC_DATA RscData;
} PDU_RSC_TABLE_ENTRY;

/* ---- Internal result codes ----------------------------------------------
 * Never returned by an export. */

/* Routing activation refused because the DoIP entity has no free resources;
 * the socket manager turns it into retries. */
#define PDU_ERR_ROUTING_ACTIVATION_DENIED_NO_RESOURCES_BY_DOIP_ENTITY 0xF0000000

/* ---- Callback levels (which registration an event callback came from) --- */

#define PDU_CB_LEVEL_SYSTEM 0
#define PDU_CB_LEVEL_MODULE 1
#define PDU_CB_LEVEL_LINK 2

#if defined(PDU_API_STATIC_ASSERT) && UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
PDU_API_STATIC_ASSERT(sizeof(PDU_RSC_TABLE_ENTRY) == 56, "PDU_RSC_TABLE_ENTRY must be 56 bytes");
PDU_API_STATIC_ASSERT(offsetof(PDU_RSC_TABLE_ENTRY, RscData) == 32,
                      "resource data must start at byte 32 of a resource table entry");
#endif

#ifdef __cplusplus
}
#endif

#endif /* PDU_API_EXT_H */
