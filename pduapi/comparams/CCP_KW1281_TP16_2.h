// ComParams of the KW 1281 on TP 1.6 transport layer.
#pragma once

#include "pduapi/comparams/AComParamSetTLTPX.h"

namespace kr7 {

class CCP_KW1281_TP16_2 final : public AComParamSetTLTPX {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 82;
  // Size of one URID entry in the VCI block.
  static constexpr std::size_t kUridEntrySize = 22;

  CCP_KW1281_TP16_2();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_KW1281_TP16_2>(*this); }
  const char* className() const noexcept override { return "CCP_KW1281_TP16_2"; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
