/*
 * Runs the daemon loop: run() starts the link monitor, makes sure the nftables set exists and
 * polls in kPollMs slices until the stop flag is set, handing each link event to onLink. m_placed
 * records which index this object put into the set under which name, and onLink, release and
 * pruneStale keep it and the set in step.
 */
#include "netcategory/CNetCategoryService.h"

#include <cerrno>

#include "netcategory/VciInterface.h"
#include "platform/EventLog.h"

namespace kr7::netcategory {

namespace {

constexpr const char* kSource = "KR7DVCI";
constexpr const char* kServiceName = "KR7DVCINetUpdSvc";
constexpr uint32_t kEventId = 1000;
// How often the stop request is looked at while no link changes.
constexpr int kPollMs = 250;

void report(platform::EventType type, const std::string& text) {
  platform::reportEvent(kSource, type, kEventId, std::string(kServiceName) + ": " + text);
}

}  // namespace

void reportFailure(const std::string& step, int code) {
  report(platform::EventType::Error, step + " failed with " + std::to_string(code));
}

int CNetCategoryService::run(const std::atomic<bool>& stopRequested) {
  if (!m_monitor.start()) {
    reportFailure("LinkMonitor.Init", errno);
    return 1;
  }
  // Only a warning, because add() sends the set-creating commands again with each element.
  if (!m_set.ensure()) report(platform::EventType::Warning, m_set.lastError());
  while (!stopRequested.load()) {
    // The stop flag is read only between polls, so stopping can take up to kPollMs after the last
    // event.
    if (!m_monitor.poll(kPollMs, [this](const LinkEvent& event) { onLink(event); })) {
      reportFailure("LinkMonitor.Read", errno);
      return 1;
    }
  }
  return 0;
}

void CNetCategoryService::onLink(const LinkEvent& event) {
  if (event.dumpDone) {
    pruneStale();
    return;
  }
  if (event.removed) {
    release(event.index);
    return;
  }
  const InterfaceFacts facts{event.name, event.alias, readUsbProduct(event.name)};
  const auto known = m_placed.find(event.index);
  const bool vci = isVciInterface(facts);
  // A known index whose link is no longer a VCI, or was renamed, is released first. For example,
  // index 5 placed as "usb0" and now named "kr7dvci0" loses "usb0" and then gets "kr7dvci0".
  if (known != m_placed.end() && (!vci || known->second != event.name)) release(event.index);
  if (vci && m_placed.count(event.index) == 0) place(event.index, event.name);
}

void CNetCategoryService::place(int index, const std::string& name) {
  // m_placed is updated only after nft accepted the name, so a failed add is tried again on the
  // next event for that link.
  if (!m_set.add(name)) {
    report(platform::EventType::Error, m_set.lastError());
    return;
  }
  m_placed[index] = name;
  report(platform::EventType::Information, "VCI interface " + name + " added to the VCI set");
  if (!FirewalldZone::running()) return;
  bool moved = false;
  std::string error;
  if (!FirewalldZone::place(name, moved, error)) {
    report(platform::EventType::Error, error);
  } else if (moved) {
    report(platform::EventType::Information, "VCI interface " + name + " put into the zone " + kFirewalldZone);
  }
}

void CNetCategoryService::pruneStale() {
  for (const auto& name : m_set.elements()) {
    bool placed = false;
    for (const auto& entry : m_placed) placed = placed || entry.second == name;
    if (!placed && !m_set.remove(name)) report(platform::EventType::Warning, m_set.lastError());
  }
}

void CNetCategoryService::release(int index) {
  const auto known = m_placed.find(index);
  if (known == m_placed.end()) return;
  // The entry is dropped even when the nft removal failed.
  if (!m_set.remove(known->second)) report(platform::EventType::Warning, m_set.lastError());
  m_placed.erase(known);
}

}  // namespace kr7::netcategory
