/*
 * Drives mountd's lens link from both ends of a serial line: status blocks and posted commands go
 * in on one side, and the bytes that arrive on the other are compared. The stepped tests call
 * lens_step by hand through lens_fixture, so each picks the exact tick it looks at, and fake_lens
 * collects what was written. Four successive ticks make one pass: commands, AE level, 1x
 * initialisation, then AF, after which the tests look for the effect of replies. The last test
 * runs the same loop on its own thread against an emulator process and waits for status changes
 * and log lines.
 */
#include "mountd/lens/link.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mountd/core/housekeeping.h"
#include "mountd/core/payload.h"
#include "mountd/lens/zoom_curve.h"
#include "mountd/testing/fresh_root.h"
#include "testing/wait.h"

using namespace mountd::core;
using namespace mountd::lens;
using namespace mountd::testing;

extern char** environ;

namespace {

using bytes = std::vector<uint8_t>;

const bytes tele = {0x81, 0x01, 0x04, 0x07, 0x02, 0xFF};
const bytes wide = {0x81, 0x01, 0x04, 0x07, 0x03, 0xFF};
const bytes far = {0x81, 0x01, 0x04, 0x08, 0x02, 0xFF};
const bytes trigger = {0x81, 0x01, 0x04, 0x05, 0x00, 0xFF};
const bytes day = {0x81, 0x01, 0x04, 0x01, 0x03, 0xFF};
const bytes night = {0x81, 0x01, 0x04, 0x01, 0x02, 0xFF};
// A position travels as eight times its value, one nibble per byte from the top: 1000 x 8 = 8000 =
// 0x1F40, hence 01 0F 04 00. The position replies in the tests below use the same coding.
const bytes to_1000 = {0x81, 0x01, 0x04, 0x47, 0x01, 0x0F, 0x04, 0x00, 0xFF};

// The level is split into two nibbles, so it must lie in 0..255: 70 = 0x46 ends in 04 06, and 255
// ends in 0F 0F.
bytes ae_cmd(int level) { return {0x81, 0x01, 0x04, 0x49, 0x00, 0x00, uint8_t(level >> 4), uint8_t(level & 15), 0xFF}; }

// The lens's side of the line: a pseudo-terminal whose slave is /dev/ttyS3 of the tree.
class fake_lens {
 public:
  explicit fake_lens(const fresh_root& root) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master_);
    unlockpt(master_);
    std::string slave = ptsname(master_);
    // This extra descriptor holds the slave side open for the object's whole life. On Linux,
    // reading the master fails with EIO while no slave is open, so the line has to stay up even
    // when mountd has no descriptor on it.
    keep_ = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(keep_, &t);
    // Raw mode turns off echo, line buffering and character translation. With echo left on,
    // replies written by send() would come back from the master and take() would report them as
    // commands from mountd.
    cfmakeraw(&t);
    tcsetattr(keep_, TCSANOW, &t);
    // take() reads until the master has nothing left; without O_NONBLOCK its last read would block
    // the test instead of failing with EAGAIN.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    root.mkdir("/dev");
    // mountd opens the fixed port path below the tree, while the kernel picks the slave's name, so
    // a link joins the two. It must exist before lens_start runs.
    std::filesystem::create_symlink(slave, root.path(lens_port_path));
  }
  ~fake_lens() {
    close(master_);
    close(keep_);
  }
  // Everything mountd wrote since the last call.
  bytes take() {
    bytes out;
    uint8_t buf[256];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
  void send(const bytes& b) { ASSERT_EQ(write(master_, b.data(), b.size()), ssize_t(b.size())); }

 private:
  int master_ = -1;
  int keep_ = -1;
};

// A tree with the sysfs nodes the lens thread uses, a 10x lens configured, the lens thread
// started on a fake lens.
struct lens_fixture {
  fresh_root root;
  // Declared after root because its constructor creates the port link inside that tree; members
  // are built in declaration order, and the tree must also outlive the lens.
  fake_lens lens{root};
  lens_state_t s;

  explicit lens_fixture(bool first_run = false, uint32_t steps = lens_10x_steps) {
    root.mkdir("/sys/class/gpio/gpio75");
    root.mkdir("/sys/class/pwm/pwmchip0/pwm0");
    system_status.Update([&](system_status_t& st) { st.first_run = first_run; });
    camera_status.Update([&](camera_status_t& c) {
      c.max_lens_steps = steps;
      c.max_optical = 10;
      c.digital_zoom = 1;
    });
    af_ae_control.Update([](af_ae_control_t& a) {
      a.lens_flags = lens_present_bit;
      a.min_ae = 70;
      a.max_ae = 128;
      a.ae_full = 100;
      a.ae_increase = 400000;
      a.ae_reduce = 600000;
    });
    // This flag belongs to the process rather than to the fixture. Clearing it makes lens_start
    // set up the light in this tree too, even if an earlier test has already done so in another.
    lens_light_ready = false;
    lens_start(s);
  }

  // One tick and what it wrote.
  bytes tick() {
    lens_step(s);
    return lens.take();
  }
  // Ticks up to and including the next one of `phase`, giving that tick's bytes.
  bytes tick_phase(int phase) {
    for (;;) {
      // The phase is worked out before the step, from the count the coming tick will have: with
      // free_count at 0, tick_phase(1) takes one tick and tick_phase(0) takes four. Bytes of the
      // ticks passed over are dropped. A phase outside 0..3 would never match and the loop would
      // not end.
      bool hit = (s.free_count + 1) % 4 == phase;
      bytes b = tick();
      if (hit) return b;
    }
  }
};

TEST(LensStart, SetsUpTheFanTheLightAndTheAeLogOnTheCard) {
  fresh_root root;
  root.mkdir("/sys/class/gpio/gpio75");
  root.mkdir("/sys/class/pwm/pwmchip0/pwm0");
  // The mere presence of the device file stands for an inserted card. With ae_log0.txt already
  // there, the new log has to take the next number and leave the earlier one untouched.
  root.write(sd_card_device, "");
  root.write("/mnt/mmc/aelog/ae_log0.txt", "earlier run\n");
  system_status.Update([](system_status_t& st) { st.first_run = 1; });
  payload_control.Update([](payload_control_t& p) { p.light_request = 1; });
  lens_light_ready = false;
  {
    lens_state_t s;
    lens_start(s);  // no port in this tree: it goes on without one
    EXPECT_EQ(s.fd, -1);
    EXPECT_EQ(s.need_init_zoom_min_pos, 5);
    EXPECT_GE(s.ae_log_fd, 0);
    lens_step(s);  // harmless without a port
  }
  EXPECT_EQ(root.read(gpio_export_path), "75\n");
  EXPECT_EQ(root.read(fan_direction_path), "out\n");
  EXPECT_EQ(root.read(fan_value_path), "0\n");
  EXPECT_EQ(root.read(pwm_export_path), "0\n");
  EXPECT_EQ(root.read(pwm_period_path), "1000000\n");
  EXPECT_EQ(root.read(pwm_duty_path), "1000000\n");
  EXPECT_EQ(root.read(pwm_enable_path), "0\n");
  EXPECT_EQ(root.read("/mnt/mmc/aelog/ae_log0.txt"), "earlier run\n");
  EXPECT_TRUE(root.exists("/mnt/mmc/aelog/ae_log1.txt"));
  EXPECT_EQ(payload_control.Get().light_request, 0);
  af_ae_control_t a = af_ae_control.Get();
  EXPECT_EQ(a.lens_target_pos, 0xFFFF);
  EXPECT_EQ(a.digital_dir, 1);

  // The light is set up once per process; a later start (not a first run) skips it and the 1x
  // initialisation.
  fresh_root again;
  again.mkdir("/sys/class/pwm/pwmchip0/pwm0");
  lens_state_t s;
  lens_start(s);
  EXPECT_EQ(s.need_init_zoom_min_pos, 0);
  EXPECT_FALSE(again.exists(pwm_period_path));
  EXPECT_EQ(s.ae_log_fd, -1);  // no card
}

TEST(LensStep, ThePhasesRunInTheirOrderAndTheDayCommandGoesOutOnceAtStart) {
  lens_fixture f;
  camera_status.Update([](camera_status_t& c) { c.lens_init_pending = 1; });
  af_ae_control.Update([](af_ae_control_t& a) { a.af_value = 0x12345678; });
  EXPECT_EQ(f.tick(), day);         // tick 1: commands
  EXPECT_EQ(f.tick(), ae_cmd(70));  // tick 2: AE level, MinAe at start
  EXPECT_EQ(f.tick(), bytes{});     // tick 3: 1x initialisation, waiting for replies
  // The AF bytes 02 04 06 08 are the low nibbles of the four bytes of 0x12345678, from the top
  // byte down; the high nibbles 1, 3, 5 and 7 do not appear.
  EXPECT_EQ(f.tick(), (bytes{0x81, 0x01, 0x04, 0xAF, 0x02, 0x04, 0x06, 0x08, 0, 0, 0, 0xFF}));  // tick 4: AF
  EXPECT_EQ(camera_status.Get().lens_init_pending, 0);
  // The fifth tick is a command tick again. The pending flag was cleared in the first pass, so the
  // day command is not repeated.
  EXPECT_EQ(f.tick(), bytes{});  // nothing more to command
}

TEST(LensStep, PositionRepliesSetTheEndFlagsAndTheZoomFactors) {
  lens_fixture f;
  camera_status.Update([](camera_status_t& c) { c.digital_zoom = 2; });
  f.lens.send({0x90, 0x50, 0x00, 0x00, 0x00, 0x00, 0xFF});
  f.tick_phase(0);
  camera_status_t c = camera_status.Get();
  EXPECT_EQ(c.at_wide_end, 1);
  EXPECT_EQ(c.at_tele_end, 0);
  // At position 0 just the constant term of the 10x curve remains, which is 1.026 and not 1. The
  // comparison is exact because the status holds the same 32-bit real.
  EXPECT_EQ(c.optical_zoom, 1.026f);
  EXPECT_EQ(c.lens_reply_kind, 0);

  f.lens.send({0x90, 0x52, 0x00, 0x0E, 0x04, 0x00, 0xFF});  // 456
  f.tick_phase(0);
  float z = 0, k = 0;
  len_pos_to_zoom_value(lens_10x_steps, 456, z, k);
  c = camera_status.Get();
  EXPECT_EQ(c.at_wide_end, 0);
  EXPECT_EQ(c.at_tele_end, 0);
  EXPECT_EQ(c.optical_zoom, z);
  // The total and field-of-view factors are the optical ones multiplied by the digital zoom of 2
  // set at the top, while optical_zoom itself stays free of it.
  EXPECT_EQ(c.total_zoom, 2 * z);
  EXPECT_EQ(c.fov_zoom, 2 * k);
  EXPECT_EQ(c.lens_reply_kind, 1);

  f.lens.send({0x90, 0x51, 0x03, 0x09, 0x00, 0x00, 0xFF});  // 1824: the tele end
  f.tick_phase(0);
  c = camera_status.Get();
  EXPECT_EQ(c.at_tele_end, 1);
  // The second byte of the reply decides the kind: 0x50 gave 0, 0x52 gave 1 and 0x51 gives 2. The
  // position is decoded alike in all three.
  EXPECT_EQ(c.lens_reply_kind, 2);

  // Back from the tele end the flag clears.
  f.lens.send({0x90, 0x50, 0x01, 0x0F, 0x04, 0x00, 0xFF});
  f.tick_phase(0);
  EXPECT_EQ(camera_status.Get().at_tele_end, 0);

  // Garbled replies are counted and never decoded; the good one behind them is.
  f.lens.send({0x90, 0x50, 0x00, 0x3E, 0x04, 0x00, 0xFF, 0x90, 0x50, 0x00, 0x90, 0x50, 0x00, 0x00, 0x00, 0x00, 0xFF});
  f.tick_phase(0);
  // The two are the frame with 0x3E where a single nibble belongs, and the three-byte start that
  // is cut off by the next 0x90.
  EXPECT_EQ(f.s.parser.garbled, 2u);
  EXPECT_EQ(camera_status.Get().at_wide_end, 1);
}

TEST(LensStep, TheOneTimesInitialisationWaitsForTenRepliesThenZoomsWideFiveTimes) {
  lens_fixture f(/*first_run=*/true);
  int wides = 0;
  for (int reply = 0; reply < 10; ++reply) {
    // The nibbles 1 0 0 0 are 0x1000 = 4096, which is position 512. That is away from the wide
    // end, so the lens still has a way to go when the zooming starts.
    f.lens.send({0x90, 0x50, 0x01, 0x00, 0x00, 0x00, 0xFF});
    if (f.tick_phase(3) == wide) ++wides;
    f.tick_phase(0);
  }
  EXPECT_EQ(wides, 0);
  EXPECT_EQ(f.s.recv_lens_data_flag, 0);
  // Eight passes are more than the five zooms need, so the count also proves that the zooming
  // stops by itself.
  for (int i = 0; i < 8; ++i)
    if (f.tick_phase(3) == wide) ++wides;
  EXPECT_EQ(wides, 5);
}

TEST(LensStep, AFocusRequestSendsTheFocusCommandThreeTimesThenTheTriggerTwice) {
  lens_fixture f;
  f.tick_phase(1);  // an idle pass readies the focus count
  payload_control.Update([](payload_control_t& p) { p.focus_dir = 1; });
  cmd_post(cmd_focus);
  std::vector<bytes> sent;
  // Each call runs a full pass of four ticks and keeps the command tick's bytes. Three empty
  // passes at the end show that neither the focus command nor the trigger is repeated further.
  for (int i = 0; i < 8; ++i) sent.push_back(f.tick_phase(1));
  EXPECT_EQ(sent, (std::vector<bytes>{far, far, far, trigger, trigger, {}, {}, {}}));
  EXPECT_EQ(cmd_peek(), cmd_none);
  EXPECT_EQ(af_ae_control.Get().lens_flags & auto_focus_bit, 0);  // far clears automatic focus

  payload_control.Update([](payload_control_t& p) { p.focus_dir = 0; });
  cmd_post(cmd_focus);
  // Direction 0 asks for automatic focus: a different command goes out, and the flag that the far
  // command cleared is set again.
  EXPECT_EQ(f.tick_phase(1), (bytes{0x81, 0x01, 0x04, 0x38, 0x02, 0xFF}));
  EXPECT_NE(af_ae_control.Get().lens_flags & auto_focus_bit, 0);
}

// A wanted factor whose search gives exactly `pos` (the first position within the tolerance).
float target_for(int pos) {
  double below = zoom_curve(lens_10x_steps, pos - 1)->z, at = zoom_curve(lens_10x_steps, pos)->z;
  // The search takes the first position whose z is less than 0.04 from the target, so the target
  // is put 0.04 above the midpoint of two neighbours. For 1000, z(999) is about 3.1666 and z(1000)
  // about 3.1708, giving 3.2087: position 999 is 0.0421 away and fails, 1000 is 0.0379 away and
  // matches.
  float g = static_cast<float>((below + at) / 2 + zoom_search_tolerance);
  // The construction holds only while pos lies in the anchor interval that the whole part of g
  // selects, since the search starts at that anchor. This check catches a pos for which it does
  // not.
  EXPECT_EQ(from_zoom_value_search_len_pos(lens_10x_steps, zoom_index(g), g), pos);
  return g;
}

TEST(LensStep, ZoomToPositionResendsEveryFourthPassUntilTheLensReportsTheTarget) {
  for (uint8_t mode : {1, 2}) {
    SCOPED_TRACE(int{mode});
    lens_fixture f;
    af_ae_control.Update([&](af_ae_control_t& a) {
      a.zoom_mode = mode;
      a.optical_target = target_for(1000);
    });
    // Mode 1 gets a limit of 3, below its target of about 3.21, and must still go to 1000. Mode 2
    // ignores that target and goes to the position of max_optical: factor 10 is 1824, where the
    // curve gives about 9.999.
    camera_status.Update([&](camera_status_t& c) { c.max_optical = mode == 2 ? 10 : 3; });
    const bytes want = mode == 1 ? to_1000 : bytes{0x81, 0x01, 0x04, 0x47, 0x03, 0x09, 0x00, 0x00, 0xFF};  // 1824
    std::vector<bytes> sent;
    for (int i = 0; i < 8; ++i) sent.push_back(f.tick_phase(1));
    EXPECT_EQ(sent, (std::vector<bytes>{{}, {}, {}, want, {}, {}, {}, want}));
    EXPECT_EQ(af_ae_control.Get().lens_target_pos, mode == 1 ? 1000 : 1824);

    const bytes at_1000 = {0x90, 0x50, 0x01, 0x0F, 0x04, 0x00, 0xFF},
                at_1824 = {0x90, 0x50, 0x03, 0x09, 0x00, 0x00, 0xFF};
    // A reply that names another position must not end the zoom. Each mode is therefore sent the
    // other mode's target first and has to keep its zoom_mode.
    f.lens.send(mode == 1 ? at_1824 : at_1000);  // somewhere else first
    f.tick_phase(0);
    EXPECT_EQ(af_ae_control.Get().zoom_mode, mode);
    EXPECT_EQ(f.tick_phase(1), bytes{});  // pass 9
    f.lens.send(mode == 1 ? at_1000 : at_1824);
    f.tick_phase(0);
    EXPECT_EQ(af_ae_control.Get().zoom_mode, mode == 1 ? 0 : 3);  // phase 2 hands over to the digital zoom
    EXPECT_EQ(f.s.user_set_optical_quit_init, 0);
  }
}

TEST(LensStep, AZoomTargetWithoutAMatchingPositionGoesToTheNearestAnchor) {
  lens_fixture f;
  af_ae_control.Update([](af_ae_control_t& a) {
    a.zoom_mode = 1;
    a.optical_target = 3.0f;  // no position of 970..1166 comes within 0.04 of 3.0
  });
  // The curve rises over this interval and already gives about 3.05 at its first position, 970.
  // That is 0.05 from 3.0, just outside the tolerance, so the fallback to the anchor of factor 3
  // is what the test sees.
  ASSERT_EQ(from_zoom_value_search_len_pos(lens_10x_steps, 3, 3.0), zoom_search_not_found);
  for (int i = 0; i < 3; ++i) f.tick_phase(1);
  EXPECT_EQ(f.tick_phase(1), (bytes{0x81, 0x01, 0x04, 0x47, 0x01, 0x0E, 0x05, 0x00, 0xFF}));  // 970 x 8 = 0x1E50
  EXPECT_EQ(af_ae_control.Get().lens_target_pos, 970);

  // Index 55 has no anchor pair, so the search fails at once, and the fallback clamps 55 to the
  // last table entry, 1824. zoom_mode is still 1 because no reply has confirmed the first target.
  af_ae_control.Update([](af_ae_control_t& a) { a.optical_target = 55.0f; });  // beyond the table
  for (int i = 0; i < 3; ++i) f.tick_phase(1);
  EXPECT_EQ(f.tick_phase(1), (bytes{0x81, 0x01, 0x04, 0x47, 0x03, 0x09, 0x00, 0x00, 0xFF}));  // 1824
}

TEST(LensStep, ALensWithoutATableEndsTheZoomPhaseWithoutMovingTheLens) {
  // With 1824 + 10000 steps the lens has a zoom curve but no anchor table, so there is neither a
  // search result nor a fallback position to send.
  lens_fixture f(false, lens_10x_steps + lens_variant_offset);
  af_ae_control.Update([](af_ae_control_t& a) {
    a.zoom_mode = 2;
    a.optical_target = 4.0f;
  });
  EXPECT_EQ(f.tick_phase(1), bytes{});
  EXPECT_EQ(af_ae_control.Get().zoom_mode, 3);  // the digital part still runs
}

TEST(LensStep, ContinuousOpticalZoomFollowsTheDirectionAndTheWideEnd) {
  struct Case {
    int8_t dir;
    uint8_t wide_end, tele_end, free, pip;
    bytes want;
    bool taken;
  } cases[] = {
      {1, 0, 0, 1, 0, tele, true}, {-1, 0, 0, 1, 1, wide, true}, {-1, 1, 0, 1, 4, {}, true},
      {1, 0, 1, 1, 0, tele, true}, {1, 1, 1, 1, 0, {}, false},  // pinned at both ends: no lens to move
      {1, 0, 0, 0, 0, {}, false},  {1, 0, 0, 1, 2, {}, false},   {0, 0, 0, 1, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.dir} << " " << int{c.wide_end} << int{c.tele_end} << int{c.free}
                                    << int{c.pip});
    lens_fixture f;
    payload_control.Update([&](payload_control_t& p) { p.zoom_dir = c.dir; });
    camera_status.Update([&](camera_status_t& cs) {
      cs.at_wide_end = c.wide_end;
      cs.at_tele_end = c.tele_end;
      cs.optical_zoom_free = c.free;
      cs.pip_type = c.pip;
    });
    // Starting from the present bit alone means that a focus or moved bit found later was set by
    // this zoom request.
    af_ae_control.Update([](af_ae_control_t& a) { a.lens_flags = lens_present_bit; });
    cmd_post(cmd_zoom);
    EXPECT_EQ(f.tick_phase(1), c.want);
    EXPECT_EQ(cmd_peek(), cmd_zoom);  // the slot stays
    const uint8_t flags = af_ae_control.Get().lens_flags;
    EXPECT_EQ((flags & (auto_focus_bit | lens_zoom_moved_bit)) != 0, c.taken);
    if (c.taken) {
      EXPECT_EQ(f.tick_phase(1), c.want);
      // The zoom slot is not consumed, so the command repeats on every pass until something else
      // is posted. Posting cmd_none plays the release of the zoom key, and only then do the focus
      // triggers follow.
      cmd_post(cmd_none);
      EXPECT_EQ(f.tick_phase(1), trigger);  // two focus triggers after the zoom
      EXPECT_EQ(f.tick_phase(1), trigger);
      EXPECT_EQ(f.tick_phase(1), bytes{});
    }
  }
}

TEST(LensStep, TheIrCutRequestHandsTheNightModeToTheExecutor) {
  lens_fixture f;
  payload_control.Update([](payload_control_t& p) { p.night = 1; });
  cmd_post(cmd_ir_cut);
  EXPECT_EQ(f.tick_phase(1), night);
  // The slot is passed on instead of being emptied: once the lens has its command, the same slot
  // carries the night mode to its next reader.
  EXPECT_EQ(cmd_peek(), cmd_night_to_visiond);
  payload_control.Update([](payload_control_t& p) { p.night = 0; });
  cmd_post(cmd_ir_cut);
  EXPECT_EQ(f.tick_phase(1), day);
}

TEST(LensStep, TheLightSwitchesThroughThePwmAndOnModel72AlsoTheNightMode) {
  for (uint8_t model : {31, 72}) {
    SCOPED_TRACE(int{model});
    lens_fixture f;
    gimbal_status.Update([&](gimbal_status_t& g) { g.model_code = model; });
    payload_control.Update([](payload_control_t& p) { p.light_request = 1; });
    cmd_post(cmd_light);
    EXPECT_EQ(f.tick_phase(1), bytes{});
    EXPECT_EQ(f.root.read(pwm_enable_path), "1\n");
    payload_control_t p = payload_control.Get();
    EXPECT_EQ(p.light_on, 1);
    EXPECT_EQ(p.night, 1);
    EXPECT_EQ(p.light_request, 0);
    EXPECT_EQ(system_status.Get().flags & (flag_light | flag_night), flag_light | flag_night);
    // On model 72 the light posts an IR cut request of its own, and the next command tick then
    // sends the night command with p.night already at 1. The other model sets the same status but
    // leaves the slot empty.
    EXPECT_EQ(cmd_peek(), model == 72 ? cmd_ir_cut : cmd_none);
    if (model == 72) {
      EXPECT_EQ(f.tick_phase(1), night);  // then 250 for the executor
      EXPECT_EQ(cmd_peek(), cmd_night_to_visiond);
    }

    payload_control.Update([](payload_control_t& q) { q.light_request = 2; });
    cmd_post(cmd_light);
    f.tick_phase(1);
    EXPECT_EQ(f.root.read(pwm_enable_path), "0\n");
    EXPECT_EQ(payload_control.Get().light_on, 0);
    EXPECT_EQ(system_status.Get().flags & flag_light, 0u);
    // Switching off posts no follow-up on either model, unlike switching on.
    EXPECT_EQ(cmd_peek(), cmd_none);

    // Without a request the light toggles.
    cmd_post(cmd_light);
    f.tick_phase(1);
    EXPECT_EQ(f.root.read(pwm_enable_path), "1\n");
  }
}

// AE ticks with one AE value, giving the AE commands they sent.
std::vector<bytes> ae_ticks(lens_fixture& f, uint32_t value, int n) {
  af_ae_control.Update([&](af_ae_control_t& a) { a.ae_value = value; });
  std::vector<bytes> sent;
  for (int i = 0; i < n; ++i) {
    // Only the AE tick of each pass is kept and empty ones are left out, so n counts AE ticks, not
    // commands, and the result can be shorter than n.
    bytes b = f.tick_phase(2);
    if (!b.empty()) sent.push_back(b);
  }
  return sent;
}

TEST(LensAe, TheLevelStartsAtTheMaximumInDarknessThenStepsByTheAeValue) {
  lens_fixture f;
  // No AE report yet: the start level goes out and the start count waits.
  EXPECT_EQ(ae_ticks(f, 0, 5), std::vector<bytes>(5, ae_cmd(70)));
  EXPECT_EQ(f.s.ae_first_init, 50);
  // A dark start (below 10 x AeFullValue) takes MaxAe.
  EXPECT_EQ(ae_ticks(f, 50, 50), std::vector<bytes>(50, ae_cmd(128)));
  EXPECT_EQ(f.s.ae_first_init, 0);
  // A line holds the start count, the AE value and the level. The five ticks without a report
  // leave a single line with count 50; the count then falls by one per tick. Searching backwards
  // from offset 0 tests for a prefix.
  EXPECT_EQ(f.root.read(ae_init_log_path).rfind("50 0 70\n49 50 128\n48 50 128\n", 0), 0u);

  // Below AeFullValue for 26 ticks: level 255. The first ticks repeat the start level 3 times
  // (old level 0), then 255 three times.
  std::vector<bytes> full = ae_ticks(f, 50, 28);
  EXPECT_EQ(full, (std::vector<bytes>{ae_cmd(128), ae_cmd(128), ae_cmd(128), ae_cmd(255), ae_cmd(255), ae_cmd(255)}));
  EXPECT_EQ(f.s.ae_level, 255);

  // Bright but below AeIncreaseValue: the next increase step brings it back to MaxAe.
  EXPECT_TRUE(ae_ticks(f, 1000, 25).empty());
  EXPECT_EQ(ae_ticks(f, 1000, 1), std::vector<bytes>{ae_cmd(128)});
  EXPECT_EQ(ae_ticks(f, 1000, 5).size(), 2u);  // three times per change
  EXPECT_EQ(f.s.ae_level, 128);

  // Above AeReduceValue: one step down per 26 ticks, never below MinAe.
  std::vector<bytes> down = ae_ticks(f, 700000, 26);
  ASSERT_FALSE(down.empty());
  EXPECT_EQ(down[0], ae_cmd(127));
  // Both levels are set to 71 so that no change is left to resend. Sixty ticks hold two steps of
  // 26: the first reaches 70, and the second would give 69 without the lower limit.
  f.s.ae_level = 71;
  f.s.old_ae_level = 71;
  ae_ticks(f, 700000, 60);
  EXPECT_EQ(f.s.ae_level, 70);

  // Between the two values, and between AeFullValue and 5 x AeFullValue, nothing moves.
  EXPECT_TRUE(ae_ticks(f, 500000, 60).empty());
  EXPECT_TRUE(ae_ticks(f, 300, 60).empty());
  EXPECT_EQ(f.s.ae_level, 70);
}

TEST(LensAe, TheAeLogOnTheCardGetsALinePerAeTick) {
  fresh_root root;
  root.write(sd_card_device, "");
  root.mkdir("/mnt/mmc");
  lens_state_t s;
  af_ae_control.Update([](af_ae_control_t& a) {
    a.min_ae = 70;
    a.max_ae = 128;
    a.ae_full = 100;
    a.ae_increase = 400000;
    a.ae_reduce = 600000;
    // The log shows this as 7 in its first column, so the AF value is divided by 32768 there. The
    // AE value of 300 lies between ae_full and five times ae_full, which keeps the level at 70.
    a.af_value = 32768 * 7;
    a.ae_value = 300;
  });
  lens_start(s);
  // Skips the start phase, which would otherwise choose the level for its first 50 reports.
  s.ae_first_init = 0;
  // Eight ticks are two passes with one AE tick each, hence two lines.
  for (int i = 0; i < 8; ++i) lens_step(s);
  EXPECT_EQ(root.read("/mnt/mmc/aelog/ae_log0.txt"), "7,300,70,0,0,0,70,70\n7,300,70,0,0,0,70,70\n");
}

TEST(Fan, SwitchesOnAtSixtyDegreesOffAtFiftyFiveAndKeepsItsStateBetween) {
  lens_fixture f;
  struct Step {
    const char* temp;  // thermal zone, millidegrees
    uint8_t forced_off;
    const char* want;  // fan value afterwards
  } steps[] =
      {
          {"57000\n", 0, "0\n"}, {"59900\n", 0, "0\n"}, {"60000\n", 0, "1\n"},
          {"57000\n", 0, "1\n"}, {"55100\n", 0, "1\n"}, {"55000\n", 0, "0\n"},
          {"57000\n", 0, "0\n"}, {"70000\n", 0, "1\n"}, {"70000\n", 1, "0\n"},  // forced off wins over the heat
      };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.temp);
    f.root.write(cpu_temp_path, s.temp);
    system_status.Update([&](system_status_t& st) {
      st.cpu_temp = *read_cpu_temp();
      st.fan_off = s.forced_off;
    });
    fan_control();
    EXPECT_EQ(f.root.read(fan_value_path), s.want);
  }
  // An unreadable value counts as on, so a cool CPU switches it off.
  std::filesystem::remove(f.root.path(fan_value_path));
  system_status.Update([](system_status_t& st) {
    st.cpu_temp = 400;
    st.fan_off = 0;
  });
  fan_control();
  EXPECT_EQ(f.root.read(fan_value_path), "0\n");
}

TEST(Fan, TheLensTickDecidesEveryTwoHundredTicks) {
  lens_fixture f;
  // The status counts in tenths of a degree, so 650 is 65.0 degrees and above the switching point.
  // The fan must nevertheless stay off until the 200th tick.
  system_status.Update([](system_status_t& st) { st.cpu_temp = 650; });
  for (int i = 0; i < 199; ++i) lens_step(f.s);
  EXPECT_EQ(f.root.read(fan_value_path), "0\n");
  lens_step(f.s);
  // The count restarts after 200 ticks. As 200 is a multiple of four, the restart does not shift
  // the order of the phases.
  EXPECT_EQ(f.s.free_count, 0);
  EXPECT_EQ(f.root.read(fan_value_path), "1\n");
}

// ---- mountd's lens link against the lens emulator on a pseudo-terminal ----

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class emulator {
 public:
  emulator(const fresh_root& root, const std::vector<std::string>& extra) : log_(root.dir() + "/lens.log") {
    root.mkdir("/dev");
    std::vector<std::string> args = {LENS_EMULATOR, "--link", root.path(lens_port_path), "--log", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must be complete before this loop; a
    // later insertion could move the strings and leave the pointers dangling.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, LENS_EMULATOR, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    const std::string link = root.path(lens_port_path);
    // The link shows that the emulator has its terminal ready. lens_start looks for the port when
    // the loop begins, so returning earlier would race with it.
    EXPECT_TRUE(testkit::WaitFor([&] { return std::filesystem::is_symlink(link); }));
  }
  ~emulator() {
    // The guard matters because kill() with pid -1 signals every process it is allowed to reach.
    // waitpid then collects the child so that no zombie remains.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string log() const { return read_text(log_); }
  // The added newline keeps a half-written line, or a longer one that merely begins with the same
  // text, from matching.
  bool logged(const std::string& line) const { return log().find(line + "\n") != std::string::npos; }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// The lens thread's loop, run until the test ends.
class lens_loop {
 public:
  lens_loop()
      : thread_([this](std::stop_token stop) {
          lens_start(s_);
          while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(lens_tick_ms));
            lens_step(s_);
          }
        }) {}

 private:
  // The state is declared before the thread that uses it. On destruction the jthread goes first,
  // requests the stop and joins, and only then does the state go away.
  lens_state_t s_;
  std::jthread thread_;
};

// The commands (rx lines) of the emulator's log that are not the periodic AF and AE ones.
std::vector<std::string> commands(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("rx ", 0) != 0) continue;
    // These two kinds arrive at a pace set by the ticks, so leaving them in would make the command
    // count depend on timing.
    if (line.rfind("rx 81 01 04 AF", 0) == 0 || line.rfind("rx 81 01 04 49", 0) == 0) continue;
    out.push_back(line.substr(3));
  }
  return out;
}

TEST(LensLink, DrivesTheEmulatorToItsWideEndToPositionsAndThroughAFocusRequest) {
  fresh_root root;
  root.mkdir("/sys/class/gpio/gpio75");
  root.mkdir("/sys/class/pwm/pwmchip0/pwm0");
  // Starting at 300 puts the lens off its wide end, so at_wide_end can only come from a zoom that
  // really moved it.
  emulator lens(root, {"--steps", "1824", "--start", "300", "--speed", "3000"});
  system_status.Update([](system_status_t& st) { st.first_run = 1; });
  camera_status.Update([](camera_status_t& c) {
    c.max_lens_steps = lens_10x_steps;
    c.max_optical = 10;
    c.digital_zoom = 1;
    c.lens_init_pending = 1;
  });
  af_ae_control.Update([](af_ae_control_t& a) {
    a.lens_flags = lens_present_bit;
    a.min_ae = 70;
    a.max_ae = 128;
    a.ae_full = 100;
  });
  // Created last: the emulator's port and the first_run flag must be in place when the thread
  // calls lens_start. It is also destroyed first, so the loop ends before the emulator does.
  lens_loop loop;

  // The 1x initialisation zooms wide after ten replies; the lens reports its wide end.
  ASSERT_TRUE(testkit::WaitFor([&] { return camera_status.Get().at_wide_end == 1; })) << lens.log();
  EXPECT_TRUE(lens.logged("tx 90 50 00 00 00 00 FF"));
  EXPECT_TRUE(lens.logged("rx 81 01 04 07 03 FF"));
  EXPECT_TRUE(lens.logged("rx 81 01 04 01 03 FF"));  // day mode once at start
  EXPECT_EQ(camera_status.Get().optical_zoom, 1.026f);

  // Zoom to the factor of position 1000.
  af_ae_control.Update([](af_ae_control_t& a) {
    // Target and mode are set in the same Update, so the running loop is not given the new mode in
    // a call of its own while the old target still stands.
    a.optical_target = target_for(1000);
    a.zoom_mode = 1;
  });
  ASSERT_TRUE(testkit::WaitFor([&] { return af_ae_control.Get().zoom_mode == 0; })) << lens.log();
  EXPECT_TRUE(lens.logged("rx 81 01 04 47 01 0F 04 00 FF"));
  EXPECT_TRUE(lens.logged("tx 90 50 01 0F 04 00 FF"));
  float z = 0, k = 0;
  len_pos_to_zoom_value(lens_10x_steps, 1000, z, k);
  EXPECT_EQ(camera_status.Get().optical_zoom, z);
  EXPECT_EQ(camera_status.Get().at_wide_end, 0);

  // And back to position 456.
  af_ae_control.Update([](af_ae_control_t& a) {
    a.optical_target = target_for(456);
    a.zoom_mode = 1;
  });
  ASSERT_TRUE(testkit::WaitFor([&] { return af_ae_control.Get().zoom_mode == 0; })) << lens.log();
  EXPECT_TRUE(lens.logged("tx 90 50 00 0E 04 00 FF"));
  len_pos_to_zoom_value(lens_10x_steps, 456, z, k);
  EXPECT_EQ(camera_status.Get().optical_zoom, z);

  // A focus request: three focus commands, then two triggers.
  const size_t before = commands(lens.log()).size();
  payload_control.Update([](payload_control_t& p) { p.focus_dir = 1; });
  cmd_post(cmd_focus);
  ASSERT_TRUE(testkit::WaitFor([&] { return commands(lens.log()).size() >= before + 5; })) << lens.log();
  std::vector<std::string> after = commands(lens.log());
  after.erase(after.begin(), after.begin() + static_cast<long>(before));
  std::vector<std::string> want = {"81 01 04 08 02 FF", "81 01 04 08 02 FF", "81 01 04 08 02 FF", "81 01 04 05 00 FF",
                                   "81 01 04 05 00 FF"};
  // Later commands may already be in the log, so only the first five are compared.
  after.resize(std::min(after.size(), want.size()));
  EXPECT_EQ(after, want);
  EXPECT_EQ(cmd_peek(), cmd_none);
}

}  // namespace
