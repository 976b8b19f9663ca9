// Staple's fHOG feature maps of a patch: the fHOG code of FDSSTTracker/fhog on the colour bytes as
// they are (0 to 255), the red, green and blue planes competing for the strongest gradient. A patch
// is 8-bit with three channels (blue, green, red) or one (grey).
//
// Every map is a fresh (h / cell) x (w / cell) float matrix with the channels of a cell together,
// replacing out; with 9 orientations the fHOG planes are 0-17 contrast-sensitive, 18-26
// contrast-insensitive, 27-30 texture, 31 zero. Failed checks throw cv::Exception.
#pragma once

#include <opencv2/core.hpp>

// All 3 x nOrients + 5 planes.
void fhog(cv::Mat& out, const cv::Mat& patch, int cell, int nOrients, float clip, bool crop);

// 28 channels: channel 0 zero (left for the grey level), channels 1-27 the orientation planes 0-26.
void fhog28(cv::Mat& out, const cv::Mat& patch, int cell, int nOrients, float clip, bool crop);

// 31 channels: the orientation and texture planes 0-30, without the zero plane.
void fhog31(cv::Mat& out, const cv::Mat& patch, int cell, int nOrients, float clip, bool crop);
