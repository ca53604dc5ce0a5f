# Prints what the D-PDU API's description files hold, one record a line, for
# the description files test: "KIND ID NAME" and "REF OWNER NAME DEFAULT".
import sys
import xml.etree.ElementTree as ET

mdf = ET.parse(sys.argv[1]).getroot()
for kind in ("BUSTYPE", "PIN_TYPE", "IO_CTRL", "COMPARAM", "PROTOCOL", "MODULE_TYPE"):
    for e in mdf.findall(kind):
        print(kind, e.findtext("ID"), e.findtext("SHORT_NAME"))
for owner in mdf.findall("PROTOCOL") + mdf.findall("BUSTYPE"):
    for ref in owner.findall("COMPARAM_REF"):
        print("REF", owner.findtext("SHORT_NAME"), ref.get("SHORT_NAME"), ref.findtext("DEFAULT_VALUE") or "")
for module in mdf.findall("MODULE_TYPE"):
    for r in module.findall("RESOURCE"):
        print("RESOURCE", r.findtext("ID"), r.findtext("SHORT_NAME"), module.findtext("SHORT_NAME"),
              r.find("PROTOCOL_REF").get("SHORT_NAME"))
cdf = ET.parse(sys.argv[2]).getroot()
for c in cdf.findall("CABLE"):
    print("CABLE", c.findtext("ID"), c.findtext("SHORT_NAME"))
root = ET.parse(sys.argv[3]).getroot()
for api in root.findall("MVCI_PDU_API"):
    for tag in ("LIBRARY_FILE", "MODULE_DESCRIPTION", "CABLE_DESCRIPTION"):
        print("ROOT", tag, api.find(tag).get("URI"))
