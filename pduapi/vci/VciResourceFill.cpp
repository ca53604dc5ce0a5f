// The VCI rows into the core's resource table (kept apart from the constant
// rows, so that users of the rows alone do not link the table class).
#include "pduapi/core/CResourceTable.h"
#include "pduapi/vci/VciResourceTables.h"

namespace kr7 {

void fillVciResourceTable(VciModuleKind kind, CResourceTable& table) {
  for (const VciResourceRow& r : vciResourceTable(kind)) {
    ResourceRow row;
    row.resourceId = r.resourceId;
    row.name = r.name;
    row.controller = r.controller;
    row.group = r.group;
    row.maxLinks = r.maxLinks;
    row.busTypeId = r.busType;
    row.protocolId = r.protocol;
    for (std::size_t i = 0; i < r.numPins && i < r.pins.size(); ++i)
      row.pins.push_back(PDU_PIN_DATA{r.pins[i].number, static_cast<UNUM32>(r.pins[i].type)});
    table.addResource(row);
  }
}

}  // namespace kr7
