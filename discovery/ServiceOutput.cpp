/*
 * Provides one shared debug writer, event-log helpers that also write a debug line, and wall-clock
 * formatting.
 */
#include "discovery/ServiceOutput.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kr7::discovery {

DebugWriter& serviceDebug() {
  // Created on first use and shared by every thread after that.
  static DebugWriter writer("KR7DVCIApp: ", false);
  return writer;
}

void logEvent(const platform::EventLog& source, platform::EventType type, std::string_view text) {
  source.report(type, 0, kEventId, text);
  serviceDebug().write(text);
}

void serviceEvent(platform::EventType type, std::string_view text) {
  platform::EventLog source;
  // Registers a new source on each call.
  source.registerSource(kServiceSource);
  logEvent(source, type, text);
}

uint64_t wallMillis() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string clockText(uint64_t millis) {
  // Fractions of a second are dropped; the hours come from the local time zone.
  const time_t t = static_cast<time_t>(millis / 1000);
  struct tm local {};
  localtime_r(&t, &local);
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned(local.tm_hour), unsigned(local.tm_min),
                unsigned(local.tm_sec));
  return text;
}

}  // namespace kr7::discovery
