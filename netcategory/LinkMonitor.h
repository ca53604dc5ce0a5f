#pragma once
// LinkMonitor: the network links of this namespace from rtnetlink. start()
// subscribes to link events and asks for a dump of every link, so the first
// reads report what exists already and later reads report changes. One
// thread reads; the object is not shared.

#include <functional>
#include <string>

#include "platform/UniqueFd.h"

namespace kr7::netcategory {

struct LinkEvent {
  bool dumpDone = false;  // the dump of every link has been reported; no link
  bool removed = false;   // RTM_DELLINK
  int index = 0;
  std::string name;
  std::string alias;
};

class LinkMonitor {
 public:
  // Opens the socket, joins the link group and requests the dump. False when
  // any step fails (errno kept).
  bool start();

  // Waits up to timeoutMs for messages and hands every link event to
  // onEvent. Returns false on a socket error; a lost-message overrun (ENOBUFS)
  // asks for a new dump and returns true.
  bool poll(int timeoutMs, const std::function<void(const LinkEvent&)>& onEvent);

  // The descriptor, for waking a poll from outside.
  int fd() const { return m_socket.get(); }

 private:
  bool requestDump();
  void parse(const char* data, size_t size, const std::function<void(const LinkEvent&)>& onEvent);

  platform::UniqueFd m_socket;
  unsigned m_sequence = 0;
};

}  // namespace kr7::netcategory
