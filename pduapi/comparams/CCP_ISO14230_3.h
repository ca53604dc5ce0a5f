// ComParams of the KWP 2000 application layer (ISO 14230-3).
#pragma once

#include "pduapi/core/AComParamSet.h"

namespace kr7 {

class CCP_ISO14230_3 final : public AComParamSet {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 163;

  CCP_ISO14230_3();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_ISO14230_3>(*this); }
  const char* className() const noexcept override { return "CCP_ISO14230_3"; }
  ComParamLayer layer() const noexcept override { return ComParamLayer::Application; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
