// ComParams of the transport layer of raw CAN frames (ISO_11898_RAW).
#pragma once

#include "pduapi/comparams/AComParamSetTL.h"

namespace kr7 {

class CCP_ISO11898_RAW_2 final : public AComParamSetTL {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 8;
  // Size of one URID entry in the VCI block.
  static constexpr std::size_t kUridEntrySize = 16;

  CCP_ISO11898_RAW_2();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_ISO11898_RAW_2>(*this); }
  const char* className() const noexcept override { return "CCP_ISO11898_RAW_2"; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
