// Arbitrary bytes as a monitor data block: the walk, the trace lines and the
// masking of every record it yields. A record never reaches outside the
// block, the walk never takes more than the block, and every byte a walk
// takes is accounted for by the records it reported.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pduapi/core/MonitorRecords.h"
#include "pduapi/core/MonitorTraceFormat.h"

using namespace kr7;

namespace {

class Check : public IMonitorRecordSink {
 public:
  explicit Check(std::span<const std::uint8_t> block) : m_block(block) {}
  std::size_t taken = 0;

  void onCan(const MonitorCanRecord& r) override {
    inside(r.data);
    inside(r.idBytes);
    if (r.data.size() > kMonCanDataMax) std::abort();
    taken += 12 + r.data.size();
    (void)ascFrameLine(r, r.timestamp, m_can.maskFrom(r));
    (void)m_filter.passes(r.id, r.isExtended());
  }
  void onKLine(const MonitorKLineRecord& r) override {
    taken += monitorKLineRecordSize(r.kind);
    (void)trcRecordLines(m_state, r, m_kline.maskByte(r));
  }

 private:
  void inside(std::span<const std::uint8_t> part) const {
    if (part.empty()) return;
    if (part.data() < m_block.data() || part.data() + part.size() > m_block.data() + m_block.size()) std::abort();
  }
  std::span<const std::uint8_t> m_block;
  CCanSecretMasker m_can;
  CKLineSecretMasker m_kline;
  KLineDecoderState m_state;
  CCanTraceFilter m_filter = CCanTraceFilter::parse("block 7DF, 18DAF100x/1FFFFF00");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so any read past the end is caught.
  const std::vector<std::uint8_t> block(data, data + size);
  Check check(block);
  std::size_t used = 0;
  const MonitorWalkEnd end = walkMonitorBlock(block, check, &used);
  if (used > block.size() || used != check.taken) std::abort();
  if (end == MonitorWalkEnd::Complete && used != block.size()) std::abort();
  return 0;
}
