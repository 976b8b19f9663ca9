// Entry points of the encoder: the channel table and the ledger of packets handed out.
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "ax_venc_api.h"
#include "core.h"
#include "handle_table.h"
#include "venc_channel.h"

using namespace mediasdk;
using mediasdk::venc::Channel;
using mediasdk::venc::Packet;

namespace {

using Channels = HandleTable<Channel, AX_MAX_VENC_CHN_NUM>;

// Packets handed out by AX_VENC_GetStream; it outlives channels, so a packet taken before its
// channel was destroyed can still be given back.
struct Ledger {
  std::mutex mu;
  // Keyed by channel and the address of the first byte, the one thing a caller must give back. The
  // vector sits behind a unique_ptr, so that address stays the same while ownership moves from the
  // packet into the ledger and out again.
  std::map<std::pair<VENC_CHN, const AX_U8*>, std::unique_ptr<std::vector<uint8_t>>> packets;
};

// Built on first use and never deleted, so no destructor runs at process exit while another thread
// may still be using a channel.
Channels& TheChannels() {
  static Channels* c = new Channels(AX_ID_VENC, AX_ERR_INVALID_CHNID);  // lives for the process
  return *c;
}
Ledger& TheLedger() {
  static Ledger* l = new Ledger;
  return *l;
}

AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_VENC, code); }

// Channels go first, since a live one could still add packets through AX_VENC_GetStream. Clearing
// the ledger frees the buffers, so every packet address handed out before the reset is dead
// afterwards.
ResetHookRegistrar resetVenc(50, [] {
  TheChannels().TearDown();
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  l.packets.clear();
});
// Counts channels only; packets still in the ledger do not show.
HandleCounterRegistrar countVenc([] { return TheChannels().Count(); });

}  // namespace

extern "C" {

AX_S32 AX_VENC_Init(const AX_VENC_MOD_ATTR_T* pModAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pModAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  // The range test accepts whatever lies between the two enumerators, so it depends on their order
  // in the enum. It runs before Open, so a refused attribute does not open the table.
  if (pModAttr->enVencType < AX_VENC_VIDEO_ENCODER || pModAttr->enVencType > AX_VENC_MULTI_ENCODER) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  TheChannels().Open();
  return AX_SUCCESS;
}

AX_S32 AX_VENC_Deinit(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return Guarded(AX_ID_VENC, [] {
    // The ledger is left alone, so packets taken earlier stay readable until they are released,
    // unlike in the reset hook above.
    TheChannels().TearDown();
    return AX_SUCCESS;
  });
}

AX_S32 AX_VENC_CreateChn(VENC_CHN VeChn, const AX_VENC_CHN_ATTR_T* pstAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return Guarded(AX_ID_VENC, [&] {
    if (AX_S32 s = venc::CheckAttr(pstAttr->stVencAttr)) return s;
    // The rate control mode is judged together with the payload type, so the attribute holding
    // that type is checked first. Both checks precede the construction of a Channel.
    if (AX_S32 s = venc::CheckRcMode(pstAttr->stVencAttr.enType, pstAttr->stRcAttr.enRcMode)) return s;
    return TheChannels().Create(VeChn, [&] { return std::make_shared<Channel>(VeChn, *pstAttr); });
  });
}

AX_S32 AX_VENC_DestroyChn(VENC_CHN VeChn) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return TheChannels().Destroy(VeChn);
}

AX_S32 AX_VENC_StartRecvFrame(VENC_CHN VeChn, const AX_VENC_RECV_PIC_PARAM_T* pstRecvParam) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstRecvParam == nullptr) return Status(AX_ERR_NULL_PTR);
  return TheChannels().On(VeChn, [&](Channel& ch) { return ch.StartRecv(pstRecvParam->s32RecvPicNum); });
}

AX_S32 AX_VENC_StopRecvFrame(VENC_CHN VeChn) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return TheChannels().On(VeChn, [&](Channel& ch) { return ch.StopRecv(); });
}

AX_S32 AX_VENC_SendFrame(VENC_CHN VeChn, const AX_VIDEO_FRAME_INFO_T* pstFrame, AX_S32 s32MilliSec) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstFrame == nullptr) return Status(AX_ERR_NULL_PTR);
  // Only the inner frame goes on to the channel; the pool and module ids around it are not used.
  return TheChannels().On(VeChn, [&](Channel& ch) { return ch.Send(pstFrame->stVFrame, s32MilliSec); });
}

AX_S32 AX_VENC_GetStream(VENC_CHN VeChn, AX_VENC_STREAM_T* pstStream, AX_S32 s32MilliSec) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstStream == nullptr) return Status(AX_ERR_NULL_PTR);
  return TheChannels().On(VeChn, [&](Channel& ch) {
    Packet pkt;
    // On failure the caller's structure is untouched and the ledger gains nothing.
    if (AX_S32 s = ch.Take(&pkt, s32MilliSec)) return s;
    pstStream->stPack = pkt.pack;
    // The caller gets the address of the buffer itself, which the ledger keeps alive from here
    // until AX_VENC_ReleaseStream or a reset.
    pstStream->stPack.pu8Addr = pkt.bytes->data();
    pstStream->stPack.ulPhyAddr = 0;
    Ledger& l = TheLedger();
    // Locked only after Take has returned, so a call waiting for a packet does not hold up others
    // that release theirs.
    std::lock_guard lock(l.mu);
    // std::move is only a cast here; the pointer leaves pkt when the assignment itself runs, after
    // the key has been computed from it. Two live buffers with content never share an address, so
    // no packet still held is overwritten.
    l.packets[{VeChn, pkt.bytes->data()}] = std::move(pkt.bytes);
    return AX_SUCCESS;
  });
}

AX_S32 AX_VENC_ReleaseStream(VENC_CHN VeChn, const AX_VENC_STREAM_T* pstStream) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstStream == nullptr) return Status(AX_ERR_NULL_PTR);
  // The channel is not looked up, because it may have been destroyed while the caller kept the
  // packet.
  if (!Channels::ValidId(VeChn)) return Status(AX_ERR_INVALID_CHNID);
  return Guarded(AX_ID_VENC, [&] {
    // Declared outside the locked block so that the buffer is freed after the ledger's lock is
    // dropped.
    std::unique_ptr<std::vector<uint8_t>> bytes;
    {
      Ledger& l = TheLedger();
      std::lock_guard lock(l.mu);
      // Only a packet this channel handed out, once.
      auto it = l.packets.find({VeChn, pstStream->stPack.pu8Addr});
      // A packet taken from channel 2 is refused when given back to channel 3, accepted once for
      // channel 2, and refused the second time because its record is gone.
      if (it == l.packets.end()) return Status(AX_ERR_ILLEGAL_PARAM);
      // Moved out before the erase, which would otherwise free the buffer under the lock.
      bytes = std::move(it->second);
      l.packets.erase(it);
    }
    return AX_SUCCESS;
  });
}

AX_S32 AX_VENC_GetChnAttr(VENC_CHN VeChn, AX_VENC_CHN_ATTR_T* pstAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return TheChannels().On(VeChn, [&](Channel& ch) { return ch.GetAttr(pstAttr); });
}

AX_S32 AX_VENC_SetChnAttr(VENC_CHN VeChn, const AX_VENC_CHN_ATTR_T* pstAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return TheChannels().On(VeChn, [&](Channel& ch) { return ch.SetAttr(*pstAttr); });
}

AX_S32 AX_VENC_GetRcParam(VENC_CHN VeChn, AX_VENC_RC_PARAM_T* pstRcParam) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstRcParam == nullptr) return Status(AX_ERR_NULL_PTR);
  return TheChannels().On(VeChn, [&](Channel& ch) { return ch.GetRc(pstRcParam); });
}

AX_S32 AX_VENC_SetRcParam(VENC_CHN VeChn, const AX_VENC_RC_PARAM_T* pstRcParam) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstRcParam == nullptr) return Status(AX_ERR_NULL_PTR);
  return TheChannels().On(VeChn, [&](Channel& ch) { return ch.SetRc(*pstRcParam); });
}

AX_S32 AX_VENC_RequestIDR(VENC_CHN VeChn, AX_BOOL /*bInstant*/) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  // The caller's flag has no effect: each request is passed on in the same way. RequestIdr reports
  // nothing, so the callback answers success itself.
  return TheChannels().On(VeChn, [&](Channel& ch) {
    ch.RequestIdr();
    return AX_SUCCESS;
  });
}

}  // extern "C"
