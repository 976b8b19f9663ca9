// Test access to the fDSST tracker's members and steps.
#pragma once

#include <opencv2/core.hpp>

#include "FDSSTTracker/fdssttracker.hpp"

namespace fdsst::testing {

// Makes the listed members of FDSSTTracker public through using-declarations, adding no state or
// behaviour, so a test drives the tracker's real steps and reads its real fields. The access holds
// only for objects of this type, not for a plain FDSSTTracker. Each name must exist in the base
// and not be private there, or this class stops compiling.
class FdsstProbe : public FDSSTTracker {
 public:
  using FDSSTTracker::_roi;
  using FDSSTTracker::base_size;
  using FDSSTTracker::detect_scale;
  using FDSSTTracker::feature_grid;
  using FDSSTTracker::feature_window;
  using FDSSTTracker::get_scale_sample;
  using FDSSTTracker::interp_scale_factors;
  using FDSSTTracker::max_box_scale;
  using FDSSTTracker::max_scale;
  using FDSSTTracker::min_box_scale;
  using FDSSTTracker::min_scale;
  using FDSSTTracker::resizeDFT;
  using FDSSTTracker::sample_scale_factors;
  using FDSSTTracker::scale_denominator;
  using FDSSTTracker::scale_factor;
  using FDSSTTracker::scale_numerator;
  using FDSSTTracker::scale_sample_size;
  using FDSSTTracker::scale_taper;
  using FDSSTTracker::scale_target_spectrum;
  using FDSSTTracker::searchWindow;
  using FDSSTTracker::subPixelPeak;
  using FDSSTTracker::template_px;
  using FDSSTTracker::train_scale;
  using FDSSTTracker::update_roi;
  using FDSSTTracker::window_scale;
};

}  // namespace fdsst::testing
