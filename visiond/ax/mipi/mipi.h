// Package mipi: the MIPI CSI receiver of a capture device. Stateless; SDK failures give
// "MIPI 0x%X".
#pragma once

#include "ax_mipi_api.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/sensor/sensor.h"

namespace mipi {

ax::Error RxInit();
ax::Error RxReset(int dev);
// Lanes, data rate and PHY of the sensor; the first five lane-map entries go as they are.
ax::Error SetRxAttr(int dev, const sensor::MipiRxAttr& attr);

AX_MIPI_RX_ATTR_T RxAttrOf(const sensor::MipiRxAttr& attr);

}  // namespace mipi
