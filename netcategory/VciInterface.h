#pragma once
// Which network interfaces belong to a VCI. A VCI's own USB network function
// and the docking station's adapter carry the family name "KR7D-VCI" in their
// USB product string; the docking station's udev rule names its interface
// "kr7dvci<n>" and sets the alias; an administrator may set the alias of any
// other interface to mark it.

#include <filesystem>
#include <string>

namespace kr7::netcategory {

// The name every VCI adapter carries somewhere.
inline constexpr const char* kVciFamilyName = "KR7D-VCI";
// Prefix of the interface names the docking station's udev rule gives.
inline constexpr const char* kVciInterfacePrefix = "kr7dvci";

struct InterfaceFacts {
  std::string name;
  std::string alias;
  std::string usbProduct;  // empty when not a USB device
};

// True when the name begins with "kr7dvci" or alias or USB product contains
// "KR7D-VCI" (both without regard to case).
bool isVciInterface(const InterfaceFacts& facts);

// The USB product string of an interface's device from sysfs
// (<sysRoot>/class/net/<name>/device and its parents); empty when none.
std::string readUsbProduct(const std::string& name, const std::filesystem::path& sysRoot = "/sys");

}  // namespace kr7::netcategory
