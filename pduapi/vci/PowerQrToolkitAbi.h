// The C interface of the maker's device toolkit library (PwrAccessDll) and of
// its trace library (PwrJournal), as this library calls them through
// function pointers. Both libraries come from outside; these declarations
// fix what we pass and what we read back, nothing more.
//
// The device record belongs to the toolkit: the caller provides zeroed
// storage of this size, PXDIdeviceInit prepares it and PXDIdeviceClear
// releases what the toolkit keeps behind it.
#pragma once

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PXDI_DEVICE {
  uint32_t size;  // sizeof(PXDI_DEVICE), set by the caller
  uint32_t reserved;
  unsigned char opaque[248];
} PXDI_DEVICE;

// Items of the device record read by the access layer.
enum {
  PXDI_ITEM_PART_TYPE = 2,
  PXDI_ITEM_CONNECTION_TYPE = 7,
  PXDI_ITEM_SERIAL_NUMBER = 10,
  PXDI_ITEM_IP_ADDRESS = 22,
  PXDI_ITEM_INTERFACE_FLAGS = 24,
  PXDI_ITEM_IP_ADDRESS_IF1 = 32,
  PXDI_ITEM_IP_ADDRESS_IF0 = 43
};

// Toolkit library.
typedef int32_t (*PFN_PXDIToolkitInitialiseToolkit)(void);
typedef void (*PFN_PXDIToolkitUnInitialiseToolkit)(void);
typedef int32_t (*PFN_PXDIToolkitIsInitialised)(void);
typedef int32_t (*PFN_PXDIToolkitIsChannelConnected)(int32_t channel, int32_t* connected);
typedef int32_t (*PFN_PXDIToolkitGetSelectedDevice)(int32_t channel, PXDI_DEVICE* device);
typedef int32_t (*PFN_PXDIToolkitGetConnectedDevice)(int32_t channel, PXDI_DEVICE* device);
typedef int32_t (*PFN_PXDIToolkitGetDeviceList)(int32_t channel, PXDI_DEVICE* devices, int32_t* count);
typedef int32_t (*PFN_PXDIToolkitConnect)(int32_t channel, const char* clientName);
typedef int32_t (*PFN_PXDIToolkitDisconnect)(int32_t channel);
typedef int32_t (*PFN_PXDIToolkitDownloadFileFromDevice)(int32_t channel, const char* devicePath,
                                                         const char* localPath);
typedef int32_t (*PFN_PXDIToolkitDeleteDirectoryOnDevice)(int32_t channel, const char* deviceDirectory);
typedef int32_t (*PFN_PXDIToolkitApplicationUpload)(int32_t channel, const char* packagePath, const char* application);
typedef int32_t (*PFN_PXDIToolkitApplicationStart)(int32_t channel, const char* application, int32_t flags);
typedef int32_t (*PFN_PXDIToolkitApplicationStop)(int32_t channel);
typedef int32_t (*PFN_PXDIToolkitUpdateFirmware)(int32_t channel, const char* driverPath, int32_t flags);
typedef int32_t (*PFN_PXDIdeviceInit)(PXDI_DEVICE* device);
typedef int32_t (*PFN_PXDIdeviceClear)(PXDI_DEVICE* device);
typedef int32_t (*PFN_PXDIdeviceDeleteArray)(PXDI_DEVICE* devices, int32_t count);
typedef int32_t (*PFN_PXDIdeviceGetValue)(PXDI_DEVICE* device, int32_t item, int32_t index, int32_t* value);
typedef int32_t (*PFN_PXDIdeviceGetValueLong)(PXDI_DEVICE* device, int32_t item, int32_t index, int64_t* value);
typedef int32_t (*PFN_PXDIdeviceGetText)(PXDI_DEVICE* device, int32_t item, int32_t index, char* buffer, int32_t size);
typedef int32_t (*PFN_PXDIdeviceGetTextW)(PXDI_DEVICE* device, int32_t item, int32_t index, wchar_t* buffer,
                                          int32_t size);
typedef int32_t (*PFN_PXDIdevicePutText)(PXDI_DEVICE* device, int32_t item, int32_t index, const char* text);
typedef int32_t (*PFN_PXDIdevicePutValue)(PXDI_DEVICE* device, int32_t item, int32_t index, int32_t value);

// Trace library.
typedef void (*PFN_tracef)(int32_t level, const char* format, ...);
typedef void (*PFN_traceBuffer)(int32_t level, const char* title, const void* data, uint32_t size);
typedef void (*PFN_traceSetModuleA)(const char* moduleName);

#ifdef __cplusplus
}
#endif
