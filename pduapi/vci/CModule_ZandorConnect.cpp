/*
 * Drives the OEM tester VCI on top of the KLUX module. When the target is empty or the local
 * address, open() first spawns the protocol-layer program from this library's directory, then
 * connects the inherited channel. close() and the destructor end that process again. The spawned
 * pid lives in m_pplPid, guarded by m_pplMutex, so startPpl and terminatePpl can hand it over
 * between threads. ioCtl handles two ids itself: the switch state goes to a local device driver
 * and the cable id is read from the VCI firmware; every other id goes to the base class.
 */
#include "pduapi/vci/CModule_ZandorConnect.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "pdu_api_ext.h"
#include "pduapi/core/CLog.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace kr7 {

CModule_ZandorConnect::CModule_ZandorConnect(const VciKindData& data) : CModule_KLUX(data) {}

CModule_ZandorConnect::~CModule_ZandorConnect() {
  KLOG_INFO("deleting zandor connect module ");
  terminatePpl();
}

// An empty target counts as local, as in open(), which uses kLocalHost in its place.
bool CModule_ZandorConnect::localMode() const {
  const std::string t = target();
  return t.empty() || t == kLocalHost;
}

bool CModule_ZandorConnect::startPpl() {
  // A copy left over from an earlier run goes first.
  for (pid_t pid : platform::findProcesses(kPplProgram)) {
    if (pid == ::getpid()) continue;
    if (platform::terminateProcess(pid, std::chrono::milliseconds(1000)))
      KLOG_DEBUG("process '%s' (PID: %u) terminated", kPplProgram, static_cast<unsigned>(pid));
    // Only the first listed copy other than this process gets a termination attempt; the loop
    // stops after it whatever the outcome.
    break;
  }
  // The program is looked for in the directory of the loaded module holding newUnum32Item, not in
  // the working directory.
  const auto dir = platform::moduleDirectoryOf(reinterpret_cast<const void*>(&newUnum32Item));
  platform::SpawnOptions options;
  options.workingDirectory = dir;
  options.nullStdio = true;
  pid_t pid = -1;
  const int rc = platform::spawnProcess(dir / kPplProgram, {}, pid, options);
  if (rc != 0) {
    KLOG_INFO("PPL start failed! Error:%d", rc);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(m_pplMutex);
    m_pplPid = pid;
  }
  // The process keeps running: the wait normally ends by its time limit.
  const auto ended = platform::waitProcess(pid, std::chrono::milliseconds(kPplStartWaitMs));
  KLOG_INFO("PPL started successful! State:%d", ended ? 0 : 258);
  // A program that exited within kPplStartWaitMs leaves nothing to terminate, so its pid is
  // dropped. startPpl still returns true, and connectChannel then decides.
  if (ended) {
    std::lock_guard<std::mutex> g(m_pplMutex);
    m_pplPid = -1;
  }
  return true;
}

void CModule_ZandorConnect::terminatePpl() {
  // The pid is taken and reset under the lock, so of two concurrent callers only one sees it.
  // Termination then runs outside the lock.
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> g(m_pplMutex);
    pid = m_pplPid;
    m_pplPid = -1;
  }
  if (pid > 0) (void)platform::terminateProcess(pid, std::chrono::milliseconds(1000));
}

T_PDU_ERROR CModule_ZandorConnect::open() {
  if (connectionLost()) return PDU_ERR_FCT_FAILED;
  const std::string host = target().empty() ? std::string(kLocalHost) : target();
  const bool local = host == kLocalHost;
  // A remote target skips startPpl. A failed start or connect ends any recorded process;
  // terminatePpl does nothing when none is recorded.
  if ((local && !startPpl()) || !connectChannel(host, kPplPort)) {
    terminatePpl();
    KLOG_DEBUG("connect failed!");
    return PDU_ERR_FCT_FAILED;
  }
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CModule_ZandorConnect::close() {
  const T_PDU_ERROR r = CModule_KLUX::close();
  // The base close runs first and its result is returned whatever termination does.
  if (localMode()) terminatePpl();
  return r;
}

T_PDU_ERROR CModule_ZandorConnect::ioCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  // Only these two ids, and only when isIoCtlSupported accepts them; all else is left to
  // CModule_KLUX.
  if ((id != PDU_IOCTL_SET_ETH_SWITCH_STATE && id != PDU_IOCTL_GET_CABLE_ID) || !isIoCtlSupported(id))
    return CModule_KLUX::ioCtl(hCll, id, in, out);
  if (status() != PDU_MODST_READY) {
    if (connectionLost() || status() == PDU_MODST_NOT_READY) return PDU_ERR_COMM_PC_TO_VCI_FAILED;
    return PDU_ERR_MODULE_NOT_CONNECTED;
  }
  // Both ids act on the whole module, so any handle other than PDU_HANDLE_UNDEF is refused.
  if (hCll != PDU_HANDLE_UNDEF) return PDU_ERR_INVALID_HANDLE;
  if (id == PDU_IOCTL_SET_ETH_SWITCH_STATE) return setEthSwitch(in);
  // The cable id is asked of the VCI each time.
  if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  std::uint32_t v1 = 0, v2 = 0;
  // v2 is unused; v1 becomes the UNUM32 item returned to the caller.
  const T_PDU_ERROR r = firmwareIoCtl(vci::kVciNoLink, PDU_IOCTL_GET_CABLE_ID, 0, 0, v1, v2);
  if (r != PDU_STATUS_NOERROR) return r;
  KLOG_TRACE("IoCtl PDU_IOCTL_GET_CABLE_ID OutputData=0x%02X, CableId=%d", v1, static_cast<int>(v1));
  *out = newUnum32Item(v1);
  return *out != nullptr ? PDU_STATUS_NOERROR : PDU_ERR_FCT_FAILED;
}

T_PDU_ERROR CModule_ZandorConnect::setEthSwitch(const PDU_DATA_ITEM* in) {
  const platform::UniqueFd device(::open(kPartvDevice, O_RDWR | O_CLOEXEC));
  const int fd = device.get();
  if (fd < 0) {
    KLOG_DEBUG("Could not initiate part-v driver");
    return PDU_ERR_FCT_FAILED;
  }
  T_PDU_ERROR r = PDU_STATUS_NOERROR;
  // Only a UNUM32 item with data is accepted. An item of another type returns PDU_ERR_FCT_FAILED,
  // and the device is opened and closed without any ioctl.
  if (in != nullptr && in->ItemType == PDU_IT_IO_UNUM32 && in->pData != nullptr) {
    UNUM32 state = *static_cast<const UNUM32*>(in->pData);
    // The driver's answer does not matter to the caller.
    (void)::ioctl(fd, kPartvSetSwitch, &state);
  } else {
    KLOG_DEBUG("Invalid input type");
    r = PDU_ERR_FCT_FAILED;
  }
  return r;
}

}  // namespace kr7
