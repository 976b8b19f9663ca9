/*
 * Translates a sensor's receive attributes into the SDK's structure and passes them to the MIPI
 * receiver; an SDK status other than success comes back as an error.
 */
#include "visiond/ax/mipi/mipi.h"

namespace mipi {
namespace {

constexpr int kLaneMapSent = 5;  // the sixth entry stays 0

ax::Error Mipi(AX_S32 status) {
  if (status == AX_SUCCESS) return {};
  return ax::Error::Sdk("MIPI", status);
}

}  // namespace

AX_MIPI_RX_ATTR_T RxAttrOf(const sensor::MipiRxAttr& attr) {
  // The braces zero the whole structure, so a field not assigned below reaches the SDK as 0 and
  // not as stack contents.
  AX_MIPI_RX_ATTR_T a{};
  a.eLaneNum = static_cast<AX_MIPI_LANE_E>(attr.LaneNum);
  a.eDataRate = static_cast<AX_MIPI_DATA_RATE_E>(attr.DataRate);
  a.ePhySel = static_cast<AX_MIPI_PHY_TYPE_E>(attr.PhySel);
  for (int i = 0; i < kLaneMapSent; ++i) a.nLaneMap[i] = static_cast<AX_S8>(attr.LaneMap[i]);
  a.eLaneMode = AX_MIPI_LANE_COMBO_MODE_0;
  return a;
}

ax::Error RxInit() { return Mipi(AX_MIPI_RX_Init()); }
ax::Error RxReset(int dev) { return Mipi(AX_MIPI_RX_Reset(static_cast<AX_U8>(dev))); }

ax::Error SetRxAttr(int dev, const sensor::MipiRxAttr& attr) {
  const AX_MIPI_RX_ATTR_T a = RxAttrOf(attr);
  return Mipi(AX_MIPI_RX_SetAttr(static_cast<AX_U8>(dev), &a));
}

}  // namespace mipi
