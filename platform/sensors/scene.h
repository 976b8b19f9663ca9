// The picture a sensor stand-in sees: a synthetic aerial scene (textured fields, roads and a
// river panning slowly past, vehicles of distinct colours driving over it), or the frames of a
// video file. Both render YUV 4:2:0 semi-planar (luma plane, U,V pairs) at any even size.
// Each object is used from one thread (the capture pipe's producer).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace sensors {

class Scene {
 public:
  // The scene `tSec` seconds after the stream started, into luma (CV_8UC1) and chroma (CV_8UC2,
  // half size) planes. The ground is made anew when the size changes. With `boxes`, the upright
  // bounding boxes of the vehicles' bodies (shadows left out) as drawn, cut to the picture, one
  // per vehicle in a fixed order (empty while a vehicle is out of the picture).
  void Render(double tSec, cv::Mat& luma, cv::Mat& chroma, std::vector<cv::Rect>* boxes = nullptr);

 private:
  struct Vehicle {
    cv::Point2d start;     // ground position at t = 0, pixels of the ground tile
    cv::Point2d velocity;  // pixels per second over the ground
    cv::Scalar yuv;
  };

  void Build(cv::Size size);
  // Draws the vehicle and returns its body's bounding box.
  cv::Rect DrawVehicle(const Vehicle& v, cv::Point2d at, cv::Mat& luma, cv::Mat& chroma) const;

  cv::Size size_;
  cv::Mat groundY_, groundUV_;  // one period of the ground, the frame's size
  std::vector<Vehicle> vehicles_;
};

class VideoFile {
 public:
  explicit VideoFile(std::string path);
  ~VideoFile();
  VideoFile(const VideoFile&) = delete;
  VideoFile& operator=(const VideoFile&) = delete;

  // The file's next frame scaled to the planes' size (the file plays in a loop). False while the
  // file cannot be played; it is opened again at most once a second, and the change between
  // playing and failing is logged once each way.
  bool Next(cv::Mat& luma, cv::Mat& chroma);

 private:
  struct Codec;

  bool Open(std::string* why);
  bool Decode(std::string* why, bool mayReopen);
  void Failed(const std::string& why);

  std::string path_;
  std::unique_ptr<Codec> codec_;
  bool failing_ = false;
  std::chrono::steady_clock::time_point retryAt_{};
};

}  // namespace sensors
