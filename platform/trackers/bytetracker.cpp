// libByteTrack: tracking by detection. Every track carries a constant-velocity Kalman filter over
// its centre and size; each call predicts all tracks, matches the confident detections to them by
// box overlap, then the weak detections to the tracked ones still unmatched, and starts a track for
// each confident detection left over. Association is greedy on overlap, best pairs first.
#include "platform/trackers/include/bytetracker.h"

#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

namespace {

constexpr float kHighScore = 0.5f;       // first-stage detections
constexpr float kLowScore = 0.1f;        // weaker ones are dropped
constexpr float kNewTrackScore = 0.6f;   // a leftover detection starts a track from here
constexpr double kFirstStageIou = 0.2;   // least overlap of a first-stage match
constexpr double kSecondStageIou = 0.5;  // least overlap of a second-stage match
constexpr int kDefaultRate = 30;

struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

double Iou(const Box& a, const Box& b) {
  const double ix = std::max(0.0, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
  const double iy = std::max(0.0, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
  const double inter = ix * iy;
  const double uni = a.w * a.h + b.w * b.h - inter;
  return uni > 0 ? inter / uni : 0.0;
}

// State (cx, cy, w, h, vx, vy, vw, vh); measurement (cx, cy, w, h). Noise scales with the size,
// so small and large targets are smoothed alike.
class Filter {
 public:
  explicit Filter(const Box& b) : kf_(8, 4, 0, CV_64F) {
    cv::setIdentity(kf_.transitionMatrix);
    for (int i = 0; i < 4; ++i) kf_.transitionMatrix.at<double>(i, i + 4) = 1.0;
    kf_.measurementMatrix = cv::Mat::zeros(4, 8, CV_64F);
    for (int i = 0; i < 4; ++i) kf_.measurementMatrix.at<double>(i, i) = 1.0;
    const double s = std::max(b.w, b.h);
    kf_.statePost = (cv::Mat_<double>(8, 1) << b.x + b.w / 2, b.y + b.h / 2, b.w, b.h, 0, 0, 0, 0);
    kf_.errorCovPost = cv::Mat::eye(8, 8, CV_64F) * (0.1 * s) * (0.1 * s);
    for (int i = 4; i < 8; ++i) kf_.errorCovPost.at<double>(i, i) = (0.05 * s) * (0.05 * s);
    Tune(s);
  }

  void Predict() {
    kf_.predict();
    kf_.statePost = kf_.statePre.clone();
    kf_.errorCovPost = kf_.errorCovPre.clone();
  }
  void Correct(const Box& b) {
    Tune(std::max(b.w, b.h));
    kf_.statePre = kf_.statePost.clone();
    kf_.errorCovPre = kf_.errorCovPost.clone();
    kf_.correct((cv::Mat_<double>(4, 1) << b.x + b.w / 2, b.y + b.h / 2, b.w, b.h));
  }
  Box Get() const {
    const cv::Mat& s = kf_.statePost;
    const double w = std::max(s.at<double>(2), 1.0), h = std::max(s.at<double>(3), 1.0);
    return {s.at<double>(0) - w / 2, s.at<double>(1) - h / 2, w, h};
  }

 private:
  void Tune(double s) {
    s = std::max(s, 1.0);
    kf_.processNoiseCov = cv::Mat::eye(8, 8, CV_64F) * (0.05 * s) * (0.05 * s);
    for (int i = 4; i < 8; ++i) kf_.processNoiseCov.at<double>(i, i) = (0.00625 * s) * (0.00625 * s);
    kf_.measurementNoiseCov = cv::Mat::eye(4, 4, CV_64F) * (0.05 * s) * (0.05 * s);
  }

  cv::KalmanFilter kf_;
};

struct Track {
  int id = 0;
  Filter filter;
  int missed = 0;  // consecutive calls without a match
};

struct Detection {
  Box box;
  float prob = 0;
  const bytetracker_object_t* entry = nullptr;
};

// Greedy matching of `dets` to `tracks` (indices), best overlap first, at least `minIou`.
// Answers pairs (track index, detection index); marks the used ones.
std::vector<std::pair<size_t, size_t>> Match(const std::vector<Box>& predicted, std::vector<bool>& trackUsed,
                                             const std::vector<size_t>& trackIdx, const std::vector<Detection>& dets,
                                             std::vector<bool>& detUsed, double minIou) {
  struct Pair {
    double iou;
    size_t t, d;
  };
  std::vector<Pair> pairs;
  for (size_t t : trackIdx) {
    if (trackUsed[t]) continue;
    for (size_t d = 0; d < dets.size(); ++d) {
      if (detUsed[d]) continue;
      const double iou = Iou(predicted[t], dets[d].box);
      if (iou >= minIou) pairs.push_back({iou, t, d});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.iou > b.iou; });
  std::vector<std::pair<size_t, size_t>> out;
  for (const Pair& p : pairs) {
    if (trackUsed[p.t] || detUsed[p.d]) continue;
    trackUsed[p.t] = true;
    detUsed[p.d] = true;
    out.emplace_back(p.t, p.d);
  }
  return out;
}

bool Usable(const bytetracker_object_t& o) {
  const bytetracker_rect_t& r = o.rect;
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         std::isfinite(o.prob) && r.width > 0 && r.height > 0;
}

}  // namespace

struct bytetracker_handle_t {
  int maxMissed = 30;
  int nextId = 1;
  std::vector<Track> tracks;
};

extern "C" bytetracker_handle_t* bytetracker_create(int32_t frame_rate, int32_t track_buffer) {
  try {
    auto* h = new bytetracker_handle_t();
    const int rate = frame_rate > 0 ? frame_rate : kDefaultRate;
    const int buffer = track_buffer > 0 ? track_buffer : kDefaultRate;
    h->maxMissed = std::max(1, static_cast<int>(static_cast<int64_t>(rate) * buffer / kDefaultRate));
    return h;
  } catch (...) {
    return nullptr;
  }
}

extern "C" void bytetracker_track(bytetracker_handle_t* handle, bytetracker_exchange_t* exchange) {
  if (exchange == nullptr) return;
  exchange->n_track_objects = 0;
  if (handle == nullptr) return;
  try {
    const int n = std::clamp<int32_t>(exchange->n_objects, 0, BYTETRACKER_MAX_OBJECTS);
    std::vector<Detection> high, low;
    for (int i = 0; i < n; ++i) {
      const bytetracker_object_t& o = exchange->objects[i];
      if (!Usable(o) || o.prob < kLowScore) continue;
      Detection d{{o.rect.x, o.rect.y, o.rect.width, o.rect.height}, o.prob, &o};
      (o.prob >= kHighScore ? high : low).push_back(d);
    }

    std::vector<Track>& tracks = handle->tracks;
    std::vector<Box> predicted;
    std::vector<size_t> all, tracked;
    for (size_t t = 0; t < tracks.size(); ++t) {
      tracks[t].filter.Predict();
      predicted.push_back(tracks[t].filter.Get());
      all.push_back(t);
      if (tracks[t].missed == 0) tracked.push_back(t);
    }

    std::vector<bool> trackUsed(tracks.size(), false), highUsed(high.size(), false), lowUsed(low.size(), false);
    struct Out {
      size_t track;
      const bytetracker_object_t* entry;
    };
    std::vector<Out> matched;
    for (auto [t, d] : Match(predicted, trackUsed, all, high, highUsed, kFirstStageIou)) {
      tracks[t].filter.Correct(high[d].box);
      matched.push_back({t, high[d].entry});
    }
    for (auto [t, d] : Match(predicted, trackUsed, tracked, low, lowUsed, kSecondStageIou)) {
      tracks[t].filter.Correct(low[d].box);
      matched.push_back({t, low[d].entry});
    }
    for (size_t t = 0; t < tracks.size(); ++t) tracks[t].missed = trackUsed[t] ? 0 : tracks[t].missed + 1;
    for (size_t d = 0; d < high.size(); ++d) {
      if (highUsed[d] || high[d].prob < kNewTrackScore) continue;
      tracks.push_back(Track{handle->nextId++, Filter(high[d].box), 0});
      matched.push_back({tracks.size() - 1, high[d].entry});
      if (handle->nextId <= 0) handle->nextId = 1;  // identities stay positive
    }

    // Output in input order of the detections that made each track.
    std::stable_sort(matched.begin(), matched.end(), [](const Out& a, const Out& b) { return a.entry < b.entry; });
    int out = 0;
    for (const Out& m : matched) {
      if (out == BYTETRACKER_MAX_OBJECTS) break;
      const Box b = tracks[m.track].filter.Get();
      bytetracker_object_t& o = exchange->track_objects[out++];
      o = *m.entry;
      o.rect = {static_cast<float>(b.x), static_cast<float>(b.y), static_cast<float>(b.w), static_cast<float>(b.h)};
      o.track_id = tracks[m.track].id;
    }
    exchange->n_track_objects = out;

    std::erase_if(tracks, [&](const Track& t) { return t.missed > handle->maxMissed; });
  } catch (const std::exception&) {
    exchange->n_track_objects = 0;
  }
}
