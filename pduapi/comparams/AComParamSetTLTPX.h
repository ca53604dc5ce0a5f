// Base of the transport sets of TP 1.6 and TP 2.0: a link has exactly one URID
// entry, made of the set's unique-id ComParams and a kept UniqueRespIdentifier.
#pragma once

#include "pduapi/comparams/AComParamSetTL.h"

namespace kr7 {

class AComParamSetTLTPX : public AComParamSetTL {
 public:
  using AComParamSet::getComParam;
  using AComParamSet::setComParam;

  // Unique-id ComParams are never refused here.
  T_PDU_ERROR getComParam(std::uint32_t id, PDU_PARAM_ITEM** out, bool refuseUniqueId) const override;
  // Unique-id ComParams are taken here (they change the URID entry), all
  // others as in every set.
  T_PDU_ERROR setComParam(const PDU_PARAM_ITEM* item, bool* changed) override;

  T_PDU_ERROR getUniqueRespIdTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) const override;
  T_PDU_ERROR setUniqueRespIdTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) override;
  std::uint32_t mapURIDTable(std::vector<std::uint8_t>& out) const override;
  void unmapURIDTable(std::uint32_t count, std::span<const std::uint8_t> data) override;
  std::uint32_t uridEntryCount() const noexcept override { return 1; }
  bool copyAllFrom(const AComParamSet& other) override;
  bool equals(const AComParamSet& other) const override;

  std::uint32_t uniqueRespIdentifier() const noexcept { return m_uniqueRespIdentifier; }

 protected:
  AComParamSetTLTPX(std::span<const BlockField> layout, std::span<const UridField> uridLayout,
                    const char* initText) noexcept
      : AComParamSetTL(layout, uridLayout, 1), m_initText(initText) {}

  void createDefaults() override;

 private:
  const char* m_initText;
  std::uint32_t m_uniqueRespIdentifier = kUridUndefined;
};

}  // namespace kr7
