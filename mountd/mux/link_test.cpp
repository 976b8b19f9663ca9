// The serial link on a pseudo-terminal: the test holds the master side, mountd's code opens the
// slave through PAYLOAD_ROOT's /dev/ttyS4.
#include "mountd/mux/link.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "mountd/core/payload.h"
#include "mountd/startup.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/testing/mux_peer.h"
#include "mountd/testing/user_frames.h"
#include "mountd/user/protocol.h"
#include "testing/mux_line.h"
#include "testing/wait.h"
#include "testing/wf_frames.h"

using namespace mountd::core;
using namespace mountd::mux;
using namespace mountd::user;
using namespace mountd::testing;
using mountd::wire_mux_line;

namespace {

using bytes = std::vector<uint8_t>;
using steady = std::chrono::steady_clock;
// An upper bound: a wait ends as soon as its condition holds.
constexpr auto deadline_span = std::chrono::seconds(20);

using testkit::MuxLineFrame;

// Gives each test its own root directory and pseudo-terminal. The receive tests call
// user_usart_step on the test's own thread instead of running user_usart_fun, so they decide when
// bytes are read.
class MuxLink : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = open_mux_line_master(root_);
    ASSERT_GE(master_, 0);
    // Needed before a link starts: without the table, received payloads are dropped and the
    // parsers are not reset.
    wire_mux_line();
    reset_user_private();
    // This global outlives a test, and two tests below change it.
    mux_write_timeout_ms = 100;
  }
  void TearDown() override {
    // The exchange leaves -1 behind, so a later send fails with EBADF instead of writing to a
    // closed descriptor. A test's link.fd is the same number and must not be closed again.
    const int fd = usart_user_fd.exchange(-1);
    if (fd >= 0) close(fd);
    if (master_ >= 0) close(master_);
  }

  // Reads from the master until `count` frames arrived or the deadline passed.
  std::vector<mux_send_cutter::frame> read_frames(size_t count) {
    // May come back short after the deadline, so callers check the size. It may also exceed count,
    // since every frame cut from one read is kept.
    std::vector<mux_send_cutter::frame> got;
    testkit::WaitFor(
        [&] {
          // The zero timeout keeps the condition from blocking in read when nothing has arrived.
          pollfd p{master_, POLLIN, 0};
          while (got.size() < count && poll(&p, 1, 0) > 0) {
            uint8_t buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            for (auto& f : reader_.take(buf, static_cast<size_t>(n))) got.push_back(std::move(f));
          }
          return got.size() >= count;
        },
        deadline_span);
    return got;
  }

  // A failed assertion leaves this helper but does not end the calling test.
  void write_master(const bytes& b) { ASSERT_EQ(write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  // Steps the link until a read brought bytes, or the deadline passed.
  bool step_until_read(user_usart_t& link) {
    // True means that bytes came, not that they completed a frame.
    return testkit::WaitFor([&] { return user_usart_step(link); }, deadline_span);
  }

  fresh_root root_;
  int master_ = -1;
  mux_send_cutter reader_;
};

TEST_F(MuxLink, StartSendsTheStartFrameAndClearsThePendingEncoderChange) {
  // Nonzero values, so that the clearing at the start can be seen.
  set_config.Update([](set_config_t& c) {
    c.pending = 1;
    c.change_flags = 5;
  });
  // The log is created only if the card's device file exists, and its directory must be there too.
  root_.write(usart_log_card, "");
  root_.mkdir("/mnt/mmc");
  user_usart_t link = user_usart_start();
  ASSERT_GE(link.fd, 0);
  EXPECT_EQ(usart_user_fd.load(), link.fd);
  auto frames = read_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].port, 0);
  EXPECT_EQ(frames[0].device, 0x20);
  // Parentheses matter: bytes(10, 0) is ten zero bytes, while braces would make the two bytes 10
  // and 0.
  EXPECT_EQ(frames[0].payload, bytes(10, 0));
  EXPECT_EQ(set_config.Get().pending, 0);
  EXPECT_EQ(set_config.Get().change_flags, 0);
  EXPECT_TRUE(root_.exists(usart_log_path));
  EXPECT_EQ(u2datalink_status.Get().clock_sets_left, 2);
}

TEST_F(MuxLink, AMissingLineIsReportedAndTheLinkGoesOnWithoutIt) {
  // Only the slave's name goes away. The master stays open, but the link can no longer open its
  // side.
  std::filesystem::remove(root_.path(user_usart_path));
  user_usart_t link = user_usart_start();
  EXPECT_LT(link.fd, 0);
  EXPECT_FALSE(user_usart_step(link));
  // The send finds -1 as the descriptor, and mux_send_payload passes the error on unchanged.
  EXPECT_EQ(mux_send_payload(0, mux_device_user, bytes(3, 1)), EBADF);
}

TEST_F(MuxLink, AUserFrameOnPortZeroIsExecutedAndAnsweredInAMuxFrame) {
  user_usart_t link = user_usart_start();
  ASSERT_EQ(read_frames(1).size(), 1u);  // the start frame

  // One port-0 payload with MAVLink-looking bytes around a photo request, split over two writes.
  bytes payload = {0xFD, 0x09, 0x00, 0x00, 0x00, 0x01, 0x01};
  const bytes req = user_request_frame(72, {{69, 32}});
  payload.insert(payload.end(), req.begin(), req.end());
  payload.insert(payload.end(), {0xFD, 0x00, 0x01});
  const bytes frame = MuxLineFrame(0, payload);
  // The first 20 bytes stop short of the frame's end, so the parser has to keep them until the
  // rest arrives.
  write_master(bytes(frame.begin(), frame.begin() + 20));
  ASSERT_TRUE(step_until_read(link));
  EXPECT_EQ(cmd_peek(), 0) << "nothing yet from half a frame";
  write_master(bytes(frame.begin() + 20, frame.end()));
  testkit::WaitFor(
      [&] {
        // The remainder may take several reads, so the link is stepped until the command shows up.
        user_usart_step(link);
        return cmd_peek() != 0;
      },
      deadline_span);
  EXPECT_EQ(cmd_peek(), cmd_photo);

  auto replies = read_frames(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].port, 0);
  EXPECT_EQ(replies[0].device, 0x20);
  // Fatal on a mismatch, because the checks below index as far as byte 69.
  ASSERT_EQ(replies[0].payload.size(), 73u);
  EXPECT_EQ(replies[0].payload[0], 0x8A);
  EXPECT_EQ(replies[0].payload[69], 32);
  // The whole answer of a fresh payload, byte for byte as before.
  EXPECT_EQ(
      testkit::Hex(replies[0].payload),
      "8a5e490002000000000000000000000000000000000000000000000000000000000000000000c0a8ffff000000000000000000000000"
      "00000000000000000000000000000020009f8d");
}

TEST_F(MuxLink, PayloadsOfOtherPortsNeverReachTheUserParser) {
  user_usart_t link = user_usart_start();
  ASSERT_EQ(read_frames(1).size(), 1u);
  // A request of the same form as the one accepted on port 0, so the port number alone has to keep
  // it from the user parser.
  const bytes req = user_request_frame(72, {{69, 33}});
  bytes stream;
  for (uint8_t port : {1, 2, 3, 4, 7}) {
    const bytes f = MuxLineFrame(port, req);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  write_master(stream);
  testkit::WaitFor(
      [&] {
        user_usart_step(link);
        // Each frame is its payload plus 6 bytes. With a 72-byte request the stream is 5 * 78 =
        // 390 bytes, so four frames (312) keep the wait going and the fifth ends it.
        return link.parser.stats().frames * (req.size() + 6) >= stream.size();
      },
      deadline_span);
  EXPECT_EQ(link.parser.stats().frames, 5u);
  // Conclusive only because all five frames are known to have been parsed by now.
  EXPECT_EQ(cmd_peek(), 0);
}

// Four senders, 10,000 frames each, of varying length: every frame arrives whole, and each
// sender's frames arrive in the order sent.
TEST_F(MuxLink, FourThreadsSendingTenThousandFramesEachNeverInterleave) {
  constexpr int senders = 4;
  constexpr uint32_t per_sender = 10000;
  // Opens the line directly instead of calling user_usart_start, whose start frame would be taken
  // for sender 0, number 0, with the wrong length.
  const int fd = open_user_line(user_usart_path);
  ASSERT_GE(fd, 0);
  usart_user_fd = fd;
  mux_write_timeout_ms = 30000;  // the reader may be slow on a busy machine; whole frames matter here

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([t, &failures] {
      for (uint32_t seq = 0; seq < per_sender; ++seq) {
        // Lengths run from 5 to 124 bytes; 5 is the room for the sender byte and the four-byte
        // number. Sender 1 at number 20 gives 5 + 153 % 120 = 38.
        bytes payload(5 + (seq * 7 + t * 13) % 120, static_cast<uint8_t>(0xA5 + t));
        payload[0] = static_cast<uint8_t>(t);
        std::memcpy(payload.data() + 1, &seq, sizeof seq);
        if (mux_send_payload(static_cast<uint8_t>(t), mux_device_user, payload) != 0) ++failures;
      }
    });
  }
  uint32_t next[senders] = {};
  size_t total = 0;
  bool in_order = true;
  bool malformed = false;  // a frame this test never sends: the wait ends and the test fails
  testkit::WaitFor(
      [&] {
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
          uint8_t buf[8192];
          const ssize_t n = read(master_, buf, sizeof buf);
          if (n <= 0) break;
          for (const auto& f : reader_.take(buf, static_cast<size_t>(n))) {
            // A payload too short to hold both fields gets the value senders, one past the last
            // valid index, so it is rejected before next is indexed.
            const int t = f.payload.size() >= 5 ? f.payload[0] : senders;
            if (t >= senders) {
              ADD_FAILURE() << "a frame of " << f.payload.size() << " bytes from no sender";
              // The assignment yields true, which ends the wait at once.
              return malformed = true;
            }
            EXPECT_EQ(f.port, t);
            uint32_t seq;
            std::memcpy(&seq, f.payload.data() + 1, sizeof seq);
            // A lost, repeated or reordered frame all break this match, and in_order stays false
            // from then on.
            if (seq != next[t]) in_order = false;
            next[t] = seq + 1;
            EXPECT_EQ(f.payload.size(), 5 + (seq * 7 + t * 13) % 120);
            ++total;
          }
        }
        return total >= senders * per_sender;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(1));
  // Joined before the fatal assertion below: returning with a joinable thread would terminate the
  // whole test program.
  for (auto& th : threads) th.join();
  ASSERT_FALSE(malformed);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(total, senders * per_sender);
  EXPECT_TRUE(in_order);
}

TEST_F(MuxLink, AWriteThatCannotCompleteGivesUpAtTheDeadline) {
  const int fd = open_user_line(user_usart_path);
  ASSERT_GE(fd, 0);
  usart_user_fd = fd;
  mux_write_timeout_ms = 50;
  // Nobody reads the master: the line's buffers fill, and a write then fails after its deadline.
  const bytes payload(1000, 0x42);
  int err = 0;
  steady::duration last{};
  // The count is only a backstop: 100,000 payloads of 1000 bytes are 100 MB, far more than a
  // terminal buffers.
  for (int i = 0; i < 100000 && err == 0; ++i) {
    const auto t0 = steady::now();
    err = mux_send_payload(0, mux_device_user, payload);
    // The loop stops at the first error, so this ends up holding the duration of the failing call.
    last = steady::now() - t0;
  }
  EXPECT_EQ(err, ETIMEDOUT);
  // Far above the 50 ms timeout, so a slow machine does not fail the test, while a write that
  // hangs still would.
  EXPECT_LT(last, std::chrono::seconds(10)) << "bounded by the deadline";
}

}  // namespace
