/*
 * Decides whether an interface belongs to a VCI by its name prefix, its alias or its USB product
 * string. readUsbProduct resolves the sysfs device link and climbs up to three folders to the
 * first one holding both idVendor and product.
 */
#include "netcategory/VciInterface.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace kr7::netcategory {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool containsNoCase(const std::string& text, const std::string& word) {
  return lower(text).find(lower(word)) != std::string::npos;
}

std::string firstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool isVciInterface(const InterfaceFacts& facts) {
  // rfind at position 0 tests the prefix: "KR7DVCI0" lowers to "kr7dvci0" and matches.
  if (lower(facts.name).rfind(kVciInterfacePrefix, 0) == 0) return true;
  return containsNoCase(facts.alias, kVciFamilyName) || containsNoCase(facts.usbProduct, kVciFamilyName);
}

std::string readUsbProduct(const std::string& name, const fs::path& sysRoot) {
  // The name is refused before it becomes part of a sysfs path.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  std::error_code ec;
  fs::path dir = fs::canonical(sysRoot / "class/net" / name / "device", ec);
  if (ec) return {};
  // The net device hangs below a USB interface; the product string belongs
  // to the USB device one level up.
  for (int level = 0; level < 3 && !dir.empty() && dir != dir.root_path(); ++level, dir = dir.parent_path()) {
    if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "product", ec)) return firstLine(dir / "product");
  }
  return {};
}

}  // namespace kr7::netcategory
