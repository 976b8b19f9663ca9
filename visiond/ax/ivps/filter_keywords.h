// ConfigFilter's one piece of logic: one keyword applied to one filter of a pipeline attribute,
// by two tables (keywords of every engine, then those of the filter's engine). Pure.
//
// Keywords and arguments:
//   every engine: "enable" (), "enable" (width, height), "disable" (), "scale" (width, height),
//                 "format" (AX_IMG_FORMAT_E), "engine" (AX_IVPS_ENGINE_E)
//   engine 1:     "flip" (bool), "mirror" (bool), "crop" (x, y, w, h | list of four | bool),
//                 "rotation" (int), "zoom" (factor), "aspect" (horizontal, vertical alignment),
//                 "dither" (bool), "inplace" (bool)
//   engine 2:     "flip", "mirror", "crop", "rotation" as above, "dewarp" (six ints | list of
//                 six | bool), "zoom" (factor, or factor, centre x, centre y as fractions)
// An unknown keyword changes nothing and is no error.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "ax_ivps_api.h"
#include "visiond/ax/ax/error.h"

namespace ivps {

using FilterArg = std::variant<int, bool, double, std::vector<int>>;

// Filters of a pipeline: index i is tFilter[i / 2][i % 2]; 0 and 1 the group's, 2 and 3
// output channel 0's.
inline constexpr int kFilterCount = (AX_IVPS_MAX_OUTCHN_NUM + 1) * AX_IVPS_MAX_FILTER_NUM_PER_OUTCHN;

// Applies the keyword to `filter`; on a wrong argument type or count answers an error and
// leaves the filter unchanged.
ax::Error ApplyKeyword(AX_IVPS_FILTER_T& filter, const std::string& keyword, const std::vector<FilterArg>& args = {});

}  // namespace ivps
