// Entry points of the encoder: the channel table and the ledger of packets handed out.
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "ax_venc_api.h"
#include "core.h"
#include "venc_chn.h"

using namespace mediasdk;
using mediasdk::venc::Channel;
using mediasdk::venc::Packet;

namespace {

struct Channels {
  std::mutex mu;
  bool up = false;
  std::array<std::shared_ptr<Channel>, AX_MAX_VENC_CHN_NUM> table;
};

// Packets handed out by AX_VENC_GetStream; it outlives channels, so a packet taken before its
// channel was destroyed can still be given back.
struct Ledger {
  std::mutex mu;
  std::map<std::pair<VENC_CHN, const AX_U8*>, std::unique_ptr<std::vector<uint8_t>>> packets;
};

Channels& TheChannels() {
  static Channels* c = new Channels;  // lives for the process
  return *c;
}
Ledger& TheLedger() {
  static Ledger* l = new Ledger;
  return *l;
}

AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_VENC, code); }
bool ValidChn(VENC_CHN c) { return c >= 0 && c < AX_MAX_VENC_CHN_NUM; }

AX_S32 Find(VENC_CHN chn, std::shared_ptr<Channel>* out) {
  Channels& c = TheChannels();
  std::lock_guard lock(c.mu);
  if (!c.up) return Status(AX_ERR_NOT_INIT);
  if (!ValidChn(chn)) return Status(AX_ERR_INVALID_CHNID);
  if (!c.table[chn]) return Status(AX_ERR_UNEXIST);
  *out = c.table[chn];
  return AX_SUCCESS;
}

template <class F>
AX_S32 OnChannel(VENC_CHN chn, F&& body) {
  return Guarded(AX_ID_VENC, [&] {
    std::shared_ptr<Channel> channel;
    if (AX_S32 s = Find(chn, &channel)) return s;
    return body(*channel);
  });
}

void TearDown(bool keepUp) {
  std::array<std::shared_ptr<Channel>, AX_MAX_VENC_CHN_NUM> channels;
  {
    Channels& c = TheChannels();
    std::lock_guard lock(c.mu);
    channels.swap(c.table);
    c.up = c.up && keepUp;
  }
  for (auto& ch : channels) {
    if (ch) ch->Shutdown();
  }
}

ResetHookRegistrar resetVenc(50, [] {
  TearDown(false);
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  l.packets.clear();
});
HandleCounterRegistrar countVenc([] {
  Channels& c = TheChannels();
  std::lock_guard lock(c.mu);
  uint32_t n = 0;
  for (auto& ch : c.table) n += ch ? 1 : 0;
  return n;
});

}  // namespace

extern "C" {

AX_S32 AX_VENC_Init(const AX_VENC_MOD_ATTR_T* pModAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pModAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  if (pModAttr->enVencType < AX_VENC_VIDEO_ENCODER || pModAttr->enVencType > AX_VENC_MULTI_ENCODER) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  Channels& c = TheChannels();
  std::lock_guard lock(c.mu);
  c.up = true;
  return AX_SUCCESS;
}

AX_S32 AX_VENC_Deinit(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return Guarded(AX_ID_VENC, [] {
    TearDown(false);
    return AX_SUCCESS;
  });
}

AX_S32 AX_VENC_CreateChn(VENC_CHN VeChn, const AX_VENC_CHN_ATTR_T* pstAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return Guarded(AX_ID_VENC, [&] {
    if (AX_S32 s = venc::CheckAttr(pstAttr->stVencAttr)) return s;
    if (AX_S32 s = venc::CheckRcMode(pstAttr->stVencAttr.enType, pstAttr->stRcAttr.enRcMode)) return s;
    Channels& c = TheChannels();
    std::lock_guard lock(c.mu);
    if (!c.up) return Status(AX_ERR_NOT_INIT);
    if (!ValidChn(VeChn)) return Status(AX_ERR_INVALID_CHNID);
    if (c.table[VeChn]) return Status(AX_ERR_EXIST);
    c.table[VeChn] = std::make_shared<Channel>(VeChn, *pstAttr);
    return AX_SUCCESS;
  });
}

AX_S32 AX_VENC_DestroyChn(VENC_CHN VeChn) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return Guarded(AX_ID_VENC, [&] {
    std::shared_ptr<Channel> channel;
    {
      Channels& c = TheChannels();
      std::lock_guard lock(c.mu);
      if (!c.up) return Status(AX_ERR_NOT_INIT);
      if (!ValidChn(VeChn)) return Status(AX_ERR_INVALID_CHNID);
      if (!c.table[VeChn]) return Status(AX_ERR_UNEXIST);
      channel.swap(c.table[VeChn]);
    }
    channel->Shutdown();  // ends calls still waiting on it; they hold their own reference
    return AX_SUCCESS;
  });
}

AX_S32 AX_VENC_StartRecvFrame(VENC_CHN VeChn, const AX_VENC_RECV_PIC_PARAM_T* pstRecvParam) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstRecvParam == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnChannel(VeChn, [&](Channel& ch) { return ch.StartRecv(pstRecvParam->s32RecvPicNum); });
}

AX_S32 AX_VENC_StopRecvFrame(VENC_CHN VeChn) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnChannel(VeChn, [&](Channel& ch) { return ch.StopRecv(); });
}

AX_S32 AX_VENC_SendFrame(VENC_CHN VeChn, const AX_VIDEO_FRAME_INFO_T* pstFrame, AX_S32 s32MilliSec) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstFrame == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnChannel(VeChn, [&](Channel& ch) { return ch.Send(pstFrame->stVFrame, s32MilliSec); });
}

AX_S32 AX_VENC_GetStream(VENC_CHN VeChn, AX_VENC_STREAM_T* pstStream, AX_S32 s32MilliSec) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstStream == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnChannel(VeChn, [&](Channel& ch) {
    Packet pkt;
    if (AX_S32 s = ch.Take(&pkt, s32MilliSec)) return s;
    pstStream->stPack = pkt.pack;
    pstStream->stPack.pu8Addr = pkt.bytes->data();
    pstStream->stPack.ulPhyAddr = 0;
    Ledger& l = TheLedger();
    std::lock_guard lock(l.mu);
    l.packets[{VeChn, pkt.bytes->data()}] = std::move(pkt.bytes);
    return AX_SUCCESS;
  });
}

AX_S32 AX_VENC_ReleaseStream(VENC_CHN VeChn, const AX_VENC_STREAM_T* pstStream) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstStream == nullptr) return Status(AX_ERR_NULL_PTR);
  if (!ValidChn(VeChn)) return Status(AX_ERR_INVALID_CHNID);
  return Guarded(AX_ID_VENC, [&] {
    std::unique_ptr<std::vector<uint8_t>> bytes;
    {
      Ledger& l = TheLedger();
      std::lock_guard lock(l.mu);
      // Only a packet this channel handed out, once.
      auto it = l.packets.find({VeChn, pstStream->stPack.pu8Addr});
      if (it == l.packets.end()) return Status(AX_ERR_ILLEGAL_PARAM);
      bytes = std::move(it->second);
      l.packets.erase(it);
    }
    return AX_SUCCESS;
  });
}

AX_S32 AX_VENC_GetChnAttr(VENC_CHN VeChn, AX_VENC_CHN_ATTR_T* pstAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnChannel(VeChn, [&](Channel& ch) { return ch.GetAttr(pstAttr); });
}

AX_S32 AX_VENC_SetChnAttr(VENC_CHN VeChn, const AX_VENC_CHN_ATTR_T* pstAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnChannel(VeChn, [&](Channel& ch) { return ch.SetAttr(*pstAttr); });
}

AX_S32 AX_VENC_GetRcParam(VENC_CHN VeChn, AX_VENC_RC_PARAM_T* pstRcParam) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstRcParam == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnChannel(VeChn, [&](Channel& ch) { return ch.GetRc(pstRcParam); });
}

AX_S32 AX_VENC_SetRcParam(VENC_CHN VeChn, const AX_VENC_RC_PARAM_T* pstRcParam) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstRcParam == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnChannel(VeChn, [&](Channel& ch) { return ch.SetRc(*pstRcParam); });
}

AX_S32 AX_VENC_RequestIDR(VENC_CHN VeChn, AX_BOOL /*bInstant*/) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnChannel(VeChn, [&](Channel& ch) {
    ch.RequestIdr();
    return AX_SUCCESS;
  });
}

}  // extern "C"
