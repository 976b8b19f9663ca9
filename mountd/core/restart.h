// mountd's restart in place: its own program file again, with the same arguments, so every
// setting is read anew (after a network change, say).
#pragma once

namespace mountd::core {

// Restarts mountd in place. Returns only when that fails, after logging it.
void mountd_restart();

}  // namespace mountd::core
