// The multiplexed serial link: "/dev/ttyS4" at 921600 baud carries the user private protocol,
// MAVLink and the wf twin (port 0), the external tracking camera (port 1), the laser
// rangefinder (port 2) and an SBUS receiver (port 3), each message in a mux frame (frame.h).
// `user_usart_fun` owns the line's receive side and its parsers; every sender shares the one
// send path below. Which link takes what from the line is start-up's to say (line_table): the
// line knows none of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mountd/mux/frame.h"

namespace mountd::mux {

constexpr const char* user_usart_path = "/dev/ttyS4";
constexpr const char* usart_log_card = "/dev/mmcblk1";
constexpr const char* usart_log_path = "/mnt/mmc/usart_data.txt";
constexpr size_t usart_read_bytes = 256;
constexpr int usart_idle_wait_ms = 2;
constexpr size_t start_frame_payload = 10;

// The open line (-1 until opened, or when opening failed). Opened once by user_usart_fun and
// never closed; every sender of mux frames writes through mux_send_date.
extern std::atomic<int> usart_user_fd;

// How long a frame's write may take to complete when the line's buffer is full. Tests widen it.
extern std::atomic<int> mux_write_timeout_ms;

// Writes a complete mux frame to the line in one piece: the senders (user protocol, MAVLink,
// wf twin, rangefinder, external tracker) share one lock, so frames never interleave, and a
// short write is completed under it within mux_write_timeout_ms. Returns 0, or the errno value
// of the failure (ETIMEDOUT when the deadline passed, EBADF without a line); failures are
// logged, at most once a second with a count. Thread-safe.
int mux_send_date(const uint8_t* frame, size_t length);

// Wraps a payload in a mux frame and sends it. Returns as mux_send_date (EMSGSIZE when the
// payload does not fit a frame). Thread-safe.
int mux_send_payload(uint8_t port, uint8_t device, std::span<const uint8_t> payload);

// Opens a serial device path (under PAYLOAD_ROOT) for reading and writing, non-blocking,
// without controlling terminal, raw at 921600 baud 8N1 with reads returning at once. Returns
// the descriptor, or -1 with errno set.
int open_user_line(const char* device_path);

// A parser of port-0 payloads. Each sees every byte; the others ignore what is not theirs.
struct port0_parser {
  const char* name;
  void (*feed)(const uint8_t* data, size_t length);
  void (*reset)();  // back to hunting at the link's start; null when nothing is kept
};

// The receiver of one port. Payloads of a port without one, or whose device is not configured,
// are dropped.
struct port_receiver {
  const char* name;
  void (*receive)(const uint8_t* data, size_t length);  // null: none
  bool (*configured)();                                 // null: always
};

// A thread that hangs off the link, started after the line is open.
struct line_thread {
  const char* name;
  void (*fun)();
  bool (*wanted)();     // null: always
  bool report_success;  // prints "<name> create successfully"
};

constexpr size_t mux_port_count = 8;

// What the line carries: the parsers of port-0 payloads (user_data_decode feeds them in this
// order), each port's receiver, and the threads that hang off the link.
struct line_table {
  std::span<const port0_parser> port0;
  std::span<const port_receiver, mux_port_count> ports;
  std::span<const line_thread> threads;
};

// Hands the line its table (static data of start-up, never freed). Start-up calls it before
// user_usart_fun starts, tests before they drive the link; until then the line drops what comes
// and starts no thread. Thread-safe.
void set_line_table(const line_table* table);

// Feeds one port-0 payload to the port-0 parsers of the table, each seeing every byte. The
// parsers' states live between calls. Called on the link's thread only.
void user_data_decode(const uint8_t* data, size_t length);

// Hands one good received frame to its port's receiver. Called on the link's thread only.
void mux_dispatch(uint8_t port, std::span<const uint8_t> payload);

// The receive side: the line and the frame parser. Used from the link's thread.
struct user_usart_t {
  int fd = -1;
  mux_parser parser;
};

// One read of up to 256 bytes and every frame it completes. Returns false when nothing came
// (the caller waits 2 ms before the next read).
bool user_usart_step(user_usart_t& link);

// The start of the link: clears the pending encoder change, creates the MAVLink log when a card
// is present, opens the line, sends the start frame and sets up the link records. Returns the
// receive side; its fd is -1 when the line could not be opened.
user_usart_t user_usart_start();

// Starts the threads of the table that are wanted (MAVLink housekeeping, rangefinder, external
// tracker as configured).
void start_usart_threads();

// The link thread: start, its dependent threads, then the receive loop for ever.
void user_usart_fun();

// Puts the port-0 parsers of the table back to their start (the link's start, tests).
void reset_user_data_decode();

}  // namespace mountd::mux
