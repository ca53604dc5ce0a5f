/*
 * Builds a fixed description of each VCI module kind and registers a factory for each kind with a
 * CModuleKindRegistry. Each *Data function returns a fresh VciKindData by value, and kNamedKinds
 * pairs a registry name with one of these functions and a fixed cable id. vciModuleKindInfos walks
 * kNamedKinds to list what each kind fixes. registerVciModuleKinds passes "KLUX" and then every
 * row to add, so kluxData ends up under two names. Each registered create callback calls its data
 * function again and lets makeModule pick the concrete module class from the kind.
 */
#include "pduapi/vci/VciModuleKinds.h"

#include <string>
#include <vector>

#include "pduapi/core/CModuleKindRegistry.h"
#include "pduapi/vci/CModule_KDT7302.h"
#include "pduapi/vci/CModule_KLUX.h"
#include "pduapi/vci/CModule_ZandorConnect.h"

namespace kr7 {

namespace {

constexpr const char* kIsoSwName = "ISO22900-2 MVCI D-PDU-API";

// These IO control lists keep their element order, because vciModuleKindInfos hands them on
// unchanged; kKdtIoCtls is shared by four kinds.
const std::vector<UNUM32> kKluxIoCtls = {0, 1, 2, 3, 4, 5, 7, 6, 8, 10, 11, 12, 13, 14, 15, 16, 130, 25};
const std::vector<UNUM32> kIqarIoCtls = {0, 1, 2, 3, 4, 5, 8, 10, 11, 12, 13, 14, 16, 130};
const std::vector<UNUM32> kKdtIoCtls = {0, 1, 2, 3, 4, 5, 7, 6, 16, 8, 10, 11, 12, 13, 14, 130, 19, 18, 134, 25};
const std::vector<UNUM32> kZandorIoCtls = {1, 2, 3, 4, 5, 8, 10, 11, 12, 13, 14, 16, 130};

VciKindData kluxData() {
  return {VciModuleKind::KLUX,
          MODULE_TYPE_LXCONNECT,
          "CModule_KLUX",
          "VendorName='NORDA K+LU GmbH' MVCIFriendlyName='LXconnect'",
          "NORDA K+LU GmbH LXconnect",
          "LXconnect PFW",
          0x27041800,
          kIsoSwName,
          kKluxIoCtls};
}
VciKindData iqarData() {
  return {VciModuleKind::IQAR,
          MODULE_TYPE_IQAR,
          "CModule_IQAR",
          "VendorName='NORDA K+LU GmbH' MVCIFriendlyName='iQAR'",
          "NORDA K+LU GmbH iQAR",
          "iQAR PFW",
          0x26010100,
          kIsoSwName,
          kIqarIoCtls};
}
VciKindData kdtData() {
  return {VciModuleKind::KDT7302,
          MODULE_TYPE_KDT7302,
          "CModule_KDT7302",
          "VendorName='NORDA K+LU GmbH' ModuleName='KDT7302'",
          "KDT7302",
          "KDT7302 PFW",
          0x26010100,
          "KELVANTRA D-PDU-API",
          kKdtIoCtls};
}
// This kind differs from kdtData only in its strings and software name; it keeps the same module
// type id and class name.
VciKindData kr7dData() {
  return {VciModuleKind::KR7D_VCI,
          MODULE_TYPE_KDT7302,
          "CModule_KDT7302",
          "VendorName='NORDA K+LU GmbH' ModuleName='KR7D-VCI'",
          "KR7D-VCI",
          "KR7D-VCI PFW",
          0x26010100,
          kIsoSwName,
          kKdtIoCtls};
}
// This kind has its own module type id but still names the CModule_KDT7302 class, which matches
// what makeModule builds for it.
VciKindData lmqrData() {
  return {VciModuleKind::LM_QR,
          MODULE_TYPE_LMQR,
          "CModule_KDT7302",
          "VendorName='NORDA K+LU GmbH' ModuleName='LM QR'",
          "LM QR",
          "LM QR PFW",
          0x26010100,
          kIsoSwName,
          kKdtIoCtls};
}
VciKindData lmqr24Data() {
  return {VciModuleKind::LM_QR_24,
          MODULE_TYPE_LMQR24,
          "CModule_KDT7302",
          "VendorName='NORDA K+LU GmbH' ModuleName='LM QR 24'",
          "LM QR 24",
          "LM QR 24 PFW",
          0x26010100,
          kIsoSwName,
          kKdtIoCtls};
}
VciKindData zandorData() {
  return {VciModuleKind::ZandorConnect,
          MODULE_TYPE_ZANDOR_CONNECT,
          "CModule_ZandorConnect",
          "VendorName='NORDA K+LU GmbH' MVCIFriendlyName='Zandor Connect'",
          "NORDA K+LU GmbH ZANDOR CONNECT",
          "ZANDORCONNECT PPL",
          0x290A0100,
          kIsoSwName,
          kZandorIoCtls};
}

// One registry name tied to the function that builds its data; cableId goes into
// VciModuleKindInfo::fixedCableId.
struct NamedKind {
  const char* name;
  VciKindData (*data)();
  std::int32_t cableId;  // -1: the VCI reports it
};
// One row per module kind; "KLUX" is registered besides as a second name of
// LXconnect and listed no further.
constexpr NamedKind kNamedKinds[] = {{"LXconnect", kluxData, -1},           {"iQAR", iqarData, kIqarCableId},
                                     {"KDT7302", kdtData, kKdt7302CableId}, {"KR7D-VCI", kr7dData, kKdt7302CableId},
                                     {"LM_QR", lmqrData, kKdt7302CableId},  {"LM_QR_24", lmqr24Data, kKdt7302CableId},
                                     {"ZandorConnect", zandorData, -1}};

// Every result is held as CModule_KLUX, the common base. Only the four KDT-family cases receive
// relayHooks. Any kind not listed, such as KLUX or IQAR, is built as a plain CModule_KLUX.
std::shared_ptr<CModule_KLUX> makeModule(const VciKindData& d, const VehicleIdRelayHooks& relayHooks) {
  switch (d.kind) {
    case VciModuleKind::KDT7302:
    case VciModuleKind::KR7D_VCI:
    case VciModuleKind::LM_QR:
    case VciModuleKind::LM_QR_24:
      return std::make_shared<CModule_KDT7302>(d, relayHooks);
    case VciModuleKind::ZandorConnect:
      return std::make_shared<CModule_ZandorConnect>(d);
    default:
      return std::make_shared<CModule_KLUX>(d);
  }
}

void add(CModuleKindRegistry& kinds, const VehicleIdRelayHooks& relayHooks,
         const std::shared_ptr<CPowerQrToolkit>& powerQr, const std::string& name, VciKindData (*data)()) {
  ModuleKind k;
  k.name = name;
  // The lambda captures relayHooks and powerQr by value, so it stays usable after add returns. A
  // std::exception thrown while building the module or setting the toolkit turns into a null
  // module instead of escaping.
  k.create = [data, relayHooks, powerQr]() -> std::shared_ptr<AModule> {
    try {
      std::shared_ptr<CModule_KLUX> m = makeModule(data(), relayHooks);
      m->setPowerQrToolkit(powerQr);
      return m;
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  // Appends to out without clearing it, one entry per row of the kind's resource table and in
  // table order.
  k.resourceNames = [data](std::vector<ResourceName>& out) {
    for (const VciResourceRow& r : vciResourceTable(data().kind)) out.push_back(ResourceName{r.resourceId, r.name});
  };
  kinds.registerKind(std::move(k));
}

}  // namespace

std::vector<VciModuleKindInfo> vciModuleKindInfos() {
  std::vector<VciModuleKindInfo> out;
  for (const NamedKind& n : kNamedKinds) {
    // d is a local copy, so its ioCtls can be moved into the result.
    VciKindData d = n.data();
    out.push_back(
        VciModuleKindInfo{n.name, d.moduleTypeId, d.kind, d.vendorModuleName, std::move(d.ioCtls), n.cableId});
  }
  return out;
}

void registerVciModuleKinds(CModuleKindRegistry& kinds, const VehicleIdRelayHooks& relayHooks,
                            std::shared_ptr<CPowerQrToolkit> powerQr) {
  // Registered before the loop, this gives the first row's data a second name; the registry then
  // holds one more entry than kNamedKinds has rows.
  add(kinds, relayHooks, powerQr, "KLUX", kluxData);
  for (const NamedKind& n : kNamedKinds) add(kinds, relayHooks, powerQr, n.name, n.data);
}

}  // namespace kr7
