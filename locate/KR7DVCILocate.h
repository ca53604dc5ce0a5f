/* The exported interface of the locator library KR7DVCILocate64.so: the
 * functions through which programs find, lock, pair and manage VCIs. C
 * linkage; the library is loaded by path (dlopen) or linked directly.
 * Structures keep their exact byte layout. Event handles are eventfd
 * descriptors the library only writes to. */
#ifndef KR7DVCI_LOCATE_H
#define KR7DVCI_LOCATE_H

#include <stdint.h>

#ifdef __cplusplus
#include "common/DeviceRecord.h"
typedef kr7::DeviceRecord KR7DeviceRecord;     /* 367 bytes */
typedef kr7::DeviceRecordV1 KR7DeviceRecordV1; /* 159 bytes */
#else
typedef struct KR7DeviceRecord KR7DeviceRecord;
typedef struct KR7DeviceRecordV1 KR7DeviceRecordV1;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the device functions. */
enum {
  KDT7302_SUCCESS = 0,
  KDT7302_ERROR = 1,
  KDT7302_UPDATE_IN_PROGRESS = 2,
  KDT7302_DEVICE_NOT_FOUND = 3,
  KDT7302_DEVICE_NOT_CONNECTED = 4,
  KDT7302_DEVICE_IS_LOCKED = 5,
  KDT7302_DEVICE_NOT_LOCKED = 6,
  KDT7302_BUFFER_TO_SMALL = 7,
  KDT7302_MODULE_VERSION_UNKNOWN = 8,
  KDT7302_NOT_SUPPORTED = 9
};

/* Result codes of the Base and Diag functions. */
enum {
  VVCI_SUCCESS = 0,
  VVCI_ERROR = 1,
  VVCI_NOT_PAIRED_DATA = 4,
  VVCI_NOT_PAIRED = 5,
  VVCI_EMPTY_LIST = 6,
  VVCI_PAIRED_DEVICE_NOT_FOUND = 7,
  VVCI_NO_DOCKED_DEVICE = 12,
  VVCI_NOT_IN_LOGMODE = 14,
  VVCI_ALWAYS_IN_LOGMODE = 15,
  VVCI_STRUCT_TOO_SMALL = 16,
  VVCI_CHANNEL_NOT_ALLOWED = 17,
  VVCI_LOGMODE_ALREADY_ON = 18,
  VVCI_NOT_READY = 19,
  VVCI_MISSING_POINTER = 20,
  VVCI_UNKNOWN_COUNTRY = 21,
  VVCI_FIRMWARE_TOO_OLD = 22,
  VVCI_LOG_DOWNLOAD_ABORTED = 23
};

/* Ioctl codes. */
#define KR7DVCI_IOCTL_DEVICE_INFO 0x2000u
#define KR7DVCI_IOCTL_REBOOT 0x7000u
#define KR7DVCI_IOCTL_DOIP_MODE 0x107400u
#define KR7DVCI_IOCTL_READ_PAIRING 0x200000u
#define KR7DVCI_IOCTL_WRITE_PAIRING 0x300000u

#pragma pack(push, 1)
/* The WLAN state of a locked VCI: the eleven numbers of its last answer. */
typedef struct {
  uint32_t adwValues[11];
  uint32_t dwReserved;
} WlanInfo;

/* Passed to the log-mode callback. */
typedef struct {
  uint32_t dwSize; /* length of the path + 10 */
  uint32_t dwMode; /* 1 log mode on, 2 off */
  char szLogDirectory[1];
} LogModeInfo;

/* The 120-byte pairing record of this host. */
typedef struct {
  char szHostname[32];
  char szSerialNumber[8];
  char szPairingId[40];
  char szVCIIdent[40];
} PairingData;
#pragma pack(pop)

typedef int (*LogModeCallback)(LogModeInfo* info);
typedef void (*StatusCallback)(uintptr_t zero, uintptr_t userValue);

int Initialize(void);
int Deinitialize(void);
int GetDeviceList(uint32_t* count, KR7DeviceRecordV1** records);
int LockDevice(const char* serial);
int UnlockDevice(const char* serial);
int GetInfoWLAN(const char* serial, WlanInfo* info);
int GetRunningModules(void);
int RequestModules(const char* serial, const char* imageFile, const char* moduleFile);
int UpdateStatus(const char* serial, uint32_t* percent, char* text, uint32_t size);
int GetError(char* buffer, uint32_t* length);
int Ioctl(const char* serial, uint32_t code, void* data, void* out);
int GetDeviceListEx(uint32_t* count, KR7DeviceRecord** records);
int GetDeviceItems(void* unused1, void* unused2, void* unused3, uint32_t* count, uint8_t*** items);
int BaseInitialize(void);
int BaseDeinitialize(void);
int BaseRegisterStatusEvent(int eventFd);
int BaseGetStatus(void* statusInfo);
int BaseSetLogPath(const char* directory);
int BaseStartLog(void);
int BaseStopLog(int eventFd);
int BaseIsPaired(void);
int BasePairDevice(const char* hostName);
int DiagRegisterLogCallback(LogModeCallback callback, char* directory, uint32_t size);
int DiagRegisterStatusCallback(StatusCallback callback, uintptr_t userValue);
int DllRegisterServer(void);
int DllUnregisterServer(void);

#ifdef __cplusplus
}
#endif

#endif
