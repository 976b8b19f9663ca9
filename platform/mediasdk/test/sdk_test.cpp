// The stand-in SDK through its C interface: the test hooks, memory addresses, and IVPS groups
// driven from many threads at once (the test the sanitizers lean on).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "ax_ivps_api.h"
#include "ax_sys_api.h"
#include "ax_test.h"
#include "testing/pictures.h"
#include "testing/wait.h"

namespace {

// The tests call the C functions directly and judge them by status codes, by the bytes left in the
// blocks and by the library's in-use counters. One fixture resets the library, initialises it for
// each test and checks afterwards that nothing is still held. Frames are built on pool blocks and
// handed to IVPS groups; the sender then drops its own reference, so a block returns to its pool
// once the groups and readers have let go too. The threaded tests end their blocked readers by
// taking the group away from under them.
constexpr AX_S32 kFlowEnd = AX_DEF_ERR(AX_ID_IVPS, AX_ERR_FLOW_END);

class Sdk : public ::testing::Test {
 protected:
  // AX_TEST_Reset leaves IVPS uninitialised, as the last test shows, so it has to come before the
  // two Init calls.
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_EQ(AX_SYS_Init(), 0);
    ASSERT_EQ(AX_IVPS_Init(), 0);
  }
  void TearDown() override {
    AX_IVPS_Deinit();  // stops every worker, giving back what the groups hold
    // The counters are read between Deinit and Reset: earlier, groups could still hold queued
    // frames; later, Reset would have freed a leaked block and hidden it.
    EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
    EXPECT_EQ(AX_TEST_HandlesInUse(), 0u);
    AX_TEST_Reset();
  }

  static AX_POOL Pool(AX_U64 blkSize, AX_U32 count) { return testkit::pictures::Pool(blkSize, count); }

  // A grey NV12 frame on a new block of the pool (cheap: the busy tests make many).
  static AX_VIDEO_FRAME_T Frame(AX_POOL pool, AX_U32 w, AX_U32 h, AX_U64 pts) {
    AX_VIDEO_FRAME_T f = testkit::pictures::BlockFrame(pool, static_cast<int>(w), static_cast<int>(h));
    // When the pool is empty the frame goes back without being filled, so callers that may run the
    // pool dry must check u32BlkId[0] before using it.
    if (f.u32BlkId[0] == AX_INVALID_BLOCKID) return f;
    // One fill serves both planes, since 128 is mid grey in luma and neutral in chroma.
    std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(f.u64VirAddr[0])), 128, f.u32FrameSize);
    f.u64PTS = pts;
    return f;
  }

  // Returns void because the ASSERT macros need it; a failure leaves this helper but not the test
  // that called it.
  static void Group(IVPS_GRP g, AX_U8 depth, AX_POOL pool) {
    AX_IVPS_GRP_ATTR_T ga{};
    ASSERT_EQ(AX_IVPS_CreateGrp(g, &ga), 0);
    AX_IVPS_PIPELINE_ATTR_T a{};
    a.tFbInfo.PoolId = pool;
    a.nOutChnNum = 1;
    a.nOutFifoDepth[0] = depth;
    ASSERT_EQ(AX_IVPS_SetPipelineAttr(g, &a), 0);
    ASSERT_EQ(AX_IVPS_StartGrp(g), 0);
    ASSERT_EQ(AX_IVPS_EnableChn(g, 0), 0);
  }
};

TEST_F(Sdk, InjectedFailuresAnswerTheNextCallsInTurn) {
  // The log is compared whole below, so anything the fixture's set-up put there has to go first.
  AX_TEST_ClearCallLog();
  ASSERT_EQ(AX_TEST_InjectFailure("AX_POOL_Init", 7), 0);
  ASSERT_EQ(AX_TEST_InjectFailure("AX_POOL_Init", 8), 0);
  EXPECT_EQ(AX_POOL_Init(), 7);
  EXPECT_EQ(AX_POOL_Init(), 8);
  EXPECT_NE(AX_POOL_Init(), 8);                            // no plan: the call's own answer
  EXPECT_NE(AX_TEST_InjectFailure("AX_POOL_Init", 0), 0);  // 0 is no failure
  // AX_POOL_GetBlock answers a block id, not a status, so the failure is expected as the invalid
  // id rather than as 1.
  AX_TEST_InjectFailure("AX_POOL_GetBlock", 1);
  EXPECT_EQ(AX_POOL_GetBlock(AX_INVALID_POOLID, 1, nullptr), AX_INVALID_BLOCKID);
  // Calls answered by an injected failure are logged like the others, while the AX_TEST_ hooks
  // leave no entry.
  EXPECT_EQ(AX_TEST_CallLog(),
            (std::vector<std::string>{"AX_POOL_Init", "AX_POOL_Init", "AX_POOL_Init", "AX_POOL_GetBlock"}));
  EXPECT_EQ(AX_TEST_GetCall(99), nullptr);
}

TEST_F(Sdk, EveryBlockHasItsOwn32BitAddressResolvingToItsMemory) {
  const AX_POOL p = Pool(100000, 16);
  ASSERT_NE(p, AX_INVALID_POOLID);
  std::set<AX_U64> addrs;
  std::vector<AX_BLK> blocks;
  for (int i = 0; i < 16; ++i) {
    const AX_BLK b = AX_POOL_GetBlock(p, 100000, nullptr);
    ASSERT_NE(b, AX_INVALID_BLOCKID);
    ASSERT_NE(b, 0u);
    const AX_U64 phys = AX_POOL_Handle2PhysAddr(b);
    EXPECT_GT(phys, 0u);
    // The whole block must lie below 4 GiB: its last byte may be at 0xFFFFFFFF at most.
    EXPECT_LE(phys + 100000, 0x100000000u);
    EXPECT_TRUE(addrs.insert(phys).second);
    blocks.push_back(b);
  }
  EXPECT_EQ(AX_POOL_GetBlock(p, 1, nullptr), AX_INVALID_BLOCKID);  // all taken
  // Copying through physical addresses reaches the blocks' own memory, and never past it: a block
  // holds whole 32 KiB units, as on the device (100000 bytes take 131072).
  auto* a = static_cast<uint8_t*>(AX_POOL_GetBlockVirAddr(blocks[0]));
  auto* b = static_cast<uint8_t*>(AX_POOL_GetBlockVirAddr(blocks[1]));
  std::memset(a, 0x11, 100000);
  // Starting 10 bytes in, 99990 bytes end exactly where the 0x11 fill ends, so b[99989] is the
  // last byte copied.
  EXPECT_EQ(AX_IVPS_CmmCopy(AX_POOL_Handle2PhysAddr(blocks[0]) + 10, AX_POOL_Handle2PhysAddr(blocks[1]), 99990), 0);
  EXPECT_EQ(b[0], 0x11);
  EXPECT_EQ(b[99989], 0x11);
  // 10 + 131062 = 131072 reaches the very end of the source block; one byte more, on the next
  // line, is refused.
  EXPECT_EQ(AX_IVPS_CmmCopy(AX_POOL_Handle2PhysAddr(blocks[0]) + 10, AX_POOL_Handle2PhysAddr(blocks[1]), 131062), 0);
  EXPECT_NE(AX_IVPS_CmmCopy(AX_POOL_Handle2PhysAddr(blocks[0]) + 10, AX_POOL_Handle2PhysAddr(blocks[1]), 131063), 0);
  EXPECT_NE(AX_IVPS_CmmCopy(0x1000, AX_POOL_Handle2PhysAddr(blocks[1]), 16), 0);  // not SDK memory
  for (AX_BLK blk : blocks) EXPECT_EQ(AX_POOL_ReleaseBlock(blk), 0);
  EXPECT_EQ(AX_POOL_Handle2PhysAddr(blocks[0]), 0u);  // a free block resolves to nothing
}

TEST_F(Sdk, FramesOutsideSdkMemoryAreRefused) {
  Group(0, 1, AX_INVALID_POOLID);
  // Large enough for a 64x64 NV12 picture (6144 bytes), so the refusal is about where the memory
  // lies and not its size.
  std::vector<uint8_t> own(64 * 64 * 3 / 2);
  AX_VIDEO_FRAME_T f{};
  f.u32Width = 64;
  f.u32Height = 64;
  f.enImgFormat = AX_FORMAT_YUV420_SEMIPLANAR;
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(own.data());
  EXPECT_EQ(AX_IVPS_SendFrame(0, &f, -1), AX_DEF_ERR(AX_ID_IVPS, AX_ERR_BAD_ADDR));
  f.u64VirAddr[0] = 0;
  f.u32BlkId[0] = 12345;
  EXPECT_EQ(AX_IVPS_SendFrame(0, &f, -1), AX_DEF_ERR(AX_ID_IVPS, AX_ERR_BAD_ADDR));
  // The block id is still bad, yet the answer changes: the format is checked before the address.
  f.enImgFormat = AX_FORMAT_BAYER_RAW_10BPP;
  EXPECT_EQ(AX_IVPS_SendFrame(0, &f, -1), AX_DEF_ERR(AX_ID_IVPS, AX_ERR_NOT_SUPPORT));
}

TEST_F(Sdk, GroupsSurviveSendersReadersReconfigurationAndDestruction) {
  const AX_POOL p = Pool(64 * 64 * 3 / 2, 24);
  // Group 0 gets no output FIFO because its frames go on through the links to groups 1 and 2, and
  // no reader takes from it.
  Group(0, 0, p);
  Group(1, 2, p);
  Group(2, 2, p);
  const AX_MOD_INFO_T a{AX_ID_IVPS, 0, 0}, b{AX_ID_IVPS, 1, 0}, c{AX_ID_IVPS, 2, 0};
  ASSERT_EQ(AX_SYS_Link(&a, &b), 0);
  ASSERT_EQ(AX_SYS_Link(&a, &c), 0);

  std::atomic<bool> sending{true};
  std::atomic<int> received{0};
  std::thread sender([&] {
    for (AX_U64 i = 0; sending; ++i) {  // until the readers have seen enough
      AX_VIDEO_FRAME_T f = Frame(p, 64, 64, i);
      if (f.u32BlkId[0] == AX_INVALID_BLOCKID) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;  // every block in flight: try again
      }
      AX_IVPS_SendFrame(0, &f, 1000);
      // The sender's own reference is dropped whether or not the send succeeded; otherwise refused
      // frames would drain the 24 blocks.
      AX_POOL_ReleaseBlock(f.u32BlkId[0]);
    }
  });
  std::vector<std::thread> readers;
  for (IVPS_GRP g : {1, 2}) {
    readers.emplace_back([&, g] {
      for (;;) {
        AX_VIDEO_FRAME_T f;
        const AX_S32 s = AX_IVPS_GetChnFrame(g, 0, &f, -1);
        if (s != 0) return;  // the group went
        ++received;
        AX_IVPS_ReleaseChnFrame(g, 0, &f);
      }
    });
  }
  std::thread reconfig([&] {
    for (int i = 0; i < 50; ++i) {
      AX_IVPS_PIPELINE_ATTR_T attr{};
      AX_IVPS_GetPipelineAttr(1, &attr);
      // Odd rounds scale to 32x32 and even ones switch the filter off, so the group's output
      // changes while frames are flowing.
      attr.tFilter[1][0].bEnable = i % 2;
      attr.tFilter[1][0].nDstPicWidth = 32;
      attr.tFilter[1][0].nDstPicHeight = 32;
      AX_IVPS_SetPipelineAttr(1, &attr);
      AX_IVPS_DisableChn(1, 0);
      AX_IVPS_EnableChn(1, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  reconfig.join();
  // EXPECT and not ASSERT: returning here would destroy joinable threads, which ends the process.
  EXPECT_TRUE(testkit::WaitFor([&] { return received >= 20; })) << received;
  sending = false;
  sender.join();
  // The sender is joined by now, so no send meets a missing group. The readers wait without limit,
  // so they can be joined only after this.
  for (IVPS_GRP g : {1, 2, 0}) EXPECT_EQ(AX_IVPS_DestoryGrp(g), 0);  // ends the waiting readers
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
}

TEST_F(Sdk, ResetEndsWaitingCallsAndFreesEverything) {
  Group(0, 1, AX_INVALID_POOLID);
  AX_U64 phys;
  void* virt;
  ASSERT_EQ(AX_SYS_MemAlloc(&phys, &virt, 4096, 0, nullptr), 0);
  AX_S32 status = 0;
  std::thread waiter([&] {
    AX_VIDEO_FRAME_T f;
    status = AX_IVPS_GetChnFrame(0, 0, &f, -1);
  });
  // Without this wait Reset could run before the getter has entered its call, and nothing would be
  // there to end.
  EXPECT_TRUE(testkit::WaitFor([] { return AX_TEST_GetWaitingCalls() > 0; }, std::chrono::seconds(60)));
  AX_TEST_Reset();
  waiter.join();
  EXPECT_EQ(status, kFlowEnd);
  // The test does not free its 4096 bytes itself, so zero here shows that Reset did.
  EXPECT_EQ(AX_TEST_CmmInUse(), 0u);
  // The null pointer is reported even though the module is no longer initialised, so that check
  // comes first.
  EXPECT_EQ(AX_IVPS_CreateGrp(0, nullptr), AX_DEF_ERR(AX_ID_IVPS, AX_ERR_NULL_PTR));
  AX_IVPS_GRP_ATTR_T ga{};
  EXPECT_EQ(AX_IVPS_CreateGrp(0, &ga), AX_DEF_ERR(AX_ID_IVPS, AX_ERR_NOT_INIT));  // exited
}

}  // namespace
