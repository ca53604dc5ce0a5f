// Which D-PDU API library pductl loads: the one given on the command line,
// else the first MVCI_PDU_API entry of the ISO 22900-2 root description file
// ($KR7DVCI_ROOT/etc/pdu_api_root.xml), else the one installed beside the
// program (the build tree and the installed layout).
#pragma once

#include <string>
#include <vector>

namespace kr7::pductl {

inline constexpr const char* kLibraryFileName = "PDUAPI_NORDA_K+LU_QR.so";

// The library path of the first MVCI_PDU_API entry of a root description
// text (LIBRARY_FILE's URI attribute or its text; "file://" removed), or "".
std::string libraryFromRootDescription(const std::string& xml);

// The root description file's path below the machine root.
std::string rootDescriptionPath();

// Where the library may sit beside the program at programDir.
std::vector<std::string> librariesBesideProgram(const std::string& programDir);

// The library to load when none is given; "" when none is found.
std::string defaultLibrary();

}  // namespace kr7::pductl
