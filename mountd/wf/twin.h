// The wf twin on the multiplexed serial link's port 0: clear wf inner frames, without the outer
// frame or encryption. Any valid frame is answered with the settings message; a frame with P0
// 0x00 arms the network reset, which a later frame with P0 0xCF performs.
//
// Collector: AF E5 sync, then bytes 2.. stored up to the expected length n + 12 (n from bytes
// 2-3, little-endian); a length of 512 or more is dropped at the fourth byte; the CRC over bytes
// 2 .. length-1 (CRC included) must give 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocols/wf/wf_frame.h"

namespace mountd::wf {

constexpr size_t wf_twin_buffer_size = 512;
constexpr size_t wf_twin_start_length = 60;
// P0 of a frame (the first payload byte): this arms the network reset, that performs it.
constexpr uint8_t wf_twin_arm_reset = 0x00;
constexpr uint8_t wf_twin_do_reset = 0xCF;

// The collector's state; persists from one delivery to the next. Used from the link's thread.
struct wf_twin_parser {
  uint8_t state = 0;  // 0 hunting for AF, 1 AF seen, 2 collecting
  size_t index = 2;
  size_t expected = wf_twin_start_length;
  std::array<uint8_t, wf_twin_buffer_size> frame{};

  void reset() {
    state = 0;
    index = 2;
    expected = wf_twin_start_length;
  }
  // Feeds bytes; calls on_frame(std::span<const uint8_t> whole inner frame) per valid frame.
  template <class F>
  void feed(std::span<const uint8_t> bytes, F&& on_frame);
};

// Called by the port-0 dispatcher with every port-0 payload. Deliveries above 512 bytes are
// ignored whole and reset the collector.
void usart_wf_check(const uint8_t* data, size_t size);
// One valid inner frame (sync included).
void usart_wf_recv_pro(std::span<const uint8_t> frame, uint16_t sequence);
// Sends the settings message with `sequence` in a mux frame for port 0, device 0x20 (110 bytes).
void usart_wf_check_send(uint16_t sequence);
// The 110-byte mux frame of the answer (tests).
size_t wf_twin_answer(uint16_t sequence, std::span<uint8_t> out);

// Where answers go: mux_send_date by default; tests capture them.
extern int (*wf_twin_send_hook)(const uint8_t* frame, size_t length);
// Puts the collector and the reset arm back to their start (tests).
void reset_wf_twin();
bool wf_twin_armed();

template <class F>
void wf_twin_parser::feed(std::span<const uint8_t> bytes, F&& on_frame) {
  for (uint8_t b : bytes) {
    switch (state) {
      case 0:
        if (b == ::wf::inner_sync[0]) state = 1;
        break;
      case 1:
        if (b == ::wf::inner_sync[1]) {
          state = 2;
          index = 2;
          expected = wf_twin_start_length;
          frame[0] = ::wf::inner_sync[0];
          frame[1] = ::wf::inner_sync[1];
        } else if (b != ::wf::inner_sync[0]) {
          state = 0;
        }
        break;
      default:
        frame[index++] = b;
        if (index == 4) {
          expected = size_t{frame[2]} | size_t{frame[3]} << 8;
          expected += ::wf::inner_overhead;
          if (expected >= wf_twin_buffer_size) {
            reset();
            break;
          }
        }
        if (index >= expected) {
          on_frame(std::span<const uint8_t>(frame).first(expected));
          reset();
        }
        break;
    }
  }
}

}  // namespace mountd::wf
