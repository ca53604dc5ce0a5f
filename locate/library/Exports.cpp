// The exported functions of KR7DVCILocate64.so: noexcept frames over the
// process's one Locator. Nothing else is visible (exports.map).

#include <cstdint>

#include "locate/KR7DVCILocate.h"
#include "locate/Locator.h"
#include "platform/DebugOutput.h"
#include "platform/Paths.h"

// extern "C" keeps each name unmangled so a caller can look it up by its plain C name, and default
// visibility keeps it in the library's dynamic symbol table.
#define KR7_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kr7::locate::Locator;

// Returns whatever body returns; any exception body throws is caught here and becomes failure, so
// no exception reaches a C caller. Each export picks failure to match its own error convention: 0
// for the life-cycle and list calls, KDT7302_ERROR for the per-device calls, VVCI_ERROR for the
// Base and Diag calls.
template <typename F>
int guarded(int failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// Functions of features this build does not carry answer "error" until they do.
int notAvailable(const char* name) noexcept {
  // Each function without an implementation writes one debug line naming itself, e.g.
  // "KR7DVCI_BASE BaseSelfTest - not available in this build", and then fails.
  kr7::platform::debugOutputf("KR7DVCI_BASE %s - not available in this build\n", name);
  return VVCI_ERROR;
}

}  // namespace

// initialize()'s value is returned unchanged here, while BaseInitialize below turns only a 1 from
// the same call into success.
KR7_EXPORT int Initialize(void) {
  return guarded(0, [] { return Locator::instance().initialize(); });
}
KR7_EXPORT int Deinitialize(void) {
  return guarded(0, [] { return Locator::instance().deinitialize(); });
}

// The lambdas capture the parameters by reference, which holds because guarded runs them before
// this function returns.
KR7_EXPORT int GetDeviceList(uint32_t* count, KR7DeviceRecordV1** records) {
  return guarded(0, [&] { return Locator::instance().getDeviceList(count, records); });
}
KR7_EXPORT int GetDeviceListEx(uint32_t* count, KR7DeviceRecord** records) {
  return guarded(0, [&] { return Locator::instance().getDeviceListEx(count, records); });
}
// The first three arguments are ignored; only count and items reach the Locator.
KR7_EXPORT int GetDeviceItems(void*, void*, void*, uint32_t* count, uint8_t*** items) {
  return guarded(0, [&] { return Locator::instance().getDeviceItems(count, items); });
}
KR7_EXPORT int LockDevice(const char* serial) {
  return guarded(KDT7302_ERROR, [&] { return Locator::instance().lockDevice(serial); });
}
KR7_EXPORT int UnlockDevice(const char* serial) {
  return guarded(KDT7302_ERROR, [&] { return Locator::instance().unlockDevice(serial); });
}
KR7_EXPORT int GetInfoWLAN(const char* serial, WlanInfo* info) {
  return guarded(KDT7302_ERROR, [&] { return Locator::instance().getInfoWlan(serial, info); });
}
// Answers KDT7302_NOT_SUPPORTED without touching the Locator, so it gives the same answer before
// Initialize as after it.
KR7_EXPORT int GetRunningModules(void) { return KDT7302_NOT_SUPPORTED; }
KR7_EXPORT int RequestModules(const char* serial, const char* name, const char* version) {
  return guarded(KDT7302_ERROR, [&] { return Locator::instance().requestModules(serial, name, version); });
}
KR7_EXPORT int UpdateStatus(const char* serial, uint32_t* percent, char* text, uint32_t size) {
  return guarded(KDT7302_ERROR, [&] { return Locator::instance().updateStatus(serial, percent, text, size); });
}
KR7_EXPORT int GetError(char* buffer, uint32_t* length) {
  return guarded(KDT7302_ERROR, [&] { return Locator::instance().getError(buffer, length); });
}
KR7_EXPORT int Ioctl(const char* serial, uint32_t code, void* data, void* out) {
  return guarded(KDT7302_ERROR, [&] { return Locator::instance().ioctl(serial, code, data, out); });
}

// Only a result of 1 from initialize becomes VVCI_SUCCESS; 0, 2 or any other value becomes
// VVCI_ERROR, as does an exception.
KR7_EXPORT int BaseInitialize(void) {
  return guarded(VVCI_ERROR, [] { return Locator::instance().initialize() == 1 ? VVCI_SUCCESS : VVCI_ERROR; });
}
// Uses the same translation as BaseInitialize: 1 from deinitialize is success, anything else is
// VVCI_ERROR.
KR7_EXPORT int BaseDeinitialize(void) {
  return guarded(VVCI_ERROR, [] { return Locator::instance().deinitialize() == 1 ? VVCI_SUCCESS : VVCI_ERROR; });
}
// From here on the Base and Diag functions pass the Locator's result through as it is, and only an
// exception becomes VVCI_ERROR.
KR7_EXPORT int BaseRegisterStatusEvent(int eventFd) {
  return guarded(VVCI_ERROR, [&] { return Locator::instance().baseRegisterStatusEvent(eventFd); });
}
KR7_EXPORT int BaseGetStatus(void* info) {
  return guarded(VVCI_ERROR, [&] { return Locator::instance().baseGetStatus(info); });
}
KR7_EXPORT int BaseSetLogPath(const char* directory) {
  return guarded(VVCI_ERROR, [&] { return Locator::instance().baseSetLogPath(directory); });
}
KR7_EXPORT int BaseStartLog(void) {
  return guarded(VVCI_ERROR, [] { return Locator::instance().baseStartLog(); });
}
KR7_EXPORT int BaseStopLog(int eventFd) {
  return guarded(VVCI_ERROR, [&] { return Locator::instance().baseStopLog(eventFd); });
}
KR7_EXPORT int BaseIsPaired(void) {
  return guarded(VVCI_ERROR, [] { return Locator::instance().baseIsPaired(); });
}
KR7_EXPORT int BasePairDevice(const char* hostName) {
  return guarded(VVCI_ERROR, [&] { return Locator::instance().basePairDevice(hostName); });
}
KR7_EXPORT int DiagRegisterLogCallback(LogModeCallback callback, char* directory, uint32_t size) {
  return guarded(VVCI_ERROR, [&] { return Locator::instance().diagRegisterLogCallback(callback, directory, size); });
}
KR7_EXPORT int DiagRegisterStatusCallback(StatusCallback callback, uintptr_t user) {
  return guarded(VVCI_ERROR, [&] { return Locator::instance().diagRegisterStatusCallback(callback, user); });
}

// Device settings, tests, log download and update: later work.
KR7_EXPORT int BaseSetVCIIdentification() { return notAvailable("BaseSetVCIIdentification"); }
KR7_EXPORT int BaseGetDeviceVersions() { return notAvailable("BaseGetDeviceVersions"); }
KR7_EXPORT int BaseGetChannelsWLANAP() { return notAvailable("BaseGetChannelsWLANAP"); }
KR7_EXPORT int BaseGetParamWLANIF() { return notAvailable("BaseGetParamWLANIF"); }
KR7_EXPORT int BaseGetParamWLANAP() { return notAvailable("BaseGetParamWLANAP"); }
KR7_EXPORT int BaseSetParamWLANIF() { return notAvailable("BaseSetParamWLANIF"); }
KR7_EXPORT int BaseSetParamWLANAP() { return notAvailable("BaseSetParamWLANAP"); }
KR7_EXPORT int BaseSelfTest() { return notAvailable("BaseSelfTest"); }
KR7_EXPORT int BaseResetToFactorySettings() { return notAvailable("BaseResetToFactorySettings"); }
KR7_EXPORT int BaseGetPowerManagement() { return notAvailable("BaseGetPowerManagement"); }
KR7_EXPORT int BaseSetPowerManagement() { return notAvailable("BaseSetPowerManagement"); }
KR7_EXPORT int BaseGetWLANMACAddress() { return notAvailable("BaseGetWLANMACAddress"); }
KR7_EXPORT int BaseNeedUpdateBeforeConfiguration() { return notAvailable("BaseNeedUpdateBeforeConfiguration"); }
KR7_EXPORT int BaseWLANIFTest() { return notAvailable("BaseWLANIFTest"); }
KR7_EXPORT int BaseGetInternalLogFiles() { return notAvailable("BaseGetInternalLogFiles"); }
KR7_EXPORT int BaseRemoveInternalLogFiles() { return notAvailable("BaseRemoveInternalLogFiles"); }
KR7_EXPORT int BaseGetParamVehicleInterface() { return notAvailable("BaseGetParamVehicleInterface"); }
KR7_EXPORT int BaseSetParamVehicleInterface() { return notAvailable("BaseSetParamVehicleInterface"); }

KR7_EXPORT int DllRegisterServer(void) {
  constexpr int kFail = static_cast<int>(0x80004005u);  // E_FAIL
  return guarded(kFail, [] {
    // The address of this very function lies inside this library's code, so modulePathOf gives the
    // path of the loaded library file, and that path is what registerServer receives. Any nonzero
    // result from registerServer is reported as kFail, the same value an exception gives.
    const auto path = kr7::platform::modulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
    return Locator::registerServer(path) == 0 ? 0 : kFail;
  });
}
KR7_EXPORT int DllUnregisterServer(void) {
  // The result of unregisterServer is returned as it is, and 0 is returned if it throws.
  return guarded(0, [] { return Locator::unregisterServer(); });
}
