/*
 * Runs both selection functions over tables of detections around a 100 x 100 box at (100, 100).
 * Each row gives a list, a threshold and the expected index, and the loop compares the result with
 * that entry or with the box. Ties and scores exactly at the threshold have rows of their own,
 * because the comparisons are strict.
 */
#include "visiond/tracker/select.h"

#include <gtest/gtest.h>

#include "visiond/testing/detect_objects.h"

namespace {

using visiond::testing::Obj;

TEST(Selection, ShrinkTackingBoxCases) {
  const ax::DetectObject box = Obj(100, 100, 100, 100, 0.9, "");
  struct Case {
    const char* name;
    std::vector<ax::DetectObject> objects;
    double threshold;
    int want;  // index, -1 for the box itself
  };
  // Best of two: 2500 / 22500 = 0.11 against 8100 / 12100 = 0.67. The equal pair gives 9000 /
  // 11000 each, the half-width object 5000 / 10000, exactly 0.5.
  const std::vector<Case> cases = {
      {"empty list", {}, 0.1, -1},
      {"no overlap", {Obj(300, 300, 50, 50)}, 0.1, -1},
      {"touching only", {Obj(200, 100, 50, 100)}, 0.0, -1},
      {"best of two", {Obj(150, 150, 100, 100), Obj(110, 110, 100, 100)}, 0.1, 1},
      {"equal ratios: earlier", {Obj(110, 100, 100, 100), Obj(90, 100, 100, 100)}, 0.1, 0},
      {"exactly at the threshold is not enough", {Obj(100, 100, 50, 100)}, 0.5, -1},
      {"fractions truncated before comparing", {Obj(100.9, 100.9, 99.5, 99.5)}, 0.97, 0},
  };
  for (const Case& c : cases) {
    const ax::DetectObject got = tracker::ShrinkTackingBox(c.objects, box, c.threshold);
    EXPECT_EQ(got, c.want < 0 ? box : c.objects[c.want]) << c.name;
  }
}

TEST(Selection, SelectTrackingObjectCases) {
  const ax::DetectObject box = Obj(100, 100, 100, 100, 0.9, "");  // centre 150, 150
  struct Case {
    const char* name;
    std::vector<ax::DetectObject> objects;
    double threshold;
    int want;
  };
  // Squared distances: 1800 against 100 for the nearest; 100 * 100 = 10000 at the limit, 99.9 *
  // 99.9 = 9980.01 inside it; 100 for both tied objects.
  const std::vector<Case> cases = {
      {"empty list", {}, 10000, -1},
      {"nearest of two", {Obj(170, 170, 20, 20), Obj(130, 140, 20, 20)}, 10000, 1},
      {"exactly at the threshold distance", {Obj(240, 140, 20, 20)}, 10000, -1},
      {"just inside it", {Obj(239.9, 140, 20, 20)}, 10000, 0},
      {"ties: earlier", {Obj(150, 140, 20, 20), Obj(130, 140, 20, 20)}, 10000, 0},
  };
  for (const Case& c : cases) {
    const ax::DetectObject got = tracker::SelectTrackingObject(c.objects, box, c.threshold);
    EXPECT_EQ(got, c.want < 0 ? box : c.objects[c.want]) << c.name;
  }
}

}  // namespace
