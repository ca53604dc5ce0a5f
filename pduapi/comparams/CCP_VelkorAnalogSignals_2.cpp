/*
 * An empty transport set: with no layout and no defaults, initialise() creates nothing, so
 * getComParam answers PDU_ERR_COMPARAM_NOT_SUPPORTED for every valid id.
 */
#include "pduapi/comparams/CCP_VelkorAnalogSignals_2.h"

namespace kr7 {

namespace {

// No ComParams at all.
constexpr std::span<const ComParamDefault> kDefaults{};

}  // namespace

CCP_VelkorAnalogSignals_2::CCP_VelkorAnalogSignals_2() : AComParamSetTL({}, {}, 1, UridPolicy::FixedEmpty) {}

std::span<const ComParamDefault> CCP_VelkorAnalogSignals_2::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
