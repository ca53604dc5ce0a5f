// ComParams of the physical layer of the K-Line (ISO 14230-1).
#pragma once

#include "pduapi/core/AComParamSet.h"

namespace kr7 {

class CCP_ISO14230_1 final : public AComParamSet {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 7;

  CCP_ISO14230_1();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_ISO14230_1>(*this); }
  const char* className() const noexcept override { return "CCP_ISO14230_1"; }
  ComParamLayer layer() const noexcept override { return ComParamLayer::Physical; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
