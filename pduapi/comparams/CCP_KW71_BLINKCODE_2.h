// ComParams of the KW 71 blink-code transport layer.
#pragma once

#include "pduapi/comparams/AComParamSetTL.h"

namespace kr7 {

class CCP_KW71_BLINKCODE_2 final : public AComParamSetTL {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 33;
  // Size of one URID entry in the VCI block.
  static constexpr std::size_t kUridEntrySize = 5;

  CCP_KW71_BLINKCODE_2();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_KW71_BLINKCODE_2>(*this); }
  const char* className() const noexcept override { return "CCP_KW71_BLINKCODE_2"; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
