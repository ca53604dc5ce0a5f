// ComParams of the monitor links and the CAN/K-Line trace links.
#pragma once

#include "pduapi/comparams/AComParamSetTL.h"

namespace kr7 {

class CCP_MONITORING final : public AComParamSetTL {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 418;

  CCP_MONITORING();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_MONITORING>(*this); }
  const char* className() const noexcept override { return "CCP_MONITORING"; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
