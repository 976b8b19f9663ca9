// Autofocus statistics of one luma plane: gamma, scaling, the reference band-pass filters along
// lines and columns, coring and the zone sums (the measurement ax_isp_iq_api.h describes).
// Pure: no state, no locks.
#pragma once

#include <opencv2/core.hpp>

#include "ax_isp_iq_api.h"

namespace mediasdk::isp {

// Measures `luma` (CV_8UC1) into block 0 of `out` by the parameters; `list` null when no
// reference list was set. Zones past AX_ISP_AF_ROI_NUM_MAX, and parts of zones outside the
// picture, are not measured.
void MeasureAf(const cv::Mat& luma, const AF_STAT_PARAM_T& param, const AF_IIR_REF_LIST_T* list,
               AX_ISP_AF_STATS_BLOCK_T* out);

// Zones the parameters' grid asks for.
int AfZones(const AF_STAT_PARAM_T& param);

}  // namespace mediasdk::isp
