/*
 * Reads link changes from a non-blocking rtnetlink socket. start() opens it, joins the link group
 * and sends a dump request numbered by m_sequence. poll waits once, then reads until the socket
 * would block. parse turns each RTM_NEWLINK or RTM_DELLINK message into a LinkEvent and reports
 * the end of the dump only for the latest request.
 */
#include "netcategory/LinkMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kr7::netcategory {

namespace {

// Room for a full dump message batch.
constexpr size_t kReceiveBuffer = 32768;

std::string attributeText(const rtattr* attr) {
  const auto* data = static_cast<const char*>(RTA_DATA(attr));
  const size_t size = RTA_PAYLOAD(attr);
  // The text is cut at the first NUL or at the payload length, whichever comes first.
  return std::string(data, strnlen(data, size));
}

}  // namespace

bool LinkMonitor::start() {
  m_socket.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!m_socket) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Joining the group before the dump is sent keeps changes made during the dump from slipping
  // between the two.
  local.nl_groups = RTMGRP_LINK;
  if (::bind(m_socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
  return requestDump();
}

bool LinkMonitor::requestDump() {
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // Each request gets a new number, so a DONE left over from an earlier dump does not match.
  request.header.nlmsg_seq = ++m_sequence;
  request.info.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(m_socket.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel) >= 0;
}

bool LinkMonitor::poll(int timeoutMs, const std::function<void(const LinkEvent&)>& onEvent) {
  pollfd pfd{m_socket.get(), POLLIN, 0};
  const int ready = ::poll(&pfd, 1, timeoutMs);
  // EINTR counts as an empty wait; any other poll error fails with errno set.
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  // The messages are read in place as nlmsghdr and ifinfomsg: aligned like them.
  alignas(nlmsghdr) std::array<char, kReceiveBuffer> buffer;
  for (;;) {
    const ssize_t n = ::recv(m_socket.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      // EAGAIN ends the drain, since nothing more is queued.
      if (errno == EAGAIN || errno == EINTR) return true;
      // Events were lost: read the whole table again.
      if (errno == ENOBUFS) return requestDump();
      return false;
    }
    if (n == 0) return true;
    parse(buffer.data(), static_cast<size_t>(n), onEvent);
  }
}

void LinkMonitor::parse(const char* data, size_t size, const std::function<void(const LinkEvent&)>& onEvent) {
  size_t left = size;  // unsigned like the header's length, which NLMSG_OK compares it with
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    // m_sequence is at least 1 after start, so a DONE with sequence 0 never counts.
    if (header->nlmsg_type == NLMSG_DONE && header->nlmsg_seq == m_sequence) {
      LinkEvent done;
      done.dumpDone = true;
      onEvent(done);
      continue;
    }
    if (header->nlmsg_type != RTM_NEWLINK && header->nlmsg_type != RTM_DELLINK) continue;
    // A message too short to hold an ifinfomsg is skipped before its fields are read.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    LinkEvent event;
    event.removed = header->nlmsg_type == RTM_DELLINK;
    event.index = info->ifi_index;
    int attrLeft = static_cast<int>(IFLA_PAYLOAD(header));
    for (auto* attr = IFLA_RTA(info); RTA_OK(attr, attrLeft); attr = RTA_NEXT(attr, attrLeft)) {
      if (attr->rta_type == IFLA_IFNAME) event.name = attributeText(attr);
      if (attr->rta_type == IFLA_IFALIAS) event.alias = attributeText(attr);
    }
    // Links without a name are not reported.
    if (!event.name.empty()) onEvent(event);
  }
}

}  // namespace kr7::netcategory
