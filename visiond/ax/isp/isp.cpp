#include "visiond/ax/isp/isp.h"

namespace isp {
namespace {

// The callback tables the ISP keeps pointers to: they live for the process.
constexpr AX_ISP_AE_REGFUNCS_T kAeFuncs{
    .pfnAe_Init = AX_ISP_ALG_AeInit,
    .pfnAe_Run = AX_ISP_ALG_AeRun,
    .pfnAe_Exit = AX_ISP_ALG_AeDeInit,
    .pfnAe_Ctrl = AX_ISP_ALG_AeCtrl,
};
constexpr AX_ISP_AWB_REGFUNCS_T kAwbFuncs{
    .pfnAwb_Init = AX_ISP_ALG_AwbInit,
    .pfnAwb_Run = AX_ISP_ALG_AwbRun,
    .pfnAwb_Exit = AX_ISP_ALG_AwbDeInit,
};

AX_U8 Byte(int v) { return static_cast<AX_U8>(v); }

ax::Error Isp(AX_S32 status) {
  if (status == AX_SUCCESS) return {};
  return ax::Error::Sdk("ISP", status);
}

}  // namespace

ax::Error Open(int pipe) { return Isp(AX_ISP_Open(Byte(pipe))); }
ax::Error Close(int pipe) { return Isp(AX_ISP_Close(Byte(pipe))); }

ax::Error LoadBinParams(int pipe, const std::string& path) {
  return Isp(AX_ISP_LoadBinParams(Byte(pipe), path.c_str()));
}

ax::Error LoadBinParams3A(int pipe, const std::string& path) {
  return Isp(AX_ISP_3A_LoadBinParams(Byte(pipe), path.c_str()));
}

ax::Error Run(int pipe) { return Isp(AX_ISP_Run(Byte(pipe))); }

ax::Error RegisterAeAlgLib(int pipe, void* snsFuncs) {
  if (ax::Error err =
          Isp(AX_ISP_ALG_AeRegisterSensor(Byte(pipe), static_cast<const AX_SENSOR_REGISTER_FUNC_T*>(snsFuncs)))) {
    return err;
  }
  return Isp(AX_ISP_RegisterAeLibCallback(Byte(pipe), &kAeFuncs));
}

ax::Error UnRegisterAeAlgLib(int pipe) {
  if (ax::Error err = Isp(AX_ISP_ALG_AeUnRegisterSensor(Byte(pipe)))) return err;
  return Isp(AX_ISP_UnRegisterAeLibCallback(Byte(pipe)));
}

ax::Error RegisterAwbAlgLib(int pipe) { return Isp(AX_ISP_RegisterAwbLibCallback(Byte(pipe), &kAwbFuncs)); }
ax::Error UnRegisterAwbAlgLib(int pipe) { return Isp(AX_ISP_UnRegisterAwbLibCallback(Byte(pipe))); }

}  // namespace isp
