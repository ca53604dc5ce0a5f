/*
 * pdu_api.h - types, constants, records and functions of the D-PDU API
 * (ISO 22900-2), written from the standard's record layouts.
 *
 * Every number is a fixed-width type so that the layout is the same for every
 * compiler of the platform (64-bit: pointers 8 bytes, UNUM32 4 bytes).
 * The header compiles as C99 and as C++.
 */
#ifndef PDU_API_H
#define PDU_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Visibility and calling convention ---------------------------------- */

#if defined(__GNUC__) || defined(__clang__)
#define PDU_API_EXPORT __attribute__((visibility("default")))
#else
#define PDU_API_EXPORT
#endif
/* The platform's plain calling convention. */
#define PDU_API_CALL

/* ---- Basic types -------------------------------------------------------- */

typedef uint8_t UNUM8;
/* Each alias names its width and sign, so the record sizes below do not depend on how wide the
   compiler makes int or long. */
typedef int8_t SNUM8;
typedef uint16_t UNUM16;
typedef int16_t SNUM16;
typedef uint32_t UNUM32;
typedef int32_t SNUM32;
/* CHAR8 is plain char, so whether it is signed follows the compiler; text in the records is CHAR8
   pointers or fixed CHAR8 arrays. */
typedef char CHAR8;

/* Every code type is UNUM32, so all constant groups below share one 32-bit space; which group a
   value belongs to follows from the field or parameter it sits in, e.g. 0x8010 read as a status is
   PDU_COPST_IDLE. */
typedef UNUM32 T_PDU_ERROR;      /* function results: PDU_STATUS_NOERROR, PDU_ERR_* */
typedef UNUM32 T_PDU_IT;         /* item types: PDU_IT_* */
typedef UNUM32 T_PDU_STATUS;     /* status codes: PDU_COPST_*, PDU_CLLST_*, PDU_MODST_* */
typedef UNUM32 T_PDU_INFO;       /* info codes: PDU_INFO_* */
typedef UNUM32 T_PDU_ERR_EVT;    /* event error codes: PDU_ERR_EVT_* */
typedef UNUM32 T_PDU_EVT;        /* callback event types: PDU_EVT_* */
typedef UNUM32 T_PDU_COPT;       /* ComPrimitive types: PDU_COPT_* */
typedef UNUM32 T_PDU_OBJT;       /* object types of PDUGetObjectId: PDU_OBJT_* */
typedef UNUM32 T_PDU_PT;         /* ComParam data types: PDU_PT_* */
typedef UNUM32 T_PDU_PC;         /* ComParam classes: PDU_PC_* */
typedef UNUM32 T_PDU_CPST;       /* ComParam structure types: PDU_CPST_* */
typedef UNUM32 T_PDU_FILTER;     /* message filter types: PDU_FLT_* */
typedef UNUM32 T_PDU_QUEUE_MODE; /* event queue modes: PDU_QUE_* */

/* ---- Undefined ids and handles ------------------------------------------ */

#define PDU_ID_UNDEF 0xFFFFFFFE
/* The undefined handle is all ones and the undefined id one less, so a check must compare with the
   constant of its own kind. */
#define PDU_HANDLE_UNDEF 0xFFFFFFFF

/* ---- Function results (T_PDU_ERROR) ------------------------------------- */

#define PDU_STATUS_NOERROR 0x00000000
/* The second hex digit groups the results: 0x1_ device link, 0x2_ construction and sharing, 0x3_
   resources, 0x4_ logical link, 0x5_ parameters, 0x6_ handles, ids and ComParams, 0x7_ queues. */
#define PDU_ERR_FCT_FAILED 0x00000001
#define PDU_ERR_COMM_PC_TO_VCI_FAILED 0x00000011
#define PDU_ERR_DEVICE_NOT_CONNECTED 0x00000010
#define PDU_ERR_PDUAPI_NOT_CONSTRUCTED 0x00000020
#define PDU_ERR_SHARING_VIOLATION 0x00000021
#define PDU_ERR_RESOURCE_BUSY 0x00000030
#define PDU_ERR_RESOURCE_TABLE_CHANGED 0x00000031
#define PDU_ERR_RESOURCE_ERROR 0x00000032
#define PDU_ERR_CLL_NOT_CONNECTED 0x00000040
#define PDU_ERR_CLL_NOT_STARTED 0x00000041
#define PDU_ERR_INVALID_PARAMETERS 0x00000050
#define PDU_ERR_INVALID_HANDLE 0x00000060
#define PDU_ERR_VALUE_NOT_SUPPORTED 0x00000061
#define PDU_ERR_ID_NOT_SUPPORTED 0x00000062
#define PDU_ERR_COMPARAM_NOT_SUPPORTED 0x00000063
#define PDU_ERR_COMPARAM_LOCKED 0x00000064
#define PDU_ERR_TX_QUEUE_FULL 0x00000070
#define PDU_ERR_EVENT_QUEUE_EMPTY 0x00000071
/* 0x8_ covers voltage, multiplexing and cable, 0x90 temporary parameters, 0xA_ locks, module
   connection and versions. */
#define PDU_ERR_VOLTAGE_NOT_SUPPORTED 0x00000080
#define PDU_ERR_MUX_RSC_NOT_SUPPORTED 0x00000081
#define PDU_ERR_CABLE_UNKNOWN 0x00000082
#define PDU_ERR_NO_CABLE_DETECTED 0x00000083
#define PDU_ERR_CLL_CONNECTED 0x00000084
#define PDU_ERR_TEMPPARAM_NOT_ALLOWED 0x00000090
#define PDU_ERR_RSC_LOCKED 0x000000A0
#define PDU_ERR_RSC_LOCKED_BY_OTHER_CLL 0x000000A1
#define PDU_ERR_RSC_NOT_LOCKED 0x000000A2
#define PDU_ERR_MODULE_NOT_CONNECTED 0x000000A3
#define PDU_ERR_API_SW_OUT_OF_DATE 0x000000A4
#define PDU_ERR_MODULE_FW_OUT_OF_DATE 0x000000A5
#define PDU_ERR_PIN_NOT_CONNECTED 0x000000A6
/* 0xB0 to 0xBC cover the IP protocol and DoIP: routing activation outcomes and the two response
   timeouts. */
#define PDU_ERR_IP_PROTOCOL_NOT_SUPPORTED 0x000000B0
#define PDU_ERR_DOIP_ROUTING_ACTIVATION_FAILED 0x000000B1
#define PDU_ERR_DOIP_ROUTING_ACTIVATION_AUTHENTICATION_FAILED 0x000000B2
#define PDU_ERR_DOIP_AMBIGUOUS_LOGICAL_ADDRESS 0x000000B3
#define PDU_ERR_DOIP_ROUTING_ACTIVATION_INVALID_SOURCE_ADDRESS 0x000000B4
#define PDU_ERR_DOIP_ROUTING_ACTIVATION_NO_DATA_SOCKET_AVAILABLE 0x000000B5
#define PDU_ERR_DOIP_ROUTING_ACTIVATION_SOURCE_ADDRESS_CHANGED 0x000000B6
#define PDU_ERR_DOIP_ROUTING_ACTIVATION_SOURCE_ADDRESS_IN_USE 0x000000B7
#define PDU_ERR_DOIP_ROUTING_ACTIVATION_CONFIRMATION_REJECTED 0x000000B8
#define PDU_ERR_DOIP_ROUTING_ACTIVATION_TYPE_UNSUPPORTED 0x000000B9
#define PDU_ERR_DOIP_ROUTING_ACTIVATION_RESPONSE_CODE_UNKNOWN 0x000000BA
#define PDU_ERR_DOIP_ROUTING_ACTIVATION_RESPONSE_TIMEOUT 0x000000BB
#define PDU_ERR_DOIP_RESPONSE_TIMEOUT 0x000000BC

/* ---- Item types (T_PDU_IT) ---------------------------------------------- */

#define PDU_IT_IO_UNUM32 0x1000
#define PDU_IT_IO_PROG_VOLTAGE 0x1001
#define PDU_IT_IO_BYTEARRAY 0x1002
#define PDU_IT_IO_FILTER 0x1003
#define PDU_IT_IO_EVENT_QUEUE_PROPERTY 0x1004
#define PDU_IT_RSC_STATUS 0x1100
#define PDU_IT_PARAM 0x1200
#define PDU_IT_RESULT 0x1300
#define PDU_IT_STATUS 0x1301
#define PDU_IT_ERROR 0x1302
#define PDU_IT_INFO 0x1303
#define PDU_IT_RSC_ID 0x1400
#define PDU_IT_RSC_CONFLICT 0x1500
#define PDU_IT_MODULE_ID 0x1600
#define PDU_IT_UNIQUE_RESP_ID_TABLE 0x1700

/* ---- ComPrimitive types (T_PDU_COPT) ------------------------------------ */

#define PDU_COPT_STARTCOMM 0x8001
#define PDU_COPT_STOPCOMM 0x8002
#define PDU_COPT_UPDATEPARAM 0x8003
#define PDU_COPT_SENDRECV 0x8004
#define PDU_COPT_DELAY 0x8005
#define PDU_COPT_RESTORE_PARAM 0x8006

/* ---- Status codes (T_PDU_STATUS) ---------------------------------------- */

#define PDU_COPST_IDLE 0x8010
#define PDU_COPST_EXECUTING 0x8011
#define PDU_COPST_FINISHED 0x8012
#define PDU_COPST_CANCELLED 0x8013
#define PDU_COPST_WAITING 0x8014
#define PDU_CLLST_OFFLINE 0x8050
#define PDU_CLLST_ONLINE 0x8051
#define PDU_CLLST_COMM_STARTED 0x8052
#define PDU_MODST_READY 0x8060
#define PDU_MODST_NOT_READY 0x8061
#define PDU_MODST_NOT_AVAIL 0x8062
#define PDU_MODST_AVAIL 0x8063

/* ---- Info codes (T_PDU_INFO) -------------------------------------------- */

#define PDU_INFO_MODULE_LIST_CHG 0x8070
#define PDU_INFO_RSC_LOCK_CHG 0x8071
#define PDU_INFO_PHYS_COMPARAM_CHG 0x8072

/* ---- Object types of PDUGetObjectId (T_PDU_OBJT) ------------------------ */

#define PDU_OBJT_PROTOCOL 0x8021
#define PDU_OBJT_BUSTYPE 0x8022
#define PDU_OBJT_IO_CTRL 0x8023
#define PDU_OBJT_COMPARAM 0x8024
#define PDU_OBJT_PINTYPE 0x8025
#define PDU_OBJT_RESOURCE 0x8026

/* ---- Callback event types (T_PDU_EVT) ----------------------------------- */

#define PDU_EVT_DATA_AVAILABLE 0x0801
#define PDU_EVT_DATA_LOST 0x0802

/* ---- Event error codes (T_PDU_ERR_EVT) ---------------------------------- */

#define PDU_ERR_EVT_NOERROR 0x00000000
#define PDU_ERR_EVT_FRAME_STRUCT 0x00000100
#define PDU_ERR_EVT_TX_ERROR 0x00000101
#define PDU_ERR_EVT_TESTER_PRESENT_ERROR 0x00000102
#define PDU_ERR_EVT_RX_TIMEOUT 0x00000103
#define PDU_ERR_EVT_RX_ERROR 0x00000104
#define PDU_ERR_EVT_PROT_ERR 0x00000105
#define PDU_ERR_EVT_LOST_COMM_TO_VCI 0x00000106
#define PDU_ERR_EVT_VCI_HARDWARE_FAULT 0x00000107
#define PDU_ERR_EVT_INIT_ERROR 0x00000108
#define PDU_ERR_EVT_RSC_LOCKED 0x00000109

/* ---- ComParam data types (T_PDU_PT) ------------------------------------- */

#define PDU_PT_UNUM8 0x00000101
#define PDU_PT_SNUM8 0x00000102
#define PDU_PT_UNUM16 0x00000103
#define PDU_PT_SNUM16 0x00000104
#define PDU_PT_UNUM32 0x00000105
#define PDU_PT_SNUM32 0x00000106
#define PDU_PT_BYTEFIELD 0x00000107
#define PDU_PT_STRUCTFIELD 0x00000108
#define PDU_PT_LONGFIELD 0x00000109

/* ---- ComParam classes (T_PDU_PC) ---------------------------------------- */

#define PDU_PC_UNDEFINED 0
#define PDU_PC_TIMING 1
#define PDU_PC_INIT 2
#define PDU_PC_COM 3
#define PDU_PC_ERRHDL 4
#define PDU_PC_BUSTYPE 5
#define PDU_PC_UNIQUE_ID 6
#define PDU_PC_TESTER_PRESENT 7

/* ---- ComParam structure types (T_PDU_CPST) ------------------------------ */

#define PDU_CPST_SESSION_TIMING 0x00000001
#define PDU_CPST_ACCESS_TIMING 0x00000002

/* ---- Message filter types (T_PDU_FILTER) -------------------------------- */

#define PDU_FLT_PASS 0x00000001
#define PDU_FLT_BLOCK 0x00000002
#define PDU_FLT_PASS_UUDT 0x00000011
#define PDU_FLT_BLOCK_UUDT 0x00000012

/* ---- Event queue modes (T_PDU_QUEUE_MODE) ------------------------------- */

#define PDU_QUE_UNLIMITED 0
#define PDU_QUE_LIMITED 1
#define PDU_QUE_CIRCULAR 2

/* ---- IO control ids (the numbers PDUGetObjectId gives for PDU_OBJT_IO_CTRL) */

#define PDU_IOCTL_RESET 0
#define PDU_IOCTL_CLEAR_TX_QUEUE 1
#define PDU_IOCTL_SUSPEND_TX_QUEUE 2
#define PDU_IOCTL_RESUME_TX_QUEUE 3
#define PDU_IOCTL_CLEAR_RX_QUEUE 4
#define PDU_IOCTL_READ_VBATT 5
#define PDU_IOCTL_SET_PROG_VOLTAGE 6
#define PDU_IOCTL_READ_PROG_VOLTAGE 7
#define PDU_IOCTL_GENERIC 8
#define PDU_IOCTL_SET_BUFFER_SIZE 9
#define PDU_IOCTL_START_MSG_FILTER 10
#define PDU_IOCTL_STOP_MSG_FILTER 11
#define PDU_IOCTL_CLEAR_MSG_FILTER 12
#define PDU_IOCTL_SET_EVENT_QUEUE_PROPERTIES 13
#define PDU_IOCTL_GET_CABLE_ID 14
#define PDU_IOCTL_SEND_BREAK 15
#define PDU_IOCTL_READ_IGNITION_SENSE_STATE 16

/* ---- Records ------------------------------------------------------------ */

/* Every item begins with its type. */
typedef struct {
  /* Because every item record starts with this field, a pointer to any of them can be read as
     PDU_ITEM to learn its kind; PDUDestroyItem takes items that way, as pdu_modules does with its
     module list. */
  T_PDU_IT ItemType;
} PDU_ITEM;

typedef struct {
  /* pFlagData holds NumFlagBytes bytes; with the padding after the count the record takes 16 bytes
     on 64-bit. */
  UNUM32 NumFlagBytes;
  UNUM8* pFlagData;
} PDU_FLAG_DATA;

typedef struct {
  /* Both counts come first and the two pointers after, each pointing to that many bytes. */
  UNUM32 NumHeaderBytes;
  UNUM32 NumFooterBytes;
  UNUM8* pHeaderBytes;
  UNUM8* pFooterBytes;
} PDU_EXTRA_INFO;

/* Event item (PDU_IT_RESULT, PDU_IT_STATUS, PDU_IT_ERROR, PDU_IT_INFO); pData
 * points to PDU_RESULT_DATA, T_PDU_STATUS, PDU_ERROR_DATA or PDU_INFO_DATA. */
typedef struct {
  T_PDU_IT ItemType;
  /* hCop names the ComPrimitive the event belongs to, pCoPTag is the tag given with it to
     PDUStartComPrimitive. */
  UNUM32 hCop;
  void* pCoPTag;
  /* On 64-bit: 4 + 4 + 8 + 4 + 4 padding + 8 = 32 bytes, the size the check at the end asserts. */
  UNUM32 Timestamp;
  void* pData;
} PDU_EVENT_ITEM;

/* On 64-bit: RxFlag 16, two ids 8, TimestampFlags 16, two timestamps 8, pExtraInfo 8, NumDataBytes
   4 plus 4 padding, pDataBytes 8: 72 bytes, as asserted below. */
typedef struct {
  PDU_FLAG_DATA RxFlag;
  UNUM32 UniqueRespIdentifier;
  UNUM32 AcceptanceId;
  PDU_FLAG_DATA TimestampFlags;
  UNUM32 TxMsgDoneTimestamp;
  UNUM32 StartMsgTimestamp;
  PDU_EXTRA_INFO* pExtraInfo;
  /* pDataBytes holds NumDataBytes bytes of the received message. */
  UNUM32 NumDataBytes;
  UNUM8* pDataBytes;
} PDU_RESULT_DATA;

typedef struct {
  T_PDU_ERR_EVT ErrorCodeId;
  UNUM32 ExtraErrorInfoId;
} PDU_ERROR_DATA;
/* Another name of the error event data record. */
typedef PDU_ERROR_DATA PDU_ERR_EVENT;

typedef struct {
  T_PDU_INFO InfoCode;
  UNUM32 ExtraInfoData;
} PDU_INFO_DATA;

/* ComParam item (PDU_IT_PARAM); pComParamData points to the value of the
 * data type: UNUM8, SNUM8, UNUM16, SNUM16, UNUM32, SNUM32 or one of the three
 * field records below. */
typedef struct {
  T_PDU_IT ItemType;
  /* ComParamId is a number as PDUGetObjectId gives for PDU_OBJT_COMPARAM; four UNUM32 and one
     pointer make 24 bytes on 64-bit. */
  UNUM32 ComParamId;
  T_PDU_PT ComParamDataType;
  T_PDU_PC ComParamClass;
  void* pComParamData;
} PDU_PARAM_ITEM;

typedef struct {
  /* ParamMaxLen is the room in pDataArray, ParamActLen how many bytes are in use. */
  UNUM32 ParamMaxLen;
  UNUM32 ParamActLen;
  UNUM8* pDataArray;
} PDU_PARAM_BYTEFIELD_DATA;

typedef struct {
  UNUM32 ParamMaxLen;
  UNUM32 ParamActLen;
  /* Same shape as the byte field, but the lengths count UNUM32 elements. */
  UNUM32* pDataArray;
} PDU_PARAM_LONGFIELD_DATA;

typedef struct {
  T_PDU_CPST ComParamStructType;
  /* ParamMaxEntries is the room in pStructArray, ParamActEntries how many records of the struct
     type are in use. */
  UNUM32 ParamMaxEntries;
  UNUM32 ParamActEntries;
  void* pStructArray;
} PDU_PARAM_STRUCTFIELD_DATA;

typedef struct {
  UNUM16 session;
  /* The P2 values are split into high and low bytes, so the record stays 6 bytes with 2-byte
     alignment and no padding. */
  UNUM8 P2Max_high;
  UNUM8 P2Max_low;
  UNUM8 P2Star_high;
  UNUM8 P2Star_low;
} PDU_PARAM_STRUCT_SESS_TIMING;

typedef struct {
  /* Six single bytes, 6 bytes in all as asserted below. */
  UNUM8 P2Min;
  UNUM8 P2Max;
  UNUM8 P3Min;
  UNUM8 P3Max;
  UNUM8 P4Min;
  UNUM8 TimingSet;
} PDU_PARAM_STRUCT_ACCESS_TIMING;

/* Module list (PDU_IT_MODULE_ID). */
typedef struct {
  /* On 64-bit: 4 + 4 + 8 + 8 + 4 plus 4 padding = 32 bytes per module entry. */
  UNUM32 ModuleTypeId;
  /* The module handle that the hMod parameter of most functions takes. */
  UNUM32 hMod;
  CHAR8* pVendorModuleName;
  CHAR8* pVendorAdditionalInfo;
  T_PDU_STATUS ModuleStatus;
} PDU_MODULE_DATA;

typedef struct {
  /* ItemType, a count and one pointer make the 16-byte list header the check asserts; the resource
     id, status, conflict and unique response id lists have the same shape. */
  T_PDU_IT ItemType;
  UNUM32 NumEntries;
  PDU_MODULE_DATA* pModuleData;
} PDU_MODULE_ITEM;

/* Resources. */
typedef struct {
  UNUM32 DLCPinNumber;
  UNUM32 DLCPinTypeId;
} PDU_PIN_DATA;

typedef struct {
  /* On 64-bit: three UNUM32, 4 padding and the pointer give 24 bytes, as asserted below. */
  UNUM32 BusTypeId;
  UNUM32 ProtocolId;
  UNUM32 NumPinData;
  PDU_PIN_DATA* pDLCPinData;
} PDU_RSC_DATA;

typedef struct {
  UNUM32 hMod;
  /* pResourceIdArray holds NumIds resource ids of module hMod. */
  UNUM32 NumIds;
  UNUM32* pResourceIdArray;
} PDU_RSC_ID_ITEM_DATA;

typedef struct {
  T_PDU_IT ItemType;
  /* One PDU_RSC_ID_ITEM_DATA per module, NumModules of them. */
  UNUM32 NumModules;
  PDU_RSC_ID_ITEM_DATA* pResourceIdDataArray;
} PDU_RSC_ID_ITEM;

typedef struct {
  UNUM32 hMod;
  UNUM32 ResourceId;
  UNUM32 ResourceStatus;
} PDU_RSC_STATUS_DATA;

typedef struct {
  T_PDU_IT ItemType;
  UNUM32 NumEntries;
  PDU_RSC_STATUS_DATA* pResourceStatusData;
} PDU_RSC_STATUS_ITEM;

typedef struct {
  UNUM32 hMod;
  UNUM32 ResourceId;
} PDU_RSC_CONFLICT_DATA;

typedef struct {
  T_PDU_IT ItemType;
  UNUM32 NumEntries;
  PDU_RSC_CONFLICT_DATA* pRscConflictData;
} PDU_RSC_CONFLICT_ITEM;

/* Unique response id table (PDU_IT_UNIQUE_RESP_ID_TABLE). */
typedef struct {
  /* pParams holds NumParamItems ComParam items for this unique response id. */
  UNUM32 UniqueRespIdentifier;
  UNUM32 NumParamItems;
  PDU_PARAM_ITEM* pParams;
} PDU_ECU_UNIQUE_RESP_DATA;

typedef struct {
  T_PDU_IT ItemType;
  UNUM32 NumEntries;
  PDU_ECU_UNIQUE_RESP_DATA* pUniqueData;
} PDU_UNIQUE_RESP_ID_TABLE_ITEM;

/* ComPrimitive control data. */
typedef struct {
  UNUM32 ResponseType;
  UNUM32 AcceptanceId;
  /* pMaskData and pPatternData each hold NumMaskPatternBytes bytes. */
  UNUM32 NumMaskPatternBytes;
  UNUM8* pMaskData;
  UNUM8* pPatternData;
  UNUM32 NumUniqueRespIds;
  UNUM32* pUniqueRespIds;
} PDU_EXP_RESP_DATA;

typedef struct {
  UNUM32 Time;
  /* The two cycle counts are signed, unlike the other counts, so they can carry negative values. */
  SNUM32 NumSendCycles;
  SNUM32 NumReceiveCycles;
  UNUM32 TempParamUpdate;
  PDU_FLAG_DATA TxFlag;
  /* pExpectedResponseArray holds this many expected response records. */
  UNUM32 NumPossibleExpectedResponses;
  PDU_EXP_RESP_DATA* pExpectedResponseArray;
} PDU_COP_CTRL_DATA;

/* Version data of a module. */
typedef struct {
  /* All fields are 4-byte aligned: 12 + 64 + 12 + 64 + 8 + 64 + 64 + 8 = 296 bytes, as asserted
     below. */
  UNUM32 MVCI_Part1StandardVersion;
  UNUM32 MVCI_Part2StandardVersion;
  UNUM32 HwSerialNumber;
  /* The names are fixed 64-byte arrays inside the record, so PDUGetVersion fills a record the
     caller supplies. */
  CHAR8 HwName[64];
  UNUM32 HwVersion;
  UNUM32 HwDate;
  UNUM32 HwInterface;
  CHAR8 FwName[64];
  UNUM32 FwVersion;
  UNUM32 FwDate;
  CHAR8 VendorName[64];
  CHAR8 PDUApiSwName[64];
  UNUM32 PDUApiSwVersion;
  UNUM32 PDUApiSwDate;
} PDU_VERSION_DATA;

/* IO control data item; pData points to the record of the item type. */
typedef struct {
  /* ItemType says which PDU_IT_IO_* record pData points to. */
  T_PDU_IT ItemType;
  void* pData;
} PDU_DATA_ITEM;

typedef struct {
  /* The voltage is in millivolts; PinOnDLC names the connector pin. */
  UNUM32 ProgVoltage_mv;
  UNUM32 PinOnDLC;
} PDU_IO_PROG_VOLTAGE_DATA;

typedef struct {
  /* pData holds DataSize bytes. */
  UNUM32 DataSize;
  UNUM8* pData;
} PDU_IO_BYTEARRAY_DATA;

typedef struct {
  /* Mask and pattern are 12 fixed bytes each, so the record takes 36 bytes. */
  T_PDU_FILTER FilterType;
  UNUM32 FilterNumber;
  UNUM32 FilterCompareSize;
  UNUM8 FilterMaskMessage[12];
  UNUM8 FilterPatternMessage[12];
} PDU_IO_FILTER_DATA;

typedef struct {
  /* pFilterData holds NumFilterEntries filter records. */
  UNUM32 NumFilterEntries;
  PDU_IO_FILTER_DATA* pFilterData;
} PDU_IO_FILTER_LIST;

typedef struct {
  UNUM32 QueueSize;
  T_PDU_QUEUE_MODE QueueMode;
} PDU_IO_EVENT_QUEUE_PROPERTY_DATA;

/* ---- Event callback ----------------------------------------------------- */

typedef void (*CALLBACKFNC)(T_PDU_EVT eventType, UNUM32 hMod, UNUM32 hCLL, void* pCllTag, void* pAPITag);

/* ---- The 29 functions --------------------------------------------------- */

PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUConstruct(CHAR8* OptionStr, void* pAPITag);
/* pdu_modules shows the order: PDUConstruct before any other call, PDUDestruct last. */
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUDestruct(void);
/* pInputData goes in; through pOutputData the function hands back an item pointer. */
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUIoCtl(UNUM32 hMod, UNUM32 hCLL, UNUM32 IoCtlCommandId,
                                                 PDU_DATA_ITEM* pInputData, PDU_DATA_ITEM** pOutputData);
/* Writes into a record the caller provides rather than handing out an item. */
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetVersion(UNUM32 hMod, PDU_VERSION_DATA* pVersionData);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetStatus(UNUM32 hMod, UNUM32 hCLL, UNUM32 hCoP, T_PDU_STATUS* pStatusCode,
                                                     UNUM32* pTimestamp, UNUM32* pExtraInfo);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetLastError(UNUM32 hMod, UNUM32 hCLL, T_PDU_ERR_EVT* pErrorCode,
                                                        UNUM32* phCoP, UNUM32* pTimestamp, UNUM32* pExtraErrorInfo);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetResourceStatus(PDU_RSC_STATUS_ITEM* pResourceStatus);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUCreateComLogicalLink(UNUM32 hMod, PDU_RSC_DATA* pRscData, UNUM32 ResourceId,
                                                                void* pCllTag, UNUM32* phCLL,
                                                                PDU_FLAG_DATA* pCllCreateFlag);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUDestroyComLogicalLink(UNUM32 hMod, UNUM32 hCLL);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUConnect(UNUM32 hMod, UNUM32 hCLL);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUDisconnect(UNUM32 hMod, UNUM32 hCLL);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDULockResource(UNUM32 hMod, UNUM32 hCLL, UNUM32 LockMask);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUUnlockResource(UNUM32 hMod, UNUM32 hCLL, UNUM32 LockMask);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetComParam(UNUM32 hMod, UNUM32 hCLL, UNUM32 ParamId,
                                                       PDU_PARAM_ITEM** pParamItem);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUSetComParam(UNUM32 hMod, UNUM32 hCLL, PDU_PARAM_ITEM* pParamItem);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUStartComPrimitive(UNUM32 hMod, UNUM32 hCLL, T_PDU_COPT CoPType,
                                                             UNUM32 CoPDataSize, UNUM8* pCoPData,
                                                             PDU_COP_CTRL_DATA* pCopCtrlData, void* pCoPTag,
                                                             UNUM32* phCoP);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUCancelComPrimitive(UNUM32 hMod, UNUM32 hCLL, UNUM32 hCoP);
/* Hands out one event item through the pointer; PDU_ERR_EVENT_QUEUE_EMPTY is the result for an
   empty queue. */
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetEventItem(UNUM32 hMod, UNUM32 hCLL, PDU_EVENT_ITEM** pEventItem);
/* Takes any item by its leading ItemType, e.g. the module list of PDUGetModuleIds as pdu_modules
   releases it. */
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUDestroyItem(PDU_ITEM* pItem);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDURegisterEventCallback(UNUM32 hMod, UNUM32 hCLL,
                                                                 CALLBACKFNC EventCallbackFunction);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetObjectId(T_PDU_OBJT pduObjectType, CHAR8* pShortname,
                                                       UNUM32* pPduObjectId);
/* The list handed out here carries PDU_IT_MODULE_ID; pdu_modules walks its NumEntries entries and
   then releases it. */
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetModuleIds(PDU_MODULE_ITEM** pModuleIdList);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetResourceIds(UNUM32 hMod, PDU_RSC_DATA* pResourceIdData,
                                                          PDU_RSC_ID_ITEM** pResourceIdList);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetConflictingResources(UNUM32 ResourceId, PDU_MODULE_ITEM* pInputModuleList,
                                                                   PDU_RSC_CONFLICT_ITEM** pOutputConflictList);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetUniqueRespIdTable(UNUM32 hMod, UNUM32 hCLL,
                                                                PDU_UNIQUE_RESP_ID_TABLE_ITEM** pUniqueRespIdTable);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUSetUniqueRespIdTable(UNUM32 hMod, UNUM32 hCLL,
                                                                PDU_UNIQUE_RESP_ID_TABLE_ITEM* pUniqueRespIdTable);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUModuleConnect(UNUM32 hMod);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUModuleDisconnect(UNUM32 hMod);
PDU_API_EXPORT T_PDU_ERROR PDU_API_CALL PDUGetTimestamp(UNUM32 hMod, UNUM32* pTimestamp);

/* ---- Layout checks (64-bit) --------------------------------------------- */

#if defined(__cplusplus) && __cplusplus >= 201103L
#define PDU_API_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
/* Before C11 and C++11 the macro stays undefined, and the layout checks below are skipped. */
#define PDU_API_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(PDU_API_STATIC_ASSERT) && UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* The checks run only where pointers are 64 bits wide, since every size below counts 8-byte
   pointers and their padding. */
PDU_API_STATIC_ASSERT(sizeof(PDU_EVENT_ITEM) == 32, "PDU_EVENT_ITEM must be 32 bytes");
PDU_API_STATIC_ASSERT(sizeof(PDU_RESULT_DATA) == 72, "PDU_RESULT_DATA must be 72 bytes");
PDU_API_STATIC_ASSERT(sizeof(PDU_VERSION_DATA) == 296, "PDU_VERSION_DATA must be 296 bytes");
PDU_API_STATIC_ASSERT(sizeof(PDU_PIN_DATA) == 8, "PDU_PIN_DATA must be 8 bytes");
PDU_API_STATIC_ASSERT(sizeof(PDU_RSC_DATA) == 24, "PDU_RSC_DATA must be 24 bytes");
PDU_API_STATIC_ASSERT(sizeof(PDU_PARAM_ITEM) == 24, "PDU_PARAM_ITEM must be 24 bytes");
/* Checked on the module list, standing for the other lists of the same ItemType, count and pointer
   shape. */
PDU_API_STATIC_ASSERT(sizeof(PDU_MODULE_ITEM) == 16, "list header must be 16 bytes");
PDU_API_STATIC_ASSERT(sizeof(PDU_PARAM_STRUCT_SESS_TIMING) == 6, "session timing record must be 6 bytes");
PDU_API_STATIC_ASSERT(sizeof(PDU_PARAM_STRUCT_ACCESS_TIMING) == 6, "access timing record must be 6 bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif /* PDU_API_H */
