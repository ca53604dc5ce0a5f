/*
 * Serves the service mailslot. start() reads the log path, creates the mailslot and opens or
 * creates the log-mode event; run() then reads one message at a time with a 10 ms timeout until
 * stop() clears m_run. handle() parses a message, chooses and checks the reply slot and passes the
 * command text to command(). command() builds a reply from the response-list or item-list
 * snapshot, or changes the log path or log mode. run() sends any non-empty reply to the chosen
 * slot. m_lastReplySlot keeps the last accepted slot so that a message too short to parse can
 * still be answered.
 */
#include "discovery/CExchange.h"

#include <unistd.h>

#include <cctype>
#include <cstring>

#include "common/ExchangeMessage.h"
#include "common/MailslotExchange.h"
#include "discovery/DiscoverySettings.h"
#include "discovery/ServiceOutput.h"
#include "platform/Paths.h"

namespace kr7::discovery {
namespace {

constexpr char kAppl[] = "KR7DVCI_APPL";

// Compares the first count characters case-insensitively and is false when either string is
// shorter than count. For example "setlogpath;/tmp" matches "SETLOGPATH" with count 10.
bool startsWithNoCase(std::string_view text, std::string_view head, size_t count) {
  if (text.size() < count || head.size() < count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(head[i]))) {
      return false;
    }
  }
  return true;
}

// Whole-text match: "getinfo" equals GETINFO but "GETINFOX" does not. Commands that carry
// arguments use the prefix test instead.
bool equalsNoCase(std::string_view text, std::string_view word) {
  return text.size() == word.size() && startsWithNoCase(text, word, word.size());
}

// An empty path becomes "/".
std::string withSeparator(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

}  // namespace

// Failing to create the mailslot is fatal. Failing to open or create the log-mode event is only
// logged. If the thread cannot be started, the mailslot is closed again.
bool CExchange::start() {
  if (m_thread.joinable()) return true;
  m_logPath = readLogPath();
  if (const int rc = m_slot.create(kServiceMailslot, 0, true); rc != 0) {
    serviceDebug().writef("ThreadExchange() mailslot %s could not be created: %d (%s)", kServiceMailslot, rc,
                          std::strerror(rc));
    return false;
  }
  if (m_logMode.open(kLogModeEvent) != 0) {
    DebugWriter::writeRawf("%s ThreadExchange() OpenEvent() failed try CreateEvent() - \"%s\"\n", kAppl, kLogModeEvent);
    if (m_logMode.create(kLogModeEvent, true, false) == 0) {
      DebugWriter::writeRawf("%s ThreadExchange() CreateEvent() success - \"%s\"\n", kAppl, kLogModeEvent);
    } else {
      DebugWriter::writeRawf("%s ThreadExchange() CreateEvent() failed - \"%s\"\n", kAppl, kLogModeEvent);
    }
  } else {
    DebugWriter::writeRawf("%s ThreadExchange() OpenEvent() success - \"%s\"\n", kAppl, kLogModeEvent);
  }
  try {
    m_run = true;
    m_thread = std::thread(&CExchange::run, this);
    return true;
  } catch (...) {
    m_run = false;
    m_slot.close();
    return false;
  }
}

// The thread sees the cleared flag after its current read, which times out after 10 ms.
void CExchange::stop() {
  m_run = false;
  if (m_thread.joinable()) m_thread.join();
  m_slot.close();
  m_logModeMutex.close();
}

void CExchange::run() {
  while (m_run.load()) {
    std::vector<uint8_t> message;
    uid_t sender = static_cast<uid_t>(-1);
    const int rc = m_slot.read(message, 10, &sender);
    // A timeout is the normal idle case; looping rechecks m_run.
    if (rc == ETIMEDOUT) continue;
    if (rc != 0) {
      serviceDebug().writef("ThreadExchange() message dropped: %d (%s)", rc, std::strerror(rc));
      continue;
    }
    Outcome outcome = handle(message.data(), message.size(), sender);
    // Commands such as SETLOGPATH, STARTLOG and STOPLOG build no reply, and dropped messages
    // return an empty Outcome, so nothing is sent for them.
    if (outcome.replySlot.empty() || outcome.reply.empty()) continue;
    if (const int sent = sendMailslotMessage(outcome.replySlot, outcome.reply); sent != 0) {
      serviceDebug().writef("ThreadExchange() reply to %s lost: %d (%s)", outcome.replySlot.c_str(), sent,
                            std::strerror(sent));
    }
  }
}

CExchange::Outcome CExchange::handle(const uint8_t* data, size_t size, uid_t sender) {
  ExchangeRequest request;
  std::string why;
  switch (parseExchangeRequest(data, size, request, &why)) {
    case RequestParse::TooShort:
      // Answered on the last accepted reply slot. Before any message has been accepted that slot
      // is empty and run() sends nothing.
      return command("INVALID COMMAND", m_lastReplySlot, sender);
    case RequestParse::WrongKind:
    case RequestParse::Malformed:
      serviceDebug().writef("ThreadExchange() message of %zu bytes dropped: %s", size, why.c_str());
      return {};
    case RequestParse::Ok:
      break;
  }
  std::string slot = request.replySlot.empty() ? std::string(kDefaultReplyMailslot) : request.replySlot;
  const auto path = platform::mailslotPath(slot);
  // A slot that maps to no path, or to the service's own mailslot, is refused; replying to itself
  // would make the service read its own reply as a request.
  if (path.empty() || path == platform::mailslotPath(kServiceMailslot)) {
    serviceDebug().writef("ThreadExchange() message dropped: reply slot \"%s\" is not a local mailslot", slot.c_str());
    return {};
  }
  // Remembered only after the slot has passed the check above.
  m_lastReplySlot = slot;
  return command(request.command, slot, sender);
}

namespace {

// Log path and log mode change what the service writes where: only root and the service's own user.
bool mayChangeLogging(uid_t sender) { return sender == 0 || sender == ::geteuid(); }

// Uses the same prefixes as command(), so the permission check covers exactly the branches that
// change logging.
bool isLoggingCommand(const std::string& text) {
  return startsWithNoCase(text, "SETLOGPATH", 10) || startsWithNoCase(text, "STARTLOG", 8) ||
         startsWithNoCase(text, "STOPLOG", 7);
}

}  // namespace

CExchange::Outcome CExchange::command(const std::string& text, const std::string& replySlot, uid_t sender) {
  Outcome out;
  out.replySlot = replySlot;
  // A refused logging command gets the same reply as an unknown command.
  if (isLoggingCommand(text) && !mayChangeLogging(sender)) {
    serviceDebug().writef("ThreadExchange() %.10s refused for user %u", text.c_str(), static_cast<unsigned>(sender));
    out.reply = buildTextReply(ReplyType::Unknown, "UNKNOWN COMMAND: " + text);
  } else if (equalsNoCase(text, "GETVERSION")) {
    out.reply = buildTextReply(ReplyType::Version, kVersionText);
  } else if (equalsNoCase(text, "GETINFO")) {
    std::vector<DeviceRecord> records = mergeDeviceList(m_responses.snapshot(), readPreferedIpVersion());
    if (records.size() > kMaxReplyRecords) {
      serviceDebug().writef("ThreadExchange() GETINFO: %zu records, %zu sent", records.size(), kMaxReplyRecords);
      records.resize(kMaxReplyRecords);
    }
    out.reply = buildDeviceListReply(records);
  } else if (equalsNoCase(text, "GETITEMS")) {
    std::vector<uint8_t> data = m_items.snapshot();
    // Cut at an entry boundary so that the reply fits one message.
    const size_t limit = platform::kMailslotHardMax - 16;
    // The snapshot is a run of 4-byte serials each followed by its item. Whole entries are kept
    // until the next would pass the limit; with a limit of 700, three 304-byte entries keep two
    // (608 bytes).
    if (data.size() > limit) {
      std::vector<SerialItem> items;
      splitItemData(data, items);
      std::vector<uint8_t> cut;
      for (const auto& item : items) {
        if (cut.size() + 4 + item.item.size() > limit) break;
        // The serial is copied in host byte order, the same layout CItemList::snapshot() produces.
        cut.insert(cut.end(), reinterpret_cast<const uint8_t*>(&item.serial),
                   reinterpret_cast<const uint8_t*>(&item.serial) + 4);
        cut.insert(cut.end(), item.item.begin(), item.item.end());
      }
      data.swap(cut);
    }
    out.reply = buildItemsReply(data);
  } else if (startsWithNoCase(text, "SETLOGPATH", 10)) {
    DebugWriter::writeRawf("%s ----------------------------------------\n", kAppl);
    DebugWriter::writeRawf("%s CMD_SETLOGPATH\n", kAppl);
    const size_t semi = text.find(';');
    // Text after the first ';' becomes the path; without ';' the temp directory is used. A
    // separator is added, so "SETLOGPATH;/var/log" gives "/var/log/".
    m_logPath = withSeparator(semi == std::string::npos ? platform::tempDir().string() : text.substr(semi + 1));
    DebugWriter::writeRawf("%s CMD_SETLOGPATH LogPath: %s\n", kAppl, m_logPath.c_str());
  } else if (startsWithNoCase(text, "GETLOGPATH", 10)) {
    DebugWriter::writeRawf("%s ----------------------------------------\n", kAppl);
    DebugWriter::writeRawf("%s CMD_GETLOGPATH\n", kAppl);
    DebugWriter::writeRawf("%s CMD_GETLOGPATH LogPath: %s\n", kAppl, m_logPath.c_str());
    out.reply = buildTextReply(ReplyType::LogPath, m_logPath);
  } else if (startsWithNoCase(text, "STARTLOG", 8)) {
    // STARTLOG sets the event and creates the named mutex if it is not open; STOPLOG resets the
    // event and closes the mutex.
    m_logMode.set();
    if (!m_logModeMutex.isOpen()) m_logModeMutex.create(kLogModeMutex);
  } else if (startsWithNoCase(text, "STOPLOG", 7)) {
    m_logMode.reset();
    m_logModeMutex.close();
  } else {
    out.reply = buildTextReply(ReplyType::Unknown, "UNKNOWN COMMAND: " + text);
  }
  return out;
}

}  // namespace kr7::discovery
