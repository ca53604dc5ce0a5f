// The ComParam side of a link: working and active buffers, get and set,
// URID tables, activation, the checks of a starting primitive and the
// protocol corrections at connect.
#include "pduapi/core/AModule.h"
#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CComParams.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"

namespace kr7 {

namespace {

// Largest PDU of STARTCOMM, STOPCOMM and SENDRECV by protocol; 0: unlimited.
UNUM32 maxDataLength(UNUM32 protocolId, bool rawMode) noexcept {
  // A return of 0 means no check: checkStart skips the length test. For example, protocol 17
  // allows 68 bytes in raw mode and 64 otherwise, so a 65-byte SENDRECV fails only on a non-raw
  // link.
  switch (protocolId) {
    case 0:
    case 102:
    case 103:
    case 105:
    case 106:
    case 107:
    case 108:
      return 255;
    case 1:
    case 2:
    case 10:
      return 66000;
    case 17:
      return rawMode ? 68 : 64;
    default:
      return 0;
  }
}

}  // namespace

// The copy is made before the params mutex is taken. If it fails, neither buffer is replaced. Both
// pointers then change under one lock, so readers always see a matching active and working pair.
T_PDU_ERROR CComLogicalLink::setComParams(std::shared_ptr<CComParams> store) {
  if (!store) return PDU_ERR_FCT_FAILED;
  std::shared_ptr<CComParams> working = store->copy();
  if (!working) {
    KLOG_FATAL("out of memory");
    return PDU_ERR_FCT_FAILED;
  }
  std::lock_guard<std::mutex> g(m_paramsMutex);
  m_pActive = std::move(store);
  m_pWorking = std::move(working);
  return PDU_STATUS_NOERROR;
}

std::shared_ptr<CComParams> CComLogicalLink::workingBuffer() const {
  std::lock_guard<std::mutex> g(m_paramsMutex);
  return m_pWorking;
}

std::shared_ptr<CComParams> CComLogicalLink::activeBuffer() const {
  std::lock_guard<std::mutex> g(m_paramsMutex);
  return m_pActive;
}

T_PDU_ERROR CComLogicalLink::getComParam(UNUM32 id, PDU_PARAM_ITEM** out) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  // The shared_ptr snapshot keeps this working buffer alive even if setComParams swaps the
  // pointers while the call runs.
  const std::shared_ptr<CComParams> w = workingBuffer();
  if (!w) return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  return w->getComParam(id, out);
}

T_PDU_ERROR CComLogicalLink::setComParam(const PDU_PARAM_ITEM* item) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  const std::shared_ptr<CComParams> w = workingBuffer();
  if (!w) return PDU_ERR_COMPARAM_NOT_SUPPORTED;
  bool changed = false;
  // changed only feeds the log line below; the change flags themselves stay in the store until
  // activation clears them.
  const T_PDU_ERROR r = w->setComParam(item, &changed);
  if (r == PDU_STATUS_NOERROR)
    KLOG_LINK(LogLevel::Debug, hCll(), changed ? "ComParam value has changed" : "ComParam value has NOT changed");
  return r;
}

T_PDU_ERROR CComLogicalLink::getUniqueRespIdTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  const std::shared_ptr<CComParams> w = workingBuffer();
  if (!w) return PDU_ERR_FCT_FAILED;
  return w->getUniqueRespIdTable(out);
}

T_PDU_ERROR CComLogicalLink::setUniqueRespIdTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  const std::shared_ptr<CComParams> w = workingBuffer();
  if (!w) return PDU_ERR_FCT_FAILED;
  return w->setUniqueRespIdTable(table);
}

T_PDU_ERROR CComLogicalLink::activateWorkingBuffer(CCop* cop) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  const std::shared_ptr<CComParams> w = workingBuffer();
  // No store means a successful no-op, unlike get and set, which fail without one.
  if (!w) return PDU_STATUS_NOERROR;  // a link without a store has nothing to activate
  // The copy is taken before clearAllChanged, so the new active buffer keeps the change flags that
  // the isChanged test below reads, while the working buffer starts clean.
  std::shared_ptr<CComParams> fresh = w->copy();
  if (!fresh) {
    KLOG_FATAL("out of memory");
    return PDU_ERR_FCT_FAILED;
  }
  KLOG_LINK(LogLevel::Trace, hCll(), "New ActiveBuffer created");
  // A failed integrity check only queues an error for the primitive (or the link when cop is
  // null); activation still goes ahead.
  if (!w->checkIntegrity()) {
    KLOG_LINK(LogLevel::Error, hCll(), "ComParam integrity check for link 0x%02X failed", hCll());
    (void)queueError(PDU_ERR_EVT_INIT_ERROR, 0, m_module.currentTime(), cop);
  }
  w->clearAllChanged();
  {
    std::lock_guard<std::mutex> p(m_paramsMutex);
    m_pActive = fresh;
  }
  // Only changes in the physical layer reach the channel. If another link holds the channel's
  // ComParam lock, the new active buffer stays in place and the caller gets the error.
  if (fresh->isChanged(kComParamLayerPhysical)) {
    const T_PDU_ERROR r = writePhysicalComParams(*fresh);
    if (r != PDU_STATUS_NOERROR) {
      (void)queueError(PDU_ERR_EVT_RSC_LOCKED, 0, m_module.currentTime(), cop);
      return r;
    }
  }
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CComLogicalLink::restoreWorkingBuffer() {
  std::lock_guard<CLinkLock> g(m_linkLock);
  const std::shared_ptr<CComParams> a = activeBuffer();
  // With no active buffer, the working buffer is left as it is.
  if (!a) return PDU_STATUS_NOERROR;
  std::shared_ptr<CComParams> w = a->copy();
  if (!w) {
    KLOG_FATAL("out of memory");
    return PDU_ERR_FCT_FAILED;
  }
  // With flags cleared, the next activation treats only changes made after this restore as
  // changed.
  w->clearAllChanged();
  std::lock_guard<std::mutex> p(m_paramsMutex);
  m_pWorking = std::move(w);
  return PDU_STATUS_NOERROR;
}

namespace {

// ok is only ever cleared, so several reads can share one flag and be checked together.
UNUM32 numeric(const CComParams& s, UNUM32 id, bool& ok) {
  UNUM32 v = 0;
  if (s.getNumeric(id, v) != PDU_STATUS_NOERROR) ok = false;
  return v;
}

}  // namespace

// Corrections apply only to protocols 100 and 101. They run on the working buffer under the
// store's own lock, so all reads and writes form one step.
void CComLogicalLink::applyConnectCorrections() {
  const UNUM32 p = protocolId();
  if (p != 100 && p != 101) return;
  const std::shared_ptr<CComParams> w = workingBuffer();
  if (!w) return;
  std::lock_guard<CComParams> sl(*w);
  bool ok = true;
  const UNUM32 reqSetup = numeric(*w, CPM_QBTP_PhysReqIdSetup, ok);
  const UNUM32 r = numeric(*w, CPM_QBTP_PhysRespIdSetup, ok);
  if (p == 101) {
    const UNUM32 reqCon = numeric(*w, CPM_QBTP_PhysReqIdCon, ok);
    const UNUM32 respCon = numeric(*w, CPM_QBTP_PhysRespIdCon, ok);
    // Example: r = 0x205, reqCon = 0x7A0, respCon = 0x7A5 gives DestAddr 5 and BusTypeClass 0.
    if (ok && reqSetup == 0x200 && r >= 0x200 && r <= 0x21F && reqCon == 0x7A0 && respCon == r + 0x5A0) {
      (void)w->setNumeric(CPM_QBTP_DestAddr, r - 0x200);
      (void)w->setNumeric(CPM_QBTP_BusTypeClass, 0);
      KLOG_LINK(LogLevel::Warning, hCll(), "-->TP1.6 Patch Antrieb");
    } else if (ok && reqSetup == 0x2D0 && r >= 0x2E0 && r <= 0x2FF && reqCon == r + 0x20 && respCon == r + 0x40) {
      (void)w->setNumeric(CPM_QBTP_DestAddr, r - 0x2E0);
      (void)w->setNumeric(CPM_QBTP_BusTypeClass, 1);
      (void)w->setNumeric(CPM_QBTP_TesterAddr, 0xF0);
      KLOG_LINK(LogLevel::Warning, hCll(), "-->TP1.6 Patch Komfort");
    } else if (ok && reqSetup == 0x2D0 && r >= 0x4D0 && r <= 0x4DF && reqCon == r + 0x10 && respCon == r + 0x20) {
      (void)w->setNumeric(CPM_QBTP_DestAddr, r - 0x4A0);
      (void)w->setNumeric(CPM_QBTP_BusTypeClass, 2);
      (void)w->setNumeric(CPM_QBTP_TesterAddr, 0xF0);
      KLOG_LINK(LogLevel::Warning, hCll(), "-->TP1.6 Patch Infotainment");
    }
    // A separate flag is used, so the P2Max floor applies even when an ID read above failed.
    bool p2ok = true;
    const UNUM32 p2 = numeric(*w, CP_P2Max, p2ok);
    if (p2ok && p2 < 5300000) {
      (void)w->setNumeric(CP_P2Max, 5300000);
      KLOG_LINK(LogLevel::Warning, hCll(), "-->TP1.6 set P2Max default 5300ms");
    }
  } else {
    const UNUM32 dest = numeric(*w, CPM_QBTP_DestAddr, ok);
    // Example: r = 0x2A1 with DestAddr 1 becomes DestAddr 0xA1 (the low byte of r), and
    // ComfortDiag is set to 0.
    if (ok && reqSetup == 0x200 && r >= 0x200 && dest == 1) {
      (void)w->setNumeric(CPM_QBTP_DestAddr, r & 0xFF);
      (void)w->setNumeric(CPM_QBTP_ComfortDiag, 0);
      KLOG_LINK(LogLevel::Warning, hCll(), "-->TP2.0 Patch DestAddr, ComfortDiag=0");
    }
  }
}

bool CComLogicalLink::suppressResult(const CCop& cop, std::size_t dataSize) const {
  // The key bytes of a 5-baud initialisation are no response.
  if (dataSize != 2 || cop.type() != PDU_COPT_STARTCOMM) return false;
  // Only 2-byte STARTCOMM data on protocol 0 or 102 whose own ComParams give
  // InitializationSettings 1 is suppressed; a missing store or failed read keeps the result.
  if (protocolId() != 0 && protocolId() != 102) return false;
  const std::shared_ptr<CComParams> c = cop.comParams();
  UNUM32 v = 0;
  return c && c->getNumeric(CP_InitializationSettings, v) == PDU_STATUS_NOERROR && v == 1;
}

T_PDU_ERROR CComLogicalLink::checkStart(const std::shared_ptr<CCop>& cop) {
  const UNUM32 p = protocolId();
  const T_PDU_COPT t = cop->type();
  if ((cop->txFlag() & 0x40000000u) != 0 && p != 2 && p != 260)
    KLOG_LINK(LogLevel::Warning, hCll(), "TXFLAG: SUPPRESS_POS_RESP not supported for non-UDS protocols");
  // While a disconnect runs the link takes nothing new: it would outlive the disconnect.
  if (state() == PDU_CLLST_OFFLINE || state() == PDU_CLLST_DISCONNECTING) return PDU_ERR_CLL_NOT_CONNECTED;
  {
    // A transmit-queue lock held by another link refuses new primitives, while a suspension
    // through the IOCTL does not.
    std::lock_guard<std::mutex> g(m_suspendMutex);
    if (m_lockSuspended > 0) return PDU_ERR_RSC_LOCKED_BY_OTHER_CLL;
  }
  const T_PDU_ERROR prepared = m_module.prepareComPrimitive(*this, *cop);
  if (prepared != PDU_STATUS_NOERROR) return prepared;
  // Activation comes before the ComParams are assigned, so an UPDATEPARAM primitive already
  // carries the new active buffer. Its errors reach the primitive as items, not as this return.
  if (t == PDU_COPT_UPDATEPARAM) (void)activateWorkingBuffer(cop.get());

  // The primitive's ComParams: the active buffer, or for TempParamUpdate a
  // private copy of the working buffer.
  const std::shared_ptr<CComParams> working = workingBuffer();
  // TempParamUpdate gets a private copy, so later setComParam calls cannot change what this
  // primitive sends.
  if (cop->tempParamUpdate() && working) {
    const T_PDU_ERROR r = working->checkTempParamUpdate(CIniFile::get().uridTableTempParamUpdate());
    if (r != PDU_STATUS_NOERROR) return r;
    std::shared_ptr<CComParams> own = working->copy();
    if (!own) {
      KLOG_FATAL("out of memory");
      return PDU_ERR_FCT_FAILED;
    }
    cop->setComParams(std::move(own));
  } else {
    cop->setComParams(activeBuffer());
  }

  // This is checked after the ComParams are attached, so a refused STOPCOMM still went through
  // prepareComPrimitive and, for UPDATEPARAM, activation.
  if (t == PDU_COPT_STOPCOMM && state() != PDU_CLLST_COMM_STARTED) return PDU_ERR_CLL_NOT_STARTED;
  if (t == PDU_COPT_STARTCOMM || t == PDU_COPT_STOPCOMM || t == PDU_COPT_SENDRECV) {
    const UNUM32 limit = maxDataLength(p, rawMode());
    if (limit != 0 && cop->data().size() > limit) {
      KLOG_LINK(LogLevel::Error, hCll(), "Maximum data length exceeded (%zu bytes)", cop->data().size());
      return PDU_ERR_INVALID_PARAMETERS;
    }
    UNUM32 addrMode = 0;
    const std::shared_ptr<CComParams> c = cop->comParams();
    // Functional addressing (RequestAddrMode 2) with NumReceiveCycles −1 is refused; −2 or values
    // of 0 and up pass.
    if (c && c->getNumeric(CP_RequestAddrMode, addrMode) == PDU_STATUS_NOERROR && addrMode == 2 &&
        cop->ctrlData().NumReceiveCycles == -1) {
      KLOG_LINK(LogLevel::Error, hCll(),
                "NumReceiveCycles must be set to -2 or bigger than -1 if using functional addressing");
      return PDU_ERR_INVALID_PARAMETERS;
    }
  }
  if (cop->tempParamUpdate() && working) {
    // A working buffer equal to the active one need not be sent again.
    const std::shared_ptr<CComParams> active = activeBuffer();
    // Clearing the flags here means a later activation finds no changes left from this working
    // buffer.
    if (active && working->equals(*active)) working->clearAllChanged();
  }
  return PDU_STATUS_NOERROR;
}

}  // namespace kr7
