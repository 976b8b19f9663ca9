/*
 * Renders a synthetic aerial view by building one ground tile per picture size and then, for each
 * frame, copying it shifted and drawing vehicles on top. The tile, its size and the vehicle list
 * are kept between frames, and a change of picture size rebuilds them together. The tile repeats
 * at its edges, which lets the panning offset grow without limit. With a fixed random seed, a
 * frame depends only on the time and the picture size, not on the frames rendered before.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace sensors {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPanPeriodXSec = 60;   // the ground passes once in a minute across...
constexpr double kPanPeriodYSec = 150;  // ...and more slowly downwards
constexpr uint64_t kGroundSeed = 0x5eed2024;

// BT.601 limited range, as the SDK's conversions use.
cv::Scalar YuvOfBgr(double b, double g, double r) {
  // The chroma weights sum to zero, so greys come out neutral: 245, 245, 245 gives y of about 226
  // and u = v = 128.
  const double y = 16 + 0.257 * r + 0.504 * g + 0.098 * b;
  const double u = 128 - 0.148 * r - 0.291 * g + 0.439 * b;
  const double v = 128 + 0.439 * r - 0.368 * g - 0.071 * b;
  return cv::Scalar(y, u, v);
}

// Smooth noise in [0, 1) that repeats with the picture's size: random values on a coarse grid,
// wrapped and interpolated.
cv::Mat PeriodicNoise(cv::Size size, int cellsX, int cellsY, cv::RNG& rng) {
  cv::Mat grid(cellsY, cellsX, CV_32F);
  rng.fill(grid, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::Mat padded;
  constexpr int kPad = 2;
  // Cubic interpolation reads two cells to each side, so two wrapped cells are added all round to
  // make opposite edges join, then cut off again. At width 1920 with 6 cells, a cell is 320 pixels
  // and the cut starts at 640.
  cv::copyMakeBorder(grid, padded, kPad, kPad, kPad, kPad, cv::BORDER_WRAP);
  const double sx = static_cast<double>(size.width) / cellsX, sy = static_cast<double>(size.height) / cellsY;
  cv::Mat big;
  cv::resize(padded, big, cv::Size(cvRound((cellsX + 2 * kPad) * sx), cvRound((cellsY + 2 * kPad) * sy)), 0, 0,
             cv::INTER_CUBIC);
  return big(cv::Rect(cvRound(kPad * sx), cvRound(kPad * sy), size.width, size.height)).clone();
}

// Copies `src` shifted by (dx, dy) with wrap-around into `dst` of the same size.
void CopyWrapped(const cv::Mat& src, int dx, int dy, cv::Mat& dst) {
  const int w = src.cols, h = src.rows;
  // The remainder keeps the sign of a negative shift, so the width is added before the second one:
  // -3 in 100 becomes 97.
  dx = ((dx % w) + w) % w;
  dy = ((dy % h) + h) % h;
  // The wrapped copy splits into up to four rectangles. With w = 100 and dx = 30, source columns
  // 30 to 99 land at 0 and columns 0 to 29 at 70; a shift of 0 leaves an empty second piece, which
  // is skipped.
  const int xs[2][3] = {{dx, 0, w - dx}, {0, w - dx, dx}};  // source x, destination x, width
  const int ys[2][3] = {{dy, 0, h - dy}, {0, h - dy, dy}};
  for (const auto& x : xs) {
    for (const auto& y : ys) {
      if (x[2] == 0 || y[2] == 0) continue;
      src(cv::Rect(x[0], y[0], x[2], y[2])).copyTo(dst(cv::Rect(x[1], y[1], x[2], y[2])));
    }
  }
}

}  // namespace

void Scene::Build(cv::Size size) {
  size_ = size;
  // Textures and vehicles draw from this one generator in sequence, so adding or reordering a draw
  // also changes what follows it.
  cv::RNG rng(kGroundSeed);
  const int w = size.width, h = size.height;
  const cv::Mat fields = PeriodicNoise(size, 6, 4, rng);
  const cv::Mat patches = PeriodicNoise(size, 24, 14, rng);
  const cv::Mat grain = PeriodicNoise(size, std::max(8, w / 6), std::max(6, h / 6), rng);

  // Fields in four crops, each with its own row direction; texture on top.
  static const cv::Vec3f kCrops[4] = {{60, 140, 80}, {70, 160, 150}, {60, 95, 135}, {40, 95, 45}};  // BGR
  const double rowPeriod = std::max(4.0, w / 96.0);
  cv::Mat bgr(size, CV_32FC3);
  for (int y = 0; y < h; ++y) {
    const float* f = fields.ptr<float>(y);
    const float* p = patches.ptr<float>(y);
    const float* g = grain.ptr<float>(y);
    cv::Vec3f* out = bgr.ptr<cv::Vec3f>(y);
    for (int x = 0; x < w; ++x) {
      // Interpolation can overshoot 1, so the index is capped: 0.6 picks crop 2, while 1.1 would
      // give 4 and run past the table.
      const int crop = std::min(3, static_cast<int>(f[x] * 4));
      const double rows = crop == 3 ? 0 : 0.08 * std::sin(2 * kPi * ((crop % 2 ? x : y) + crop * x / 3.0) / rowPeriod);
      const double light = 0.75 + 0.35 * p[x] + 0.25 * (g[x] - 0.5) + rows;
      out[x] = kCrops[crop] * static_cast<float>(light);
    }
  }
  // A river that winds across and wraps, then roads (two across, one down).
  const int riverHalf = std::max(2, h / 40);
  for (int x = 0; x < w; ++x) {
    // The sines complete one and three whole cycles over the width, so the river meets itself at
    // the wrap.
    const int yc =
        static_cast<int>(h * 0.68 + h * 0.08 * std::sin(2 * kPi * x / w) + h * 0.03 * std::sin(6 * kPi * x / w));
    for (int d = -riverHalf; d <= riverHalf; ++d) {
      const int y = ((yc + d) % h + h) % h;
      bgr.at<cv::Vec3f>(y, x) = cv::Vec3f(120, 80, 40) * static_cast<float>(0.9 + 0.1 * std::cos(d * kPi / riverHalf));
    }
  }
  const int road = std::max(2, w / 160);
  const cv::Scalar asphalt(105, 105, 110), verge(150, 160, 165);
  // Each road meets itself across the wrap: one straight across, one climbing a whole period.
  const int ya = h / 5, yb = (3 * h) / 7;
  // The climbing road leaves the bottom edge at about 4/7 of the width; the copy one height higher
  // enters at the top in that same column.
  const std::pair<cv::Point, cv::Point> roads[] = {{{0, ya}, {w, ya}}, {{0, yb}, {w, yb + h}}, {{0, yb - h}, {w, yb}}};
  for (const auto& [from, to] : roads) {
    cv::line(bgr, from, to, verge, road + 2);
    cv::line(bgr, from, to, asphalt, road);
  }
  const int xr = (2 * w) / 3;
  cv::line(bgr, {xr, 0}, {xr, h}, verge, road + 2);
  cv::line(bgr, {xr, 0}, {xr, h}, asphalt, road);

  cv::Mat bgr8, i420;
  bgr.convertTo(bgr8, CV_8U);
  cv::GaussianBlur(bgr8, bgr8, {3, 3}, 0);
  cv::cvtColor(bgr8, i420, cv::COLOR_BGR2YUV_I420);
  groundY_ = i420.rowRange(0, h).clone();
  // These views point into the packed I420 buffer, V directly after U (518400 bytes on at
  // 1920x1080); merge copies them into interleaved pairs.
  const cv::Mat u(h / 2, w / 2, CV_8UC1, i420.ptr(h));
  const cv::Mat v(h / 2, w / 2, CV_8UC1, i420.ptr(h) + (w / 2) * (h / 2));
  const cv::Mat planes[2] = {u, v};
  cv::merge(planes, 2, groundUV_);

  // Vehicles: distinct colours, each with its own course and speed.
  static const cv::Vec3d kColours[6] = {{30, 30, 220},   {220, 80, 30}, {20, 220, 240},
                                        {245, 245, 245}, {0, 140, 255}, {200, 200, 20}};  // BGR
  vehicles_.clear();
  for (int i = 0; i < 6; ++i) {
    // Headings start 0.17 of a turn apart, plus up to 0.1 at random, to spread the courses.
    const double heading = 2 * kPi * (i * 0.17 + rng.uniform(0.0, 0.1));
    const double speed = w * rng.uniform(0.04, 0.09);
    vehicles_.push_back(Vehicle{{rng.uniform(0.0, 1.0) * w, rng.uniform(0.0, 1.0) * h},
                                {speed * std::cos(heading), speed * std::sin(heading)},
                                YuvOfBgr(kColours[i][0], kColours[i][1], kColours[i][2])});
  }
}

// Paints shadow, body and windscreen in that order, since later shapes cover earlier ones. Only
// the body touches chroma; the others just darken luma.
cv::Rect Scene::DrawVehicle(const Vehicle& v, cv::Point2d at, cv::Mat& luma, cv::Mat& chroma) const {
  const double len = std::max(8.0, size_.width / 28.0), wide = len / 2.2;
  const double angle = std::atan2(v.velocity.y, v.velocity.x) * 180 / kPi;
  // Scale 0.5 maps the same shape onto the half-size chroma plane.
  auto corners = [&](cv::Point2d c, double l, double wd, double scale) {
    cv::Point2f p[4];
    cv::RotatedRect(cv::Point2f(static_cast<float>(c.x * scale), static_cast<float>(c.y * scale)),
                    cv::Size2f(static_cast<float>(l * scale), static_cast<float>(wd * scale)),
                    static_cast<float>(angle))
        .points(p);
    std::vector<cv::Point> out;
    for (const cv::Point2f& q : p) out.emplace_back(cvRound(q.x), cvRound(q.y));
    return out;
  };
  const cv::Point2d shadow = at + cv::Point2d(wide * 0.35, wide * 0.35);
  cv::fillConvexPoly(luma, corners(shadow, len, wide, 1), cv::Scalar(30), cv::LINE_AA);
  const std::vector<cv::Point> body = corners(at, len, wide, 1);
  cv::fillConvexPoly(luma, body, cv::Scalar(v.yuv[0]), cv::LINE_AA);
  cv::fillConvexPoly(chroma, corners(at, len, wide, 0.5), cv::Scalar(v.yuv[1], v.yuv[2]));
  // A dark windscreen towards the front.
  const cv::Point2d dir = v.velocity / std::max(1e-9, std::hypot(v.velocity.x, v.velocity.y));
  cv::fillConvexPoly(luma, corners(at + dir * (len * 0.22), len * 0.18, wide * 0.8, 1), cv::Scalar(45), cv::LINE_AA);
  return cv::boundingRect(body) & cv::Rect(0, 0, luma.cols, luma.rows);
}

void Scene::Render(double tSec, cv::Mat& luma, cv::Mat& chroma, std::vector<cv::Rect>* boxes) {
  // The stored size starts empty, so the first call builds too.
  if (luma.size() != size_) Build(luma.size());
  const int w = size_.width, h = size_.height;
  // The ground moves by whole chroma pixels so both planes stay aligned.
  const int dx = 2 * static_cast<int>(std::floor(tSec * w / kPanPeriodXSec / 2));
  const int dy = 2 * static_cast<int>(std::floor(tSec * h / kPanPeriodYSec / 2));
  CopyWrapped(groundY_, dx, dy, luma);
  CopyWrapped(groundUV_, dx / 2, dy / 2, chroma);
  if (boxes) boxes->clear();
  for (const Vehicle& v : vehicles_) {
    const cv::Point2d ground = v.start + v.velocity * tSec;
    // Subtracting the ground's own offset keeps vehicles fixed to the rounded panning. The second
    // fmod brings negatives back into range: 100 - 300 at width 1920 gives 1720.
    const cv::Point2d at(std::fmod(std::fmod(ground.x - dx, w) + w, w), std::fmod(std::fmod(ground.y - dy, h) + h, h));
    const cv::Rect box = DrawVehicle(v, at, luma, chroma);
    // Empty boxes are added too, so an index keeps meaning the same vehicle.
    if (boxes) boxes->push_back(box);
  }
}

}  // namespace sensors
