#pragma once
// Debug lines ("KR7DVCIApp: ") and event-log entries of the discovery service.

#include <string>
#include <string_view>

#include "common/DebugWriter.h"
#include "platform/EventLog.h"

namespace kr7::discovery {

inline constexpr uint32_t kEventId = 1000;
inline constexpr char kServiceSource[] = "KR7DVCI";

// The service's debug writer (prefix "KR7DVCIApp: ", on while "DebugView" is non-zero).
DebugWriter& serviceDebug();

// An event-log entry of the given source, written also as a debug line.
void logEvent(const platform::EventLog& source, platform::EventType type, std::string_view text);
// The same for the source "KR7DVCI".
void serviceEvent(platform::EventType type, std::string_view text);

// "hh:mm:ss" of a wall-clock time in milliseconds since 1970 (local time).
std::string clockText(uint64_t wallMillis);
uint64_t wallMillis();

}  // namespace kr7::discovery
