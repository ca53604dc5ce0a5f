// A stand-in for the maker's toolkit library with the same exports. Its
// answers come from a script file named by KR7_FAKE_PWRACCESS_SCRIPT, read
// on every call, one "key=value" per line:
//   initialise, channel, selected, connectedDevice, getValue, getText, connect,
//   disconnect, download, deleteDirectory, upload, start, stop, firmware:
//                       result code of that function (default 0; channel 220)
//   connected           flag reported for the channel (default 0)
//   partType, serial, connectionType, flags: values of the device record
//   ip22, ip32, ip43    texts of the device record
//   deviceVersionFile   local file the download of "<dir>/version.txt" copies
//   crashLog            local file the download of "/crash.log" copies
//   calls               file each call is appended to ("Name arg ...")
// Built once more with FAKE_OMIT_GET_TEXT to lack PXDIdeviceGetText.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "pduapi/vci/PowerQrToolkitAbi.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The library may stay mapped between tests (glibc keeps it when it has
// unique symbols): its initialisation count belongs to one script's owner.
int g_initCount = 0;
std::string g_countOwner;

std::map<std::string, std::string> script() {
  std::map<std::string, std::string> out;
  const char* path = std::getenv("KR7_FAKE_PWRACCESS_SCRIPT");
  if (path == nullptr) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string text(const char* key, const char* def = "") {
  const auto s = script();
  const auto it = s.find(key);
  return it == s.end() ? def : it->second;
}

int32_t number(const char* key, int32_t def = 0) {
  const std::string v = text(key);
  return v.empty() ? def : static_cast<int32_t>(std::strtoll(v.c_str(), nullptr, 0));
}

void called(const std::string& what) {
  const std::string path = text("calls");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << what << "\n";
}

bool copyFile(const std::string& from, const char* to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return static_cast<bool>(out);
}

std::string str(const char* s) { return s != nullptr ? s : "(null)"; }

}  // namespace

namespace {

int& initCount() {
  const std::string owner = text("calls");
  if (owner != g_countOwner) {
    g_countOwner = owner;
    g_initCount = 0;
  }
  return g_initCount;
}

}  // namespace

FAKE_EXPORT int32_t PXDIToolkitInitialiseToolkit(void) {
  const int32_t r = number("initialise");
  if (r == 0) ++initCount();
  called("PXDIToolkitInitialiseToolkit");
  return r;
}
FAKE_EXPORT void PXDIToolkitUnInitialiseToolkit(void) {
  if (initCount() > 0) --g_initCount;
  called("PXDIToolkitUnInitialiseToolkit");
}
FAKE_EXPORT int32_t PXDIToolkitIsInitialised(void) { return initCount() > 0 ? 1 : 0; }
FAKE_EXPORT int32_t PXDIToolkitIsChannelConnected(int32_t channel, int32_t* connected) {
  called("PXDIToolkitIsChannelConnected " + std::to_string(channel));
  *connected = number("connected");
  return number("channel", 220);
}
FAKE_EXPORT int32_t PXDIToolkitGetSelectedDevice(int32_t channel, PXDI_DEVICE* device) {
  called("PXDIToolkitGetSelectedDevice " + std::to_string(channel));
  return device != nullptr && device->size == sizeof(PXDI_DEVICE) ? number("selected") : 211;
}
FAKE_EXPORT int32_t PXDIToolkitGetConnectedDevice(int32_t channel, PXDI_DEVICE* device) {
  called("PXDIToolkitGetConnectedDevice " + std::to_string(channel));
  return device != nullptr && device->size == sizeof(PXDI_DEVICE) ? number("connectedDevice") : 211;
}
FAKE_EXPORT int32_t PXDIToolkitGetDeviceList(int32_t, PXDI_DEVICE*, int32_t* count) {
  *count = 0;
  return 0;
}
FAKE_EXPORT int32_t PXDIToolkitConnect(int32_t channel, const char* client) {
  called("PXDIToolkitConnect " + std::to_string(channel) + " " + str(client));
  return number("connect");
}
FAKE_EXPORT int32_t PXDIToolkitDisconnect(int32_t channel) {
  called("PXDIToolkitDisconnect " + std::to_string(channel));
  return number("disconnect");
}
FAKE_EXPORT int32_t PXDIToolkitDownloadFileFromDevice(int32_t channel, const char* devicePath, const char* localPath) {
  called("PXDIToolkitDownloadFileFromDevice " + std::to_string(channel) + " " + str(devicePath) + " " + str(localPath));
  const int32_t r = number("download");
  if (r != 0) return r;
  const std::string device = str(devicePath);
  const std::string source = device.size() >= 10 && device.compare(device.size() - 10, 10, "/crash.log") == 0
                                 ? text("crashLog")
                                 : text("deviceVersionFile");
  if (source.empty() || !copyFile(source, localPath)) return 242;  // no such file on the device
  return 0;
}
FAKE_EXPORT int32_t PXDIToolkitDeleteDirectoryOnDevice(int32_t channel, const char* dir) {
  called("PXDIToolkitDeleteDirectoryOnDevice " + std::to_string(channel) + " " + str(dir));
  return number("deleteDirectory");
}
FAKE_EXPORT int32_t PXDIToolkitApplicationUpload(int32_t channel, const char* package, const char* application) {
  called("PXDIToolkitApplicationUpload " + std::to_string(channel) + " " + str(package) + " " + str(application));
  return number("upload");
}
FAKE_EXPORT int32_t PXDIToolkitApplicationStart(int32_t channel, const char* application, int32_t flags) {
  called("PXDIToolkitApplicationStart " + std::to_string(channel) + " " + str(application) + " " +
         std::to_string(flags));
  return number("start");
}
FAKE_EXPORT int32_t PXDIToolkitApplicationStop(int32_t channel) {
  called("PXDIToolkitApplicationStop " + std::to_string(channel));
  return number("stop");
}
FAKE_EXPORT int32_t PXDIToolkitUpdateFirmware(int32_t channel, const char* driver, int32_t flags) {
  called("PXDIToolkitUpdateFirmware " + std::to_string(channel) + " " + str(driver) + " " + std::to_string(flags));
  return number("firmware");
}
FAKE_EXPORT int32_t PXDIdeviceInit(PXDI_DEVICE* device) {
  if (device == nullptr) return 211;
  std::memset(device->opaque, 0, sizeof device->opaque);
  return 0;
}
FAKE_EXPORT int32_t PXDIdeviceClear(PXDI_DEVICE* device) { return device != nullptr ? 0 : 211; }
FAKE_EXPORT int32_t PXDIdeviceDeleteArray(PXDI_DEVICE*, int32_t) { return 0; }
FAKE_EXPORT int32_t PXDIdeviceGetValue(PXDI_DEVICE*, int32_t item, int32_t, int32_t* value) {
  called("PXDIdeviceGetValue " + std::to_string(item));
  const int32_t r = number("getValue");
  if (r != 0) return r;
  switch (item) {
    case PXDI_ITEM_PART_TYPE:
      *value = number("partType", 1);
      return 0;
    case PXDI_ITEM_SERIAL_NUMBER:
      *value = number("serial", 100000);
      return 0;
    case PXDI_ITEM_CONNECTION_TYPE:
      *value = number("connectionType");
      return 0;
    case PXDI_ITEM_INTERFACE_FLAGS:
      *value = number("flags");
      return 0;
    default:
      return 210;
  }
}
FAKE_EXPORT int32_t PXDIdeviceGetValueLong(PXDI_DEVICE*, int32_t, int32_t, int64_t* value) {
  *value = 0;
  return 0;
}
#ifndef FAKE_OMIT_GET_TEXT
FAKE_EXPORT int32_t PXDIdeviceGetText(PXDI_DEVICE*, int32_t item, int32_t, char* buffer, int32_t size) {
  called("PXDIdeviceGetText " + std::to_string(item) + " " + std::to_string(size));
  const int32_t r = number("getText");
  if (r != 0) return r;
  const std::string value = text(("ip" + std::to_string(item)).c_str());
  // Like a careless library: copies all it has, up to the size given, without a terminator when full.
  std::memcpy(buffer, value.c_str(), std::min<std::size_t>(value.size() + 1, static_cast<std::size_t>(size)));
  return 0;
}
#endif
FAKE_EXPORT int32_t PXDIdeviceGetTextW(PXDI_DEVICE*, int32_t, int32_t, wchar_t* buffer, int32_t size) {
  if (size > 0) buffer[0] = 0;
  return 0;
}
FAKE_EXPORT int32_t PXDIdevicePutText(PXDI_DEVICE*, int32_t, int32_t, const char*) { return 0; }
FAKE_EXPORT int32_t PXDIdevicePutValue(PXDI_DEVICE*, int32_t, int32_t, int32_t) { return 0; }
