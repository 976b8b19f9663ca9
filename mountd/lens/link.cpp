/*
 * Runs the lens controller from a single thread that ticks every 8 ms and builds at most one
 * command per tick. The tick counter selects the work: shared records and the command slot are
 * turned into zoom, focus, filter or light actions, the AE value into a level, and the replies
 * back into end flags and zoom factors. A zoom to a position spans several ticks: the command
 * phase stores the target, and a later reply that matches it ends the zoom. lens_start must run
 * before the first lens_step, since it sets the target, the starting level and the descriptors.
 * The fan is checked from the same counter.
 */
#include "mountd/lens/link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/device_file.h"
#include "common/log.h"
#include "common/serial_port.h"
#include "common/settings.h"
#include "common/sleep.h"
#include "mountd/core/housekeeping.h"
#include "mountd/core/payload.h"
#include "mountd/lens/zoom_curve.h"

namespace mountd::lens {

using namespace core;

std::atomic<bool> lens_light_ready{false};

namespace {

// A multiple of phases, so the wrap from 199 to 0 goes from phase 3 to phase 0 without breaking
// the cycle.
constexpr int ticks_per_fan_check = 200;
constexpr int phases = 4;
constexpr int phase_af = 0;
constexpr int phase_commands = 1;
constexpr int phase_ae = 2;
constexpr int phase_init_1x = 3;
constexpr int position_resend_passes = 4;  // a zoom-to-position command every 4th pass: 128 ms
constexpr int focus_triggers = 2;
constexpr int focus_repeats = 2;  // focus_count after an idle pass: three focus commands
constexpr int init_1x_passes = 5;
constexpr int ae_repeats = 3;
// The counters are compared with >, so the level moves on the 26th AE tick; at 32 ms per AE tick
// that is about 0.8 s.
constexpr int ae_step_after = 25;  // AE ticks a condition must hold before the level moves
constexpr int ae_full_count_max = 100;
constexpr int ae_full_level = 255;
constexpr int ae_init_full_factor = 10;  // at start, AE below this x AeFullValue goes to MaxAe
constexpr int ae_bright_factor = 5;      // above this x AeFullValue the step rules apply
constexpr int ae_log_files = 200;
constexpr uint8_t light_ir_model = 72;  // model code on which the light also switches night mode
// Cannot match a reply: a 16-bit value divided by 8 is at most 8191.
constexpr uint16_t no_lens_target = 0xFFFF;
constexpr int64_t garbled_log_interval_ms = 1000;

// Uses the steady clock, so setting the wall clock cannot upset the log interval.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Writes a sysfs attribute as the shell's echo would (with a line end). Failures are ignored:
// a missing GPIO or PWM only costs the fan or the light.
void write_sysfs(const char* path, const char* value) { common::WriteDeviceFile(path, std::string(value) + "\n"); }

constexpr int lens_baud = 9600;

int open_lens_port() { return common::OpenSerialPort(lens_port_path, lens_baud); }

// The first of ae_log0.txt .. ae_log199.txt that does not exist yet, created; -1 when none.
int open_ae_log() {
  const std::string dir = common::DevicePath(ae_log_dir);
  // The result is ignored because the directory usually exists already; if it could not be made,
  // the open below fails and ends the search.
  mkdir(dir.c_str(), 0755);
  for (int n = 0; n < ae_log_files; ++n) {
    const std::string path = dir + "/ae_log" + std::to_string(n) + ".txt";
    // O_EXCL makes the existence check and the creation one step, so an earlier log is never
    // overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return fd;
    // Only a name already taken is worth another try; a missing directory or a read-only card
    // would fail for the other names too.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

uint8_t focus_trigger_count(uint8_t flags) { return (flags & focus_trigger_mask) >> focus_trigger_shift; }
// Replaces bits 6-7 and leaves the other flags alone. The count has room for 0 to 3: 2 is stored
// as 0x80, while 4 would be masked to 0.
void set_focus_trigger_count(af_ae_control_t& a, int n) {
  a.lens_flags =
      static_cast<uint8_t>((a.lens_flags & ~focus_trigger_mask) | ((n << focus_trigger_shift) & focus_trigger_mask));
}

// Ends the zoom-to-position phase: phase 2 hands the digital part to the executor, phase 1 is
// done. Another phase written meanwhile by a link stays.
void end_position_phase(af_ae_control_t& a) {
  // The two tests are chained so that one call makes one transition: optical-then-digital becomes
  // digital, plain optical becomes idle.
  if (a.zoom_mode == zoom_optical_then_digital)
    a.zoom_mode = zoom_digital;
  else if (a.zoom_mode == zoom_optical)
    a.zoom_mode = zoom_idle;
}

// What phase 1 needs of the shared records, taken in one copy each.
struct command_inputs {
  uint8_t code;
  int8_t zoom_dir, focus_dir, night;
  uint8_t optical_zoom_free, at_wide_end, at_tele_end, pip_type, lens_init_pending;
  int32_t max_optical;
  uint32_t max_steps;
  uint8_t zoom_mode;
  float optical_target;
};

// The records are read one after another, so values from different records may stem from slightly
// different moments; later decisions use this copy rather than reading again.
command_inputs read_command_inputs() {
  command_inputs in{};
  in.code = cmd_peek();
  payload_control.Read([&](const payload_control_t& p) {
    in.zoom_dir = p.zoom_dir;
    in.focus_dir = p.focus_dir;
    in.night = p.night;
    return 0;
  });
  camera_status.Read([&](const camera_status_t& c) {
    in.optical_zoom_free = c.optical_zoom_free;
    in.at_wide_end = c.at_wide_end;
    in.at_tele_end = c.at_tele_end;
    in.pip_type = c.pip_type;
    in.lens_init_pending = c.lens_init_pending;
    in.max_optical = c.max_optical;
    in.max_steps = c.max_lens_steps;
    return 0;
  });
  af_ae_control.Read([&](const af_ae_control_t& a) {
    in.zoom_mode = a.zoom_mode;
    in.optical_target = a.optical_target;
    return 0;
  });
  return in;
}

// Zoom phases 1 and 2: the position of the optical target, resent every fourth pass.
void zoom_to_target(lens_state_t& s, const command_inputs& in, lens_cmd& out) {
  // Plain optical zoom aims at the requested factor; optical-then-digital first drives the lens to
  // its full optical factor.
  const float g = in.zoom_mode == zoom_optical ? in.optical_target : static_cast<float>(in.max_optical);
  const int index = zoom_index(g);
  int pos = from_zoom_value_search_len_pos(in.max_steps, index, g);
  if (pos < 0) {
    // The search's failure values are no position: go to the nearest anchor instead.
    const int fallback = zoom_fallback_position(in.max_steps, g);
    // Without a table no later pass could succeed, so the phase is ended here; otherwise it would
    // keep blocking the commands that come after it in phase 1.
    if (fallback < 0) {
      LOGF("lens: no zoom table for %u lens steps, zoom to %.2f ends without moving the lens", in.max_steps, g);
      af_ae_control.Update([](af_ae_control_t& a) { end_position_phase(a); });
      return;
    }
    // The pass counter is still 0 only on the first pass for a target, which keeps this to one
    // line instead of one every 32 ms.
    if (s.user_set_optical_quit_init == 0)
      LOGF("lens: no position matches zoom %.2f (search %d), using anchor position %d", g, pos, fallback);
    pos = fallback;
  }
  s.user_set_pos_index = pos;
  // take_position compares replies with this field, so it must hold the same position that is
  // sent.
  af_ae_control.Update([&](af_ae_control_t& a) { a.lens_target_pos = static_cast<uint16_t>(pos); });
  ++s.user_set_optical_quit_init;
  printf("user_set_pos_index:%d,%d,%d,%.2f,%.2f,%.2f,%.2f\n", pos, index, s.user_set_optical_quit_init, g,
         in.optical_target, static_cast<float>(in.max_optical), static_cast<float>(in.max_steps));
  // The counter was raised just above, so the command goes out on passes 4, 8, 12 and so on. A
  // nonzero counter also tells take_position to look for the target.
  if (s.user_set_optical_quit_init % position_resend_passes == 0) out = lens_zoom_to(static_cast<uint16_t>(pos));
}

void switch_light(lens_state_t& s) {
  // The request is fetched and cleared in one Update, so it is acted on once and a request written
  // later is not wiped.
  const uint8_t request = payload_control.Update([](payload_control_t& p) {
    uint8_t r = p.light_request;
    p.light_request = 0;
    return r;
  });
  // A nonzero request overrides the toggle: odd means on, even means off. With no request the
  // counter decides, starting at 1 (on), then 2 (off), because it is raised at the end of each
  // call.
  if (request) s.light_count = request;
  if (s.light_count % 2 == 1) {
    write_sysfs(pwm_enable_path, "1");
    system_status.Update([](system_status_t& st) { st.flags |= flag_light | flag_night; });
    payload_control.Update([](payload_control_t& p) {
      p.light_on = 1;
      p.night = 1;
    });
    const uint8_t model = gimbal_status.Read([](const gimbal_status_t& g) { return g.model_code; });
    // On this model the follow-up code leads phase_commands_step to send the IR-cut command, which
    // reads the night value set just above. Switching off leaves night mode as it is.
    cmd_finish(cmd_light, model == light_ir_model ? cmd_ir_cut : cmd_none);
  } else {
    write_sysfs(pwm_enable_path, "0");
    system_status.Update([](system_status_t& st) { st.flags &= ~flag_light; });
    payload_control.Update([](payload_control_t& p) { p.light_on = 0; });
    cmd_finish(cmd_light);
  }
  ++s.light_count;
}

// Phase 1: at most one command.
void phase_commands_step(lens_state_t& s, lens_cmd& out) {
  // The branches below form a priority list, and each one returns: manual zoom, zoom to position,
  // focus, IR-cut, initial filter, light, and last the pending focus triggers.
  const command_inputs in = read_command_inputs();
  // take_position sets the wide flag only at position 0 and the tele flag only above 0, so both at
  // once never come from a reply; the combination blocks manual zoom.
  const bool pinned = in.at_wide_end && in.at_tele_end;
  const bool pip_ok = in.pip_type == 0 || in.pip_type == 1 || in.pip_type == 4;
  // This branch does not finish the command, so the zoom step is sent again on each pass while
  // cmd_zoom stays in the slot.
  if (in.code == cmd_zoom && in.optical_zoom_free && !pinned && in.zoom_dir != 0 && pip_ok) {
    if (in.zoom_dir > 0)
      out = lens_zoom_tele();
    else if (!in.at_wide_end)
      out = lens_zoom_wide();
    // The trigger count is set back to 2 on every zoom pass. Triggers are sent only at the bottom
    // of this function, so refocusing waits until the zoom is over.
    af_ae_control.Update([](af_ae_control_t& a) {
      a.lens_flags |= auto_focus_bit | lens_zoom_moved_bit;
      set_focus_trigger_count(a, focus_triggers);
    });
    return;
  }
  if (in.zoom_mode == zoom_optical || in.zoom_mode == zoom_optical_then_digital) {
    zoom_to_target(s, in, out);
    return;
  }
  if (in.code == cmd_focus) {
    // After an idle pass the count is 2, so three passes send the command with counts 2, 1 and 0,
    // and the one that finds 0 also finishes it. The count is refilled only by an idle pass.
    const bool done = s.focus_count == 0;
    if (!done) --s.focus_count;
    if (done) cmd_finish(cmd_focus);
    out = lens_focus(in.focus_dir);
    // Triggers are queued with the last repeat only. Direction 0 turns automatic focus back on,
    // and a manual direction turns it off.
    af_ae_control.Update([&](af_ae_control_t& a) {
      if (done) set_focus_trigger_count(a, focus_triggers);
      if (in.focus_dir == 0)
        a.lens_flags |= auto_focus_bit;
      else
        a.lens_flags &= ~auto_focus_bit;
    });
    return;
  }
  if (in.code == cmd_ir_cut) {
    out = lens_ir_cut(in.night == 1);
    cmd_finish(cmd_ir_cut, cmd_night_to_visiond);
    return;
  }
  // Sends the day position of the filter once; the flag is cleared first so the next pass does not
  // repeat it.
  if (in.lens_init_pending) {
    camera_status.Update([](camera_status_t& c) { c.lens_init_pending = 0; });
    out = lens_ir_cut(false);
    return;
  }
  if (in.code == cmd_light) {
    switch_light(s);
    return;
  }
  s.focus_count = focus_repeats;
  // Takes one trigger off the count per idle pass, so two queued triggers go out 32 ms apart.
  const bool trigger = af_ae_control.Update([](af_ae_control_t& a) {
    const uint8_t n = focus_trigger_count(a.lens_flags);
    if (n == 0) return false;
    set_focus_trigger_count(a, n - 1);
    return true;
  });
  if (trigger) out = lens_focus_trigger();
}

// Phase 2: the auto-exposure level from visiond's AE value.
void phase_ae_step(lens_state_t& s, lens_cmd& out) {
  struct ae_inputs {
    uint32_t af, v, full, increase, reduce;
    int min_ae, max_ae;
  };
  const ae_inputs in = af_ae_control.Read([](const af_ae_control_t& a) {
    return ae_inputs{a.af_value, a.ae_value, a.ae_full, a.ae_increase, a.ae_reduce, a.min_ae, a.max_ae};
  });
  // Widened to 64 bits so the products with the factors cannot overflow: a full value of 500000000
  // times 10 no longer fits in 32 bits.
  const uint64_t v = in.v, full = in.full;
  if (s.ae_first_init) {
    // Only nonzero AE values count down, so the start period lasts until 50 real values have been
    // seen. With a full value of 1000, a reading of 9000 is below 10000 and selects max_ae.
    if (v != 0) {
      --s.ae_first_init;
      if (v < full * ae_init_full_factor) s.ae_level = in.max_ae;
    }
    // Sent on every AE tick of the start period, even while no AE value has arrived.
    out = lens_ae_level(static_cast<uint8_t>(s.ae_level));
    // Logged when the countdown moves (and at the first tick): without AE reports it never
    // moves, and a line every 32 ms would fill /tmp.
    if (v != 0 || !s.ae_init_logged) {
      s.ae_init_logged = true;
      char line[64];
      snprintf(line, sizeof line, "%d %u %d\n", s.ae_first_init, in.v, s.ae_level);
      common::AppendDeviceLog(ae_init_log_path, line);
      printf("ae:%s\n", lens_hex(out.view()).c_str());
    }
    return;
  }
  // With a full value of 1000, readings below 1000 count towards a jump straight to 255, readings
  // above 5000 follow the single-step rules, and those from 1000 to 5000 change nothing but the
  // jump counter.
  if (v < full) {
    s.increase_ae_delay = 0;
    s.reduce_ae_delay = 0;
    if (s.in_max_ae_delay < ae_full_count_max) ++s.in_max_ae_delay;
    if (s.in_max_ae_delay > ae_step_after) {
      s.ae_level = ae_full_level;
      s.in_max_ae_delay = 0;
    }
  } else if (v > ae_bright_factor * full) {
    s.in_max_ae_delay = 0;
    if (v < in.increase) {
      s.reduce_ae_delay = 0;
      // One step per 26 counted ticks, after which the count starts over. A reading beyond the
      // opposite threshold clears this counter; one between the two thresholds leaves both
      // counters as they are.
      if (++s.increase_ae_delay > ae_step_after) {
        // The limit also pulls the level back after a jump: from 255 with max_ae 200, the next
        // step gives 200.
        s.ae_level = s.ae_level + 1 > in.max_ae ? in.max_ae : s.ae_level + 1;
        s.increase_ae_delay = 0;
      }
    }
    if (v > in.reduce) {
      s.increase_ae_delay = 0;
      if (++s.reduce_ae_delay > ae_step_after) {
        // Mirrors the increase: one level down, never below min_ae.
        s.ae_level = s.ae_level - 1 < in.min_ae ? in.min_ae : s.ae_level - 1;
        s.reduce_ae_delay = 0;
      }
    }
  } else {
    s.in_max_ae_delay = 0;
  }
  // A change is sent on three successive AE ticks, because a single write may be lost; a further
  // change starts the three again.
  if (s.ae_level != s.old_ae_level) {
    printf("ae_change:%u,%d,%d|%d,%d\n", in.v, s.increase_ae_delay, s.reduce_ae_delay, s.old_ae_level, s.ae_level);
    s.old_ae_level = s.ae_level;
    s.try_time = ae_repeats;
  }
  if (s.try_time) {
    out = lens_ae_level(static_cast<uint8_t>(s.ae_level));
    --s.try_time;
  }
  if (s.ae_log_fd >= 0) {
    char line[160];
    // Eight numbers of at most 11 characters with their separators stay under 100 bytes, so the
    // line is never truncated and n is its true length.
    int n = snprintf(line, sizeof line, "%u,%u,%d,%d,%d,%d,%d,%d\n", in.af / lens_af_divisor, in.v, s.ae_level,
                     s.increase_ae_delay, s.reduce_ae_delay, s.in_max_ae_delay, s.old_ae_level, s.ae_level);
    if (write(s.ae_log_fd, line, static_cast<size_t>(n)) < 0) {
      // The error is logged before close, which could overwrite errno. Setting the descriptor to
      // -1 stops further lines and keeps the destructor from closing it twice.
      LOGF("lens: AE log write failed: %s; no further AE log lines", strerror(errno));
      close(s.ae_log_fd);
      s.ae_log_fd = -1;
    }
  }
}

// A position reply: the end of a zoom-to-position pass, the end flags, the zoom factors.
void take_position(lens_state_t& s, const lens_reply& r) {
  const int p = r.position;
  // lens_reply_kind of the reply 90 5x, by x.
  constexpr uint8_t kind_by_x[] = {0, 2, 1};
  // The subtraction below indexes the table directly, so its length must match the range of kinds.
  static_assert(std::size(kind_by_x) == lens_position_kind_last - lens_position_kind_first + 1);
  const bool position_kind = r.kind >= lens_position_kind_first && r.kind <= lens_position_kind_last;
  // For example 0x51 gives index 1 and thus 2, while 0x52 gives 1; a kind outside the range
  // becomes 0.
  const uint8_t kind = position_kind ? kind_by_x[r.kind - lens_position_kind_first] : 0;
  // Only an exact match with the stored target ends the phase. Comparing and ending it happen in
  // the same Update, so the target cannot change in between.
  if (s.user_set_optical_quit_init) {
    const bool reached = af_ae_control.Update([&](af_ae_control_t& a) {
      if (p != a.lens_target_pos) return false;
      end_position_phase(a);
      return true;
    });
    if (reached) {
      printf("\n\n\nquit:%d|%d\n\n\n", p, s.user_set_optical_quit_init);
      // Starting from 0 again gives the next target its own pass count and its own fallback log
      // line.
      s.user_set_optical_quit_init = 0;
    }
  }
  const uint32_t max_steps = camera_status.Read([](const camera_status_t& c) { return c.max_lens_steps; });
  float z = 1, k = 1;
  len_pos_to_zoom_value(max_steps, p, z, k);
  camera_status.Update([&](camera_status_t& c) {
    c.lens_reply_kind = kind;
    // Both end flags follow the position, so zooming back from the tele end clears that flag.
    c.at_wide_end = p == 0;
    // The p > 0 test keeps position 0 from setting both end flags while max_lens_steps is 0.
    c.at_tele_end = p > 0 && static_cast<uint32_t>(p) >= max_steps;
    c.optical_zoom = z;
    c.total_zoom = c.digital_zoom * z;
    c.fov_zoom = c.digital_zoom * k;
  });
  // Counts decoded replies down from 10 to 0; lens_step waits for 0 before it starts the 1x
  // initialisation.
  if (s.recv_lens_data_flag > 0) --s.recv_lens_data_flag;
}

void read_replies(lens_state_t& s) {
  if (s.fd < 0) return;
  uint8_t buf[lens_read_max];
  ssize_t n = read(s.fd, buf, sizeof buf);
  // A failed or empty read gives n of -1 or 0 and skips the loop. The parser keeps a partial
  // message between calls, so a reply split over two reads still decodes.
  for (ssize_t i = 0; i < n; ++i) {
    lens_reply r;
    if (lens_parse_byte(s.parser, buf[i], r) == lens_msg::position) take_position(s, r);
  }
  // A garbled stream repeats every read: log when it starts, then at most once a second.
  if (s.parser.garbled != s.garbled_logged) {
    const int64_t now = now_ms();
    // The initial -1 lets the first garbled message be logged at once. The logged count is updated
    // only with a log line, so messages dropped within the second are reported by a later call.
    if (s.garbled_logged_ms < 0 || now - s.garbled_logged_ms >= garbled_log_interval_ms) {
      LOGF("lens: garbled reply dropped (%u in all)", s.parser.garbled);
      s.garbled_logged = s.parser.garbled;
      s.garbled_logged_ms = now;
    }
  }
}

}  // namespace

lens_state_t::~lens_state_t() {
  if (fd >= 0) close(fd);
  if (ae_log_fd >= 0) close(ae_log_fd);
}

void lens_start(lens_state_t& s) {
  const bool first_run = system_status.Read([](const system_status_t& st) { return st.first_run != 0; });
  // Only a first run drives the lens to its wide end; after a restart the lens stays where it is.
  s.need_init_zoom_min_pos = first_run ? init_1x_passes : 0;
  af_ae_control.Update([](af_ae_control_t& a) {
    a.lens_target_pos = no_lens_target;
    a.digital_dir = 1;
  });
  s.ae_level = af_ae_control.Read([](const af_ae_control_t& a) { return int{a.min_ae}; });

  s.fd = open_lens_port();
  // A missing port does not stop the thread: lens_step skips the write and read_replies returns
  // early, while the fan and light go on working.
  if (s.fd < 0) LOGF("lens usart init failed! (%s: %s)", lens_port_path, strerror(errno));

  // The export has to come first because it creates the gpio75 files written next.
  write_sysfs(gpio_export_path, "75");
  write_sysfs(fan_direction_path, "out");
  write_sysfs(fan_value_path, "0");

  // exchange returns the old value, so only the first caller does the setup and a later start
  // leaves a burning light alone.
  if (!lens_light_ready.exchange(true)) {
    write_sysfs(pwm_export_path, "0");
    // The period goes before the duty cycle, since the kernel refuses a duty longer than the
    // period. Both are equal, which means full output, so the enable file alone switches the
    // light.
    write_sysfs(pwm_period_path, "1000000");
    write_sysfs(pwm_duty_path, "1000000");
    write_sysfs(pwm_enable_path, "0");
    system_status.Update([](system_status_t& st) { st.flags &= ~flag_light; });
    payload_control.Update([](payload_control_t& p) {
      p.light_on = 0;
      p.light_request = 0;
    });
  }

  if (common::DeviceFileExists(sd_card_device)) s.ae_log_fd = open_ae_log();
}

void lens_step(lens_state_t& s) {
  // The counter is raised before use, so the first tick after the start is a command phase.
  if (++s.free_count >= ticks_per_fan_check) {
    s.free_count = 0;
    fan_control();
  }
  lens_cmd out;
  const int phase = s.free_count % phases;
  if (phase == phase_commands) {
    phase_commands_step(s, out);
  } else if (phase == phase_ae) {
    phase_ae_step(s, out);
  } else if (phase == phase_af) {
    const uint32_t af = af_ae_control.Read([](const af_ae_control_t& a) { return a.af_value; });
    out = lens_af_statistic(af);
  } else if (phase == phase_init_1x) {
    // Once ten replies have shown that the lens is talking, up to five wide commands go out, one
    // every fourth tick.
    if (s.recv_lens_data_flag == 0 && s.need_init_zoom_min_pos > 0) {
      out = lens_zoom_wide();
      printf("try %d set 1x zoom pos\n", s.need_init_zoom_min_pos);
      --s.need_init_zoom_min_pos;
    }
  }
  if (!out.empty() && s.fd >= 0) {
    ssize_t n = write(s.fd, out.bytes.data(), out.size);
    (void)n;  // a full line drops this command; the phases resend what matters
  }
  // Runs after the AF statistic has been written, once every 32 ms and for at most 32 bytes.
  if (phase == phase_af) read_replies(s);
}

void lens_ctrl_fun() {
  lens_state_t s;
  lens_start(s);
  for (;;) {
    // The sleep is added to the time the step takes, so a tick lasts at least 8 ms.
    common::SleepMs(lens_tick_ms);
    lens_step(s);
  }
}

void fan_control() {
  std::optional<std::string> text = common::ReadDeviceFile(fan_value_path, 64);
  // With the state taken as on, an unreadable file can lead to an off write but never to an on
  // write.
  const bool on = text ? atoi(text->c_str()) != 0 : true;  // unreadable counts as on
  struct fan_inputs {
    bool forced_off;
    int16_t temp;
  };
  const fan_inputs in = system_status.Read([](const system_status_t& st) {
    return fan_inputs{st.fan_off != 0, st.cpu_temp};
  });
  if (in.forced_off) {
    if (on) write_sysfs(fan_value_path, "0");
    return;
  }
  // Between the thresholds the fan keeps its state: at 57.0 degrees (570) a running fan runs on
  // and a stopped one stays off. The on tests avoid rewriting a value already set.
  if (in.temp >= fan_on_temp && !on) write_sysfs(fan_value_path, "1");
  if (in.temp <= fan_off_temp && on) write_sysfs(fan_value_path, "0");
}

}  // namespace mountd::lens
