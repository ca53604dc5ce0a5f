// kr7dvci-mdfgen MDF CDF: writes the ISO 22900-2 module description file and
// the cable description file of the D-PDU API from the library's own tables
// (module kinds, protocol catalogue, ComParam sets and catalogue, resource
// tables, IOCTLs). The build runs it, so the files cannot drift from the code.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/AComParamSet.h"
#include "pduapi/core/CObjectIdCatalogue.h"
#include "pduapi/core/ComParamCatalogue.h"
#include "pduapi/core/PduNames.h"
#include "pduapi/doip/CDoIPModuleBase.h"
#include "pduapi/doip/CModule_DOIP.h"
#include "pduapi/vci/VciModuleKinds.h"
#include "pduapi/vci/VciResourceTables.h"

namespace {

using namespace kr7;

constexpr const char* kLibraryName = "PDUAPI_NORDA_K+LU_QR";
constexpr const char* kSupplier = "NORDA K+LU GmbH";
constexpr std::uint32_t kNoLimit = 4294967295u;
// Bus types and pin types of the object-id catalogue.
constexpr std::uint32_t kBusTypeCount = 6;
constexpr std::uint32_t kPinTypeCount = 11;
// IO controls of the object-id catalogue: the standard ones and the library's own.
constexpr std::uint32_t kStandardIoCtlLast = 16;
constexpr std::uint32_t kOwnIoCtls[] = {18, 19, 20, 21, 22, 23, 24, 25, 130, 134};

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A name the tables must have; a missing one stops the build rather than
// writing a file that says less than the library does.
std::string named(const char* name, const char* what, std::uint32_t id) {
  if (name == nullptr) throw std::runtime_error(std::string("no name for ") + what + " " + std::to_string(id));
  return name;
}
std::string busTypeName(std::uint32_t id) { return named(CObjectIdCatalogue::busTypeName(id), "bus type", id); }
std::string pinTypeName(std::uint32_t id) { return named(CObjectIdCatalogue::pinTypeName(id), "pin type", id); }
std::string ioCtlName(std::uint32_t id) { return named(CObjectIdCatalogue::ioCtlName(id), "IO control", id); }
std::string protocolName(std::uint32_t id) { return named(CObjectIdCatalogue::protocolName(id), "protocol", id); }

std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

const char* layerName(ComParamLayer layer) {
  switch (layer) {
    case ComParamLayer::Application:
      return "APPLICATION";
    case ComParamLayer::Protocol:
      return "PROTOCOL";
    case ComParamLayer::Physical:
      return "PHYSICAL";
    default:
      return "NONE";
  }
}

bool isSigned(T_PDU_PT type) { return type == PDU_PT_SNUM8 || type == PDU_PT_SNUM16 || type == PDU_PT_SNUM32; }

// A default value as text: numbers in decimal, byte fields as hex bytes,
// 32-bit fields as decimals, structure fields by their room.
std::string valueText(const ComParam& p) {
  const ComParamValue& v = p.value;
  std::ostringstream out;
  if (!v.present()) return {};
  if (v.type() == PDU_PT_BYTEFIELD) {
    const char* sep = "";
    for (std::uint8_t b : v.usedBytes()) {
      char t[4];
      std::snprintf(t, sizeof t, "%02X", b);
      out << sep << t;
      sep = " ";
    }
  } else if (v.type() == PDU_PT_LONGFIELD) {
    const char* sep = "";
    for (std::uint32_t l : v.usedLongs()) {
      out << sep << l;
      sep = " ";
    }
  } else if (v.type() == PDU_PT_STRUCTFIELD) {
    out << structTypeName(v.structType()) << " room " << v.room();
  } else if (isSigned(v.type())) {
    out << static_cast<std::int32_t>(v.numberValue());
  } else {
    out << v.numberValue();
  }
  return out.str();
}

struct Writer {
  std::ostringstream out;
  int depth = 0;

  void line(const std::string& text) { out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << text << '\n'; }
  void open(const std::string& tag, const std::string& attrs = {}) {
    line("<" + tag + (attrs.empty() ? "" : " " + attrs) + ">");
    ++depth;
  }
  void close(const std::string& tag) {
    --depth;
    line("</" + tag + ">");
  }
  void leaf(const std::string& tag, const std::string& value) {
    line("<" + tag + ">" + escape(value) + "</" + tag + ">");
  }
  void ref(const std::string& tag, const std::string& name) {
    line("<" + tag + " SHORT_NAME=\"" + escape(name) + "\"/>");
  }
};

void writeComParamRefs(Writer& w, const AComParamSet& set) {
  for (const ComParam& p : set.parameters()) {
    const ComParamInfo* info = findComParam(p.id);
    if (info == nullptr) continue;
    w.open("COMPARAM_REF", "SHORT_NAME=\"" + escape(info->name) + "\" LAYER=\"" + layerName(set.layer()) + "\"");
    w.leaf("DEFAULT_VALUE", valueText(p));
    w.close("COMPARAM_REF");
  }
}

// Every ComParam a set of the library holds, by id.
std::set<std::uint32_t> usedComParams() {
  std::set<std::uint32_t> ids;
  auto take = [&ids](const AComParamSet* set) {
    if (set == nullptr) return;
    for (const ComParam& p : set->parameters()) ids.insert(p.id);
  };
  for (const ProtocolEntry& e : protocolCatalogue()) {
    const ComParamSets sets = makeComParamSets(e.protocolId, false);
    take(sets.application.get());
    take(sets.transport.get());
  }
  take(makeComParamSets(0, true).transport.get());
  for (std::uint32_t bus = 0; bus < kBusTypeCount; ++bus) take(makePhysicalComParamSet(bus).get());
  return ids;
}

void writeBusTypes(Writer& w) {
  for (std::uint32_t bus = 0; bus < kBusTypeCount; ++bus) {
    w.open("BUSTYPE");
    w.leaf("ID", std::to_string(bus));
    w.leaf("SHORT_NAME", busTypeName(bus));
    if (auto set = makePhysicalComParamSet(bus)) {
      w.leaf("PHYSICAL_COMPARAM_SET", set->className());
      writeComParamRefs(w, *set);
    }
    w.close("BUSTYPE");
  }
}

void writePinTypes(Writer& w) {
  for (std::uint32_t pin = 0; pin < kPinTypeCount; ++pin) {
    w.open("PIN_TYPE");
    w.leaf("ID", std::to_string(pin));
    w.leaf("SHORT_NAME", pinTypeName(pin));
    w.close("PIN_TYPE");
  }
}

std::vector<std::uint32_t> ioCtlIds() {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 0; id <= kStandardIoCtlLast; ++id) ids.push_back(id);
  ids.insert(ids.end(), std::begin(kOwnIoCtls), std::end(kOwnIoCtls));
  return ids;
}

void writeIoCtls(Writer& w) {
  for (std::uint32_t id : ioCtlIds()) {
    w.open("IO_CTRL");
    w.leaf("ID", std::to_string(id));
    w.leaf("SHORT_NAME", ioCtlName(id));
    w.close("IO_CTRL");
  }
}

void writeComParams(Writer& w) {
  for (std::uint32_t id : usedComParams()) {
    const ComParamInfo* info = findComParam(id);
    if (info == nullptr) continue;
    w.open("COMPARAM");
    w.leaf("ID", std::to_string(id));
    w.leaf("SHORT_NAME", info->name);
    w.leaf("LAYER", layerName(info->layer));
    w.leaf("PARAM_CLASS", paramClassName(info->comParamClass));
    w.leaf("DATA_TYPE", paramTypeName(info->dataType));
    w.leaf("MIN", std::to_string(info->minimum));
    if (info->maximum != kNoLimit) w.leaf("MAX", std::to_string(info->maximum));
    w.close("COMPARAM");
  }
}

void writeProtocols(Writer& w) {
  for (const ProtocolEntry& e : protocolCatalogue()) {
    w.open("PROTOCOL");
    w.leaf("ID", std::to_string(e.protocolId));
    w.leaf("SHORT_NAME", e.name);
    if (e.largestPdu != 0) w.leaf("MAX_PDU_SIZE", std::to_string(e.largestPdu));
    const ComParamSets sets = makeComParamSets(e.protocolId, false);
    if (sets.application) w.leaf("APPLICATION_COMPARAM_SET", sets.application->className());
    if (sets.transport) w.leaf("TRANSPORT_COMPARAM_SET", sets.transport->className());
    if (sets.application) writeComParamRefs(w, *sets.application);
    if (sets.transport) writeComParamRefs(w, *sets.transport);
    w.close("PROTOCOL");
  }
}

struct ResourceLine {
  std::uint32_t id;
  std::string name;
  std::uint32_t controller;
  std::uint32_t maxLinks;
  std::uint32_t busType;
  std::uint32_t protocol;
  std::vector<VciPin> pins;
};

void writeResource(Writer& w, const ResourceLine& r) {
  w.open("RESOURCE");
  w.leaf("ID", hex32(r.id));
  w.leaf("SHORT_NAME", r.name);
  w.leaf("CONTROLLER", std::to_string(r.controller));
  w.leaf("MAX_LINKS", std::to_string(r.maxLinks));
  w.ref("BUSTYPE_REF", busTypeName(r.busType));
  w.ref("PROTOCOL_REF", protocolName(r.protocol));
  for (const VciPin& p : r.pins) {
    w.open("PIN");
    w.leaf("DLC_PIN_NUMBER", std::to_string(p.number));
    w.ref("PIN_TYPE_REF", pinTypeName(static_cast<std::uint32_t>(p.type)));
    w.close("PIN");
  }
  w.close("RESOURCE");
}

std::string cableName(std::int32_t cableId) { return "KR7D_OBD_CABLE_" + std::to_string(cableId); }

void writeModuleTypes(Writer& w) {
  for (const VciModuleKindInfo& k : vciModuleKindInfos()) {
    w.open("MODULE_TYPE");
    w.leaf("ID", std::to_string(k.moduleTypeId));
    w.leaf("SHORT_NAME", k.name);
    w.leaf("VENDOR_MODULE_NAME", k.vendorModuleName);
    if (k.fixedCableId >= 0) w.ref("CABLE_REF", cableName(k.fixedCableId));
    for (std::uint32_t id : k.ioCtls) w.ref("IO_CTRL_REF", ioCtlName(id));
    for (const VciResourceRow& r : vciResourceTable(k.kind)) {
      writeResource(w, ResourceLine{r.resourceId, r.name, r.controller, r.maxLinks, r.busType, r.protocol,
                                    std::vector<VciPin>(r.pins.begin(), r.pins.begin() + r.numPins)});
    }
    w.close("MODULE_TYPE");
  }
  for (int kind = CModule_DOIP::KIND_ENTITY; kind <= CModule_DOIP::KIND_COLLECTION; ++kind) {
    w.open("MODULE_TYPE");
    w.leaf("ID", std::to_string(MODULE_TYPE_DOIP_ENTITY + static_cast<std::uint32_t>(kind)));
    w.leaf("SHORT_NAME", CDoIPModuleBase::kindName(kind));
    for (std::uint32_t id : CModule_DOIP::supportedIoCtlIds()) w.ref("IO_CTRL_REF", ioCtlName(id));
    writeResource(w, ResourceLine{CModule_DOIP::kResourceId,
                                  CModule_DOIP::kResourceName,
                                  0,
                                  0,
                                  CModule_DOIP::kBusType,
                                  CModule_DOIP::kProtocolId,
                                  {}});
    w.close("MODULE_TYPE");
  }
}

std::string moduleDescription() {
  Writer w;
  w.line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  w.line("<!-- Generated at build time from the D-PDU API library's own tables. Do not edit. -->");
  w.open("MVCI_MODULE_DESCRIPTION", "FILE_FORMAT_VERSION=\"01.00.00\"");
  w.leaf("PDU_API_SOFTWARE_NAME", kLibraryName);
  w.leaf("PDU_API_SOFTWARE_VERSION", KR7_PACKAGE_VERSION);
  w.leaf("SUPPLIER_NAME", kSupplier);
  writeBusTypes(w);
  writePinTypes(w);
  writeIoCtls(w);
  writeComParams(w);
  writeProtocols(w);
  writeModuleTypes(w);
  w.close("MVCI_MODULE_DESCRIPTION");
  return w.out.str();
}

// One cable per fixed cable id: the DLC pins the resource tables of its module kinds use.
std::string cableDescription() {
  std::map<std::int32_t, std::vector<const VciModuleKindInfo*>> byCable;
  const std::vector<VciModuleKindInfo> kinds = vciModuleKindInfos();
  for (const VciModuleKindInfo& k : kinds) {
    if (k.fixedCableId >= 0) byCable[k.fixedCableId].push_back(&k);
  }
  Writer w;
  w.line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  w.line("<!-- Generated at build time from the D-PDU API library's own tables. Do not edit. -->");
  w.open("MVCI_CABLE_DESCRIPTION", "FILE_FORMAT_VERSION=\"01.00.00\"");
  w.leaf("PDU_API_SOFTWARE_NAME", kLibraryName);
  w.leaf("SUPPLIER_NAME", kSupplier);
  for (const auto& [cableId, users] : byCable) {
    w.open("CABLE");
    w.leaf("ID", std::to_string(cableId));
    w.leaf("SHORT_NAME", cableName(cableId));
    w.leaf("DLC_TYPE", "SAE_J1962");
    for (const VciModuleKindInfo* k : users) w.ref("MODULE_TYPE_REF", k->name);
    std::set<std::pair<std::uint32_t, std::uint32_t>> pins;
    for (const VciModuleKindInfo* k : users) {
      for (const VciResourceRow& r : vciResourceTable(k->kind)) {
        for (std::uint8_t i = 0; i < r.numPins; ++i)
          pins.insert({r.pins[i].number, static_cast<std::uint32_t>(r.pins[i].type)});
      }
    }
    for (const auto& [number, type] : pins) {
      w.open("DLC_PIN");
      w.leaf("DLC_PIN_NUMBER", std::to_string(number));
      w.ref("PIN_TYPE_REF", pinTypeName(type));
      w.close("DLC_PIN");
    }
    w.close("CABLE");
  }
  w.close("MVCI_CABLE_DESCRIPTION");
  return w.out.str();
}

bool writeFile(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "kr7dvci-mdfgen: cannot write %s\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kr7dvci-mdfgen MODULE_DESCRIPTION_FILE CABLE_DESCRIPTION_FILE\n");
    return 2;
  }
  try {
    return writeFile(argv[1], moduleDescription()) && writeFile(argv[2], cableDescription()) ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kr7dvci-mdfgen: %s\n", e.what());
    return 1;
  }
}
