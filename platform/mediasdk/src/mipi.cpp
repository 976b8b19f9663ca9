// MIPI receiver: per device, reset and lane attribute.
#include <array>
#include <mutex>

#include "ax_mipi_api.h"
#include "capture.h"
#include "core.h"

using namespace mediasdk;

namespace {

struct Rx {
  bool ready = false;  // reset, then given its attribute
  AX_MIPI_RX_ATTR_T attr{};
};

// mu guards both members; up gates the per-device calls.
struct Receivers {
  std::mutex mu;
  bool up = false;
  std::array<Rx, AX_MIPI_RX_MAX_DEV_NUM> rx;
};

Receivers& TheReceivers() {
  static Receivers* r = new Receivers;  // lives for the process
  return *r;
}

// Locks the receivers itself, so it must not be called with mu held. Both DeInit and the reset
// hook use it, which leaves the same clean start.
void TearDown() {
  Receivers& r = TheReceivers();
  std::lock_guard lock(r.mu);
  r.up = false;
  r.rx = {};
}

ResetHookRegistrar resetMipi(40, TearDown);

AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_MIPI, code); }

// Data lanes and the clock lane on distinct physical lanes.
bool ValidLanes(const AX_MIPI_RX_ATTR_T& a) {
  if (a.eLaneNum != AX_MIPI_LANE_1 && a.eLaneNum != AX_MIPI_LANE_2 && a.eLaneNum != AX_MIPI_LANE_4) return false;
  // One bit per physical lane taken. Data lanes 0 and 1 with clock lane 2 bring it to 1, 3 and 7;
  // a second use of lane 1 finds its bit set and fails.
  unsigned used = 0;
  auto take = [&](AX_S8 lane) {
    if (lane < 0 || lane > AX_MIPI_MAX_LANE_NUM || (used & (1u << lane)) != 0) return false;
    used |= 1u << lane;
    return true;
  };
  for (int i = 0; i < a.eLaneNum; ++i) {
    if (!take(a.nLaneMap[i])) return false;
  }
  // The clock lane has the last slot of the map, however many data lanes are in use.
  return take(a.nLaneMap[AX_MIPI_MAX_LANE_NUM]);
}

// Runs body with the lock held, so body must not call TearDown, MipiReady or another OnRx. A
// receiver that is not up is reported before a bad device number.
template <class F>
AX_S32 OnRx(AX_U8 dev, F&& body) {
  Receivers& r = TheReceivers();
  std::lock_guard lock(r.mu);
  if (!r.up) return Status(AX_ERR_NOT_INIT);
  if (dev >= AX_MIPI_RX_MAX_DEV_NUM) return Status(AX_ERR_INVALID_ID);
  return body(r.rx[dev]);
}

}  // namespace

namespace mediasdk::capture {

// The answer holds for the moment of the call; a reset or DeInit can change it right after.
bool MipiReady(int dev) {
  Receivers& r = TheReceivers();
  std::lock_guard lock(r.mu);
  return r.up && dev >= 0 && dev < AX_MIPI_RX_MAX_DEV_NUM && r.rx[dev].ready;
}

}  // namespace mediasdk::capture

extern "C" {

AX_S32 AX_MIPI_RX_Init(AX_VOID) {
  // A non-zero result from Enter is returned in place of the work, before any state is touched.
  if (AX_S32 injected = Enter(__func__)) return injected;
  Receivers& r = TheReceivers();
  std::lock_guard lock(r.mu);
  r.up = true;
  return AX_SUCCESS;
}

AX_S32 AX_MIPI_RX_DeInit(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  TearDown();
  return AX_SUCCESS;
}

AX_S32 AX_MIPI_RX_Reset(AX_U8 nDevId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnRx(nDevId, [](Rx& rx) {
    // Clears ready as well, so the device needs SetAttr again before MipiReady accepts it.
    rx = Rx{};
    return AX_SUCCESS;
  });
}

AX_S32 AX_MIPI_RX_SetAttr(AX_U8 nDevId, const AX_MIPI_RX_ATTR_T* ptAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnRx(nDevId, [&](Rx& rx) {
    // A refused attribute leaves the device's earlier one, and its ready flag, in place.
    if (!ValidLanes(*ptAttr) || ptAttr->ePhySel < AX_MIPI_PHY_TYPE_DPHY || ptAttr->ePhySel > AX_MIPI_PHY_TYPE_CPHY ||
        ptAttr->eDataRate < AX_MIPI_DATA_RATE_80M || ptAttr->eDataRate > AX_MIPI_DATA_RATE_2500M) {
      return Status(AX_ERR_ILLEGAL_PARAM);
    }
    rx.attr = *ptAttr;
    rx.ready = true;
    return AX_SUCCESS;
  });
}

}  // extern "C"
