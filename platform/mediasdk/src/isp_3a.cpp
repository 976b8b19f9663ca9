// The SDK's AE and AWB algorithms. AE meters: it turns the picture's mean luma into a lux
// figure and reports the exposure the sensor has (read through the sensor table registered with
// it); it does not steer the exposure, which stays the sensor's (and the program's) to set. AWB
// reports neutral gains for a grey world.
#include <algorithm>
#include <array>
#include <mutex>

#include "ax_isp_api.h"
#include "ax_vin_api.h"
#include "core.h"

using namespace mediasdk;

namespace {

// Lux of a picture: kLuxPerLevel2 times the square of its mean luma above black (16), so that
// mid-grey (128) reads about 500,000 and black 0.
constexpr double kBlackLuma = 16;
constexpr double kLuxPerLevel2 = 40;

struct AePipe {
  const AX_SENSOR_REGISTER_FUNC_T* sensor = nullptr;
  bool inited = false;
};

struct Alg {
  std::mutex mu;
  std::array<AePipe, AX_VIN_MAX_PIPE_NUM> ae;
  std::array<bool, AX_VIN_MAX_PIPE_NUM> awb{};
};

Alg& TheAlg() {
  static Alg* a = new Alg;  // lives for the process
  return *a;
}

ResetHookRegistrar resetAlg(49, [] {
  Alg& a = TheAlg();
  std::lock_guard lock(a.mu);
  a.ae = {};
  a.awb = {};
});

AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_ISP, code); }

// The sensor registered with AE for the pipe, or the reason there is none.
AX_S32 AeSensor(AX_U8 pipe, const AX_SENSOR_REGISTER_FUNC_T** sensor) {
  if (pipe >= AX_VIN_MAX_PIPE_NUM) return Status(AX_ERR_INVALID_ID);
  Alg& a = TheAlg();
  std::lock_guard lock(a.mu);
  if (a.ae[pipe].sensor == nullptr) return Status(AX_ERR_NOT_PERM);
  *sensor = a.ae[pipe].sensor;
  return AX_SUCCESS;
}

void Exposure(AX_U8 pipe, const AX_SENSOR_REGISTER_FUNC_T* sensor, AX_ISP_AE_RESULT_T* r) {
  AX_SNS_PARAMS_T params{};
  if (sensor->pfn_sensor_get_params != nullptr && sensor->pfn_sensor_get_params(pipe, &params) == AX_SUCCESS) {
    r->nIntTime = params.sns_ae_param.nIntTime;
    r->fAGain = params.sns_ae_param.fAGain;
    r->fDGain = params.sns_ae_param.fDGain;
  }
}

}  // namespace

extern "C" {

AX_S32 AX_ISP_ALG_AeRegisterSensor(AX_U8 nPipeId, const AX_SENSOR_REGISTER_FUNC_T* ptSnsFuncs) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptSnsFuncs == nullptr) return Status(AX_ERR_NULL_PTR);
  if (nPipeId >= AX_VIN_MAX_PIPE_NUM) return Status(AX_ERR_INVALID_ID);
  Alg& a = TheAlg();
  std::lock_guard lock(a.mu);
  if (a.ae[nPipeId].sensor != nullptr) return Status(AX_ERR_EXIST);
  a.ae[nPipeId] = AePipe{.sensor = ptSnsFuncs};
  return AX_SUCCESS;
}

AX_S32 AX_ISP_ALG_AeUnRegisterSensor(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (nPipeId >= AX_VIN_MAX_PIPE_NUM) return Status(AX_ERR_INVALID_ID);
  Alg& a = TheAlg();
  std::lock_guard lock(a.mu);
  if (a.ae[nPipeId].sensor == nullptr) return Status(AX_ERR_UNEXIST);
  a.ae[nPipeId] = AePipe{};
  return AX_SUCCESS;
}

AX_S32 AX_ISP_ALG_AeInit(AX_U8 nPipeId, AX_ISP_AE_RESULT_T* ptResult) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptResult == nullptr) return Status(AX_ERR_NULL_PTR);
  const AX_SENSOR_REGISTER_FUNC_T* sensor = nullptr;
  if (AX_S32 s = AeSensor(nPipeId, &sensor)) return s;
  *ptResult = AX_ISP_AE_RESULT_T{};
  Exposure(nPipeId, sensor, ptResult);
  Alg& a = TheAlg();
  std::lock_guard lock(a.mu);
  a.ae[nPipeId].inited = true;
  return AX_SUCCESS;
}

AX_S32 AX_ISP_ALG_AeRun(AX_U8 nPipeId, const AX_ISP_AE_STAT_INFO_T* ptStat, AX_ISP_AE_RESULT_T* ptResult) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptStat == nullptr || ptResult == nullptr) return Status(AX_ERR_NULL_PTR);
  const AX_SENSOR_REGISTER_FUNC_T* sensor = nullptr;
  if (AX_S32 s = AeSensor(nPipeId, &sensor)) return s;
  const double above = std::max(0.0, static_cast<double>(ptStat->fMeanLuma) - kBlackLuma);
  *ptResult = AX_ISP_AE_RESULT_T{};
  ptResult->nLux = static_cast<AX_U32>(kLuxPerLevel2 * above * above + 0.5);
  Exposure(nPipeId, sensor, ptResult);
  return AX_SUCCESS;
}

AX_S32 AX_ISP_ALG_AeDeInit(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (nPipeId >= AX_VIN_MAX_PIPE_NUM) return Status(AX_ERR_INVALID_ID);
  Alg& a = TheAlg();
  std::lock_guard lock(a.mu);
  a.ae[nPipeId].inited = false;
  return AX_SUCCESS;
}

AX_S32 AX_ISP_ALG_AeCtrl(AX_U8 nPipeId, AX_U32 /*nCmd*/, AX_VOID* /*pData*/) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (nPipeId >= AX_VIN_MAX_PIPE_NUM) return Status(AX_ERR_INVALID_ID);
  return Status(AX_ERR_NOT_SUPPORT);  // no run-time commands
}

AX_S32 AX_ISP_ALG_AwbInit(AX_U8 nPipeId, AX_ISP_AWB_RESULT_T* ptResult) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptResult == nullptr) return Status(AX_ERR_NULL_PTR);
  if (nPipeId >= AX_VIN_MAX_PIPE_NUM) return Status(AX_ERR_INVALID_ID);
  *ptResult = AX_ISP_AWB_RESULT_T{1, 1, 1};
  Alg& a = TheAlg();
  std::lock_guard lock(a.mu);
  a.awb[nPipeId] = true;
  return AX_SUCCESS;
}

AX_S32 AX_ISP_ALG_AwbRun(AX_U8 nPipeId, const AX_ISP_AWB_STAT_INFO_T* ptStat, AX_ISP_AWB_RESULT_T* ptResult) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptStat == nullptr || ptResult == nullptr) return Status(AX_ERR_NULL_PTR);
  if (nPipeId >= AX_VIN_MAX_PIPE_NUM) return Status(AX_ERR_INVALID_ID);
  *ptResult = AX_ISP_AWB_RESULT_T{1, 1, 1};  // the pictures arrive balanced
  return AX_SUCCESS;
}

AX_S32 AX_ISP_ALG_AwbDeInit(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (nPipeId >= AX_VIN_MAX_PIPE_NUM) return Status(AX_ERR_INVALID_ID);
  Alg& a = TheAlg();
  std::lock_guard lock(a.mu);
  a.awb[nPipeId] = false;
  return AX_SUCCESS;
}

}  // extern "C"
