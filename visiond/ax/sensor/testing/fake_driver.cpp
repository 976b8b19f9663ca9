// A driver library for the sensor package's tests: it records what it is asked and answers
// from settings the test makes through TestFakeDriver(). It has no temperature entry. Built as
// libsns_fake.so (table gSnsfakeObj) and, without its table, as libsns_notable.so.
#include <cstring>

#include "fake_driver.h"

extern "C" {

__attribute__((visibility("default"))) FakeDriverState* TestFakeDriver() {
  static FakeDriverState state;
  return &state;
}

}  // extern "C"

namespace {

AX_S32 ChipId(AX_U8, AX_S32* id) {
  *id = 0x1234;
  return 0;
}
AX_S32 Reset(AX_U8) {
  ++TestFakeDriver()->resets;
  return 0;
}
AX_S32 Bus(AX_U8, AX_U8 bus) {
  TestFakeDriver()->bus = bus;
  return TestFakeDriver()->busAnswer;
}
AX_S32 MirrorFlip(AX_U8, AX_SNS_MIRRORFLIP_TYPE_E mode) {
  TestFakeDriver()->mirrorFlip = mode;
  return 0;
}
AX_S32 Params(AX_U8, AX_SNS_PARAMS_T* p) {
  std::memset(p, 0, sizeof *p);
  p->sns_dev_attr.fFrameRate = 30;
  return 0;
}
AX_S32 Fps(AX_U8, AX_F32 fps, AX_SNS_PARAMS_T* p) {
  TestFakeDriver()->fps = fps;
  return p->sns_dev_attr.fFrameRate == 30 ? 0 : 1;  // the parameters come back as read
}
AX_S32 GetIntTime(AX_U8, AX_SNS_AE_SHUTTER_CFG_T* cfg) {
  std::memset(cfg, 0, sizeof *cfg);
  cfg->nIntTime[0] = TestFakeDriver()->intTimeUs;
  return 0;
}
AX_S32 SetIntTime(AX_U8, const AX_SNS_AE_SHUTTER_CFG_T* cfg) {
  TestFakeDriver()->intTimeUs = cfg->nIntTime[0];
  return 0;
}

}  // namespace

#ifndef FAKE_WITHOUT_TABLE
extern "C" __attribute__((visibility("default"))) AX_SENSOR_REGISTER_FUNC_T gSnsfakeObj;
AX_SENSOR_REGISTER_FUNC_T gSnsfakeObj = {
    .pfn_sensor_reset = Reset,
    .pfn_sensor_chipid = ChipId,
    .pfn_sensor_set_bus_info = Bus,
    .pfn_sensor_mirror_flip = MirrorFlip,
    .pfn_sensor_get_params = Params,
    .pfn_sensor_set_fps = Fps,
    .pfn_sensor_get_integration_time = GetIntTime,
    .pfn_sensor_set_integration_time = SetIntTime,
};
#endif
