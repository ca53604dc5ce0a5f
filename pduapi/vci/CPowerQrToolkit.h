// CPowerQrToolkit: access to the maker's device toolkit library
// (PwrAccessDll) and its trace library (PwrJournal), both loaded at run time
// by absolute path and called through function pointers. Through it the
// KLUX and iQAR modules find their device on a toolkit channel, keep its
// protocol-layer application current (uploading drivers and firmware from
// the package file when the versions differ) and start it, read its IP
// address, serial number and part type, and fetch its crash log.
//
// Library file names come from SETTING PwrAccessDll / PwrJournalDll of the
// configuration file; a bare name (or the default) is looked for in the
// library directory given at initialise, a path must be absolute. Nothing is
// loaded from the working directory or through the system's search.
//
// Every operation returns a public code: 0, a toolkit code translated by the
// public-return table, or one of the access layer's own codes (PowerQrCodes.h).
// Its steps are traced through the trace library when it is loaded, and
// mirrored into the D-PDU API log at DEBUG.
//
// Threads: one object per construct cycle; its operations run on API threads
// (connect, disconnect, status refresh) and on a module's read thread (crash
// log before a lost connection). One mutex serialises them, so the toolkit
// never sees two calls at once; it is taken last and nothing is called back
// while it is held.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "pduapi/vci/PowerQrCodes.h"
#include "pduapi/vci/PowerQrToolkitAbi.h"
#include "platform/DynamicLibrary.h"

namespace kr7 {

class CPowerQrToolkit {
 public:
  static constexpr const char* kDefaultToolkitFile = "pwraccessdll.so";
  static constexpr const char* kDefaultTraceFile = "pwrjournal.so";
  static constexpr const char* kClientName = "PDU API";
  static constexpr const char* kTraceModuleName = "--- PDUAPIPOWERQR";

  CPowerQrToolkit() = default;
  ~CPowerQrToolkit();
  CPowerQrToolkit(const CPowerQrToolkit&) = delete;
  CPowerQrToolkit& operator=(const CPowerQrToolkit&) = delete;

  // Whether a toolkit library is configured (SETTING PwrAccessDll) or the
  // default one lies in the library directory.
  static bool isConfiguredOrPresent(const std::string& iniPath, const std::string& libraryDir);
  // Serial class of a device: 0 negative, 3 for 180000 to 199999, 1 otherwise.
  static int serialClass(std::int64_t serialNumber) noexcept { return powerqr::serialClass(serialNumber); }

  // Loads both libraries and initialises the toolkit; 403 without loading
  // anything when no toolkit library is configured or present.
  int initialise(const std::string& iniPath, const std::string& libraryDir);
  // Unloads them.
  int uninitialise();
  bool isLoaded() const;
  // The toolkit library as loaded (empty when none).
  std::string toolkitLibraryPath() const;

  // Makes the device's protocol-layer application run; the package and
  // driver file names come from the configuration file's section `section`.
  int PduApiPowerQR_Connect(const std::string& section, int channel);
  // Stops the application and releases the channel.
  int PduApiPowerQR_Disconnect(int channel);
  int PduApiPowerQR_GetIpAddress(std::string& address, int channel);
  int PduApiPowerQR_GetSerialnumber(std::int32_t& serialNumber, int channel);
  // partType: 1 or 3 as the device reports, else 0 (also on failure).
  int PduApiPowerQR_GetPartType(int& partType, int channel);
  // Copies the device's crash log into the library directory as "crash.log".
  int PduApiPowerQR_LoadCrashLog(int channel);

 private:
  class Scope;
  struct Toolkit {
    PFN_PXDIToolkitInitialiseToolkit initialiseToolkit = nullptr;
    PFN_PXDIToolkitUnInitialiseToolkit unInitialiseToolkit = nullptr;
    PFN_PXDIToolkitIsInitialised isInitialised = nullptr;
    PFN_PXDIToolkitIsChannelConnected isChannelConnected = nullptr;
    PFN_PXDIToolkitGetSelectedDevice getSelectedDevice = nullptr;
    PFN_PXDIToolkitGetConnectedDevice getConnectedDevice = nullptr;
    PFN_PXDIToolkitGetDeviceList getDeviceList = nullptr;
    PFN_PXDIToolkitConnect connect = nullptr;
    PFN_PXDIToolkitDisconnect disconnect = nullptr;
    PFN_PXDIToolkitDownloadFileFromDevice downloadFileFromDevice = nullptr;
    PFN_PXDIToolkitDeleteDirectoryOnDevice deleteDirectoryOnDevice = nullptr;
    PFN_PXDIToolkitApplicationUpload applicationUpload = nullptr;
    PFN_PXDIToolkitApplicationStart applicationStart = nullptr;
    PFN_PXDIToolkitApplicationStop applicationStop = nullptr;
    PFN_PXDIToolkitUpdateFirmware updateFirmware = nullptr;
    PFN_PXDIdeviceInit deviceInit = nullptr;
    PFN_PXDIdeviceClear deviceClear = nullptr;
    PFN_PXDIdeviceDeleteArray deviceDeleteArray = nullptr;
    PFN_PXDIdeviceGetValue deviceGetValue = nullptr;
    PFN_PXDIdeviceGetValueLong deviceGetValueLong = nullptr;
    PFN_PXDIdeviceGetText deviceGetText = nullptr;
    PFN_PXDIdeviceGetTextW deviceGetTextW = nullptr;
    PFN_PXDIdevicePutText devicePutText = nullptr;
    PFN_PXDIdevicePutValue devicePutValue = nullptr;
  };
  struct Journal {
    PFN_tracef tracef = nullptr;
    PFN_traceBuffer traceBuffer = nullptr;
    PFN_traceSetModuleA traceSetModuleA = nullptr;
  };
  struct FileNames {
    std::string package;  // library directory + "Firmware"
    std::string driver;   // library directory + "Driver", empty when none
    std::string driverName;
    std::string versionFile;
    std::string executable;
  };

  // Writes one line through the trace library (bounded) and into the log.
  void trace(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  int loadJournal();
  int loadToolkit();
  bool resolveToolkit();
  int unloadLocked();
  // The absolute file of a configured library name; empty when refused.
  std::string libraryFile(const std::string& configured, const char* fallback) const;
  std::string setting(const char* key) const;
  FileNames fileNames(const std::string& section);
  std::string makeLocalTempFile() const;
  // Initialises device as the channel's connected device, or its selected one
  // when none is connected; the toolkit's result. The caller clears it.
  std::int32_t findDevice(Scope& scope, int channel, PXDI_DEVICE& device);
  // Reads one number item of the device on the channel (connected or selected).
  int deviceValue(const char* operation, std::int32_t item, std::int32_t& value, int channel);
  bool isConnected(Scope& scope, int channel);
  void endConnect(Scope& scope, int channel, bool disconnect, std::int32_t code);

  mutable std::mutex m_mutex;
  std::string m_iniPath;
  std::string m_libraryDir;
  platform::DynamicLibrary m_journalLib;
  platform::DynamicLibrary m_toolkitLib;
  std::string m_toolkitFile;
  Journal m_journal;
  Toolkit m_toolkit;
  bool m_loaded = false;
};

}  // namespace kr7
