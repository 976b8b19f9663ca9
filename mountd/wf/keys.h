// The site key store: the wf key and initialisation vector both carriers and the broadcaster
// seal and open frames with, read once at start-up from the site key file.
#pragma once

#include <array>
#include <cstdint>

#include "protocols/wf/wf_frame.h"

namespace mountd::wf {

// Outside /opt/bin, which an upgrade empties and whose kvo folder it opens to everyone: the
// site key stays where it was put, with the mode it was given.
constexpr const char* wf_key_path = "/opt/site/wf_key";
// Where the site key lived before; a key found only there is copied to wf_key_path once, so the
// next upgrade does not take it away.
constexpr const char* wf_legacy_key_path = "/opt/bin/kvo/wf_key";

// The wf key and initialisation vector. Written by start-up (load_wf_keys) before any thread;
// read-only afterwards.
extern std::array<uint8_t, 16> key;
extern std::array<uint8_t, 16> iv;

// Reads the key file (see protocols/wf/wf_keys.h for its form; it must be mode 0600 or stricter)
// into key and iv; the built-in pair when there is none or it is refused, with a log line
// saying why. Never logs the values. A key that is only at wf_legacy_key_path is used and copied
// to wf_key_path (mode 0600).
void load_wf_keys();
// key and iv as the codec takes them.
::wf::keys wf_keys();

}  // namespace mountd::wf
