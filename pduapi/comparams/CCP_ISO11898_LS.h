// ComParams of the physical layer of low-speed, fault-tolerant CAN (ISO 11898-3).
#pragma once

#include "pduapi/core/AComParamSet.h"

namespace kr7 {

class CCP_ISO11898_LS final : public AComParamSet {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 68;

  CCP_ISO11898_LS();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_ISO11898_LS>(*this); }
  const char* className() const noexcept override { return "CCP_ISO11898_LS"; }
  ComParamLayer layer() const noexcept override { return ComParamLayer::Physical; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
