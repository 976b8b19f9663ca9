/*
 * Reads raw frames on its own thread and passes them to a callback, with the thread's stop token
 * carrying the request to end. The token is looked at between transfers and cuts a search pause
 * short, while a transfer or a callback in progress finishes first. The buffer is reused, so a
 * consumer that needs a frame for longer has to copy it.
 */
#include "korvel/source.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/log.h"
#include "korvel/device.h"

namespace korvel {
namespace {

// Sleeps `d`; false when a stop was requested before or meanwhile.
bool Pause(const std::stop_token& stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;  // nobody notifies it: only a stop request ends the wait early
  std::unique_lock lock(mu);
  // The predicate stays false, so just the time-out or a stop request ends the wait.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void Source::Start(std::string label, int rawSize, Consumer consume) {
  // The thread owns its copies of the label and the consumer, and Read is static, so the loop
  // touches no member of Source.
  reader_ = std::jthread([label = std::move(label), rawSize, consume = std::move(consume)](std::stop_token stop) {
    Read(stop, label, rawSize, consume);
  });
}

void Source::Read(const std::stop_token& stop, const std::string& label, int rawSize, const Consumer& consume) {
  std::vector<uint8_t> raw(static_cast<size_t>(rawSize));
  std::unique_ptr<Device> camera;
  std::chrono::milliseconds pause = kSearchPauseFirst;
  std::string searchFailure;  // the reason last logged for not finding the camera
  while (!stop.stop_requested()) {
    if (!camera) {
      common::Result<std::unique_ptr<Device>> found = NewDevice();
      if (!found.ok()) {
        if (found.error().str() != searchFailure) {
          searchFailure = found.error().str();
          LOGF("[%s] camera not found: %s; searching on", label.c_str(), searchFailure.c_str());
        }
        if (!Pause(stop, pause)) return;
        pause = std::min(pause * 2, kSearchPauseMax);
        continue;
      }
      camera = std::move(*found);
      pause = kSearchPauseFirst;
      searchFailure.clear();
      LOGF("[%s] camera found at %s", label.c_str(), camera->usbDevice->Path().c_str());
    }
    susb::Transfer t = camera->usbDevice->BulkTransfer(camera->dataInEndpoint.Descriptor.EndpointAddress, raw);
    if (t.err) {
      LOGF("[%s] raw frame read failed: %s (count %d); searching the camera again", label.c_str(), t.err.c_str(),
           t.count);
      camera.reset();  // closing the file ends the claim
      continue;
    }
    if (t.count != rawSize) {
      LOGF("[%s] short raw frame: %d of %d bytes; searching the camera again", label.c_str(), t.count, rawSize);
      // After a short frame the file is still usable, so the interface is released and the driver
      // reconnected before it closes.
      camera->Close();
      camera.reset();
      continue;
    }
    if (!consume(raw)) return;
  }
}

}  // namespace korvel
