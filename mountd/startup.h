// mountd's start-up, the one place that knows every link: the start and version logs, the
// first-run decision, the device serial, the configuration files, the own address, the link
// threads in their fixed order, then the housekeeping loop for the rest of the process. Restart
// in place (core/restart.h) re-runs all of it.
#pragma once

#include <string>

namespace mountd {

constexpr const char* version_log_path = "/mnt/mmc/version.log";
constexpr const char* version_log_fallback_path = "/tmp/version.log";
constexpr const char* first_start_log_path = "/tmp/first_start.log";
constexpr long first_run_max_uptime_s = 30;

// "sub version: " with the build date and time.
std::string version_text();

// Prints the version framed by two lines of '=' and writes it into /mnt/mmc/version.log
// (created anew), or appends it to /tmp/version.log when that cannot be created.
void version_log();

// A start within 30 s of boot, or at an unknown uptime (negative), is the first run after boot.
bool is_first_run(long uptime_s);

// Sets system_status.first_run from the uptime and logs both to /tmp/first_start.log.
void first_running_check();

// Start-up steps before the threads: logs, serial, configuration files, zoom state, own address
// and gateway, the mux line's wiring. Returns 0, or 1 when the chip's unique id cannot be read.
int mountd_startup(int argc, char** argv);

// Hands the mux line its table: which link takes port 0's bytes and each port's payloads, and
// which threads hang off the line (see startup.cpp). Tests that drive the line call it too.
void wire_mux_line();

// When a link thread starts.
enum class link_start {
  always,
  external_camera,  // ExternTrack.Enable nonzero
  local_camera,     // ExternTrack.Enable zero
  lens_present,     // Opticalenable 1
};

// One link thread of the start order.
struct link_thread {
  const char* name;
  void (*fun)();
  link_start when;
  int wait_before_ms;  // pause before starting it, when it is chosen
};

// Starts the link threads in their fixed order (see the table in startup.cpp). Creation
// failures are logged and the start goes on.
void start_link_threads();

// The program: start-up, the link threads, the housekeeping loop. Returns only when start-up
// fails (status 1).
int mountd_main(int argc, char** argv);

}  // namespace mountd
