// The wf key and initialisation vector: a setting shared by the payload and its peers. The
// built-in default lives here and nowhere else, so mountd and reflasher agree out of the box;
// a site that wants its own pair puts it in a key file, which both programs read at start.
//
// Key file: text lines "key = <32 hex digits>" and "iv = <32 hex digits>"; blank lines and
// lines starting with '#' are skipped. The file is taken only when it is a regular file that
// nobody but its owner may read or write (mode 0600 or stricter; on Windows an access list with
// nobody else in it), as ssh treats private keys.
#pragma once

#include <string>

#include "protocols/wf/wf_frame.h"

namespace wf {

// The built-in pair, used when no key file is given or the file is refused.
constexpr keys default_keys = {
    {0x8E, 0xF4, 0x99, 0x59, 0xE1, 0x50, 0xE5, 0xF8, 0xE7, 0xEB, 0x3C, 0x65, 0x2A, 0x48, 0x05, 0x81},
    {0x02, 0x90, 0x92, 0xD0, 0x8A, 0xB2, 0x12, 0x64, 0xF4, 0x68, 0xCA, 0x25, 0xFD, 0x42, 0x1D, 0xE5},
};

enum class key_source {
  file,     // read from the key file
  missing,  // no key file: the default pair
  refused,  // the file exists but was not taken (mode, type or content): the default pair
};

struct key_load {
  keys value = default_keys;
  key_source source = key_source::missing;
  std::string error;  // why the file was refused; never holds key material
};

// Reads the key file at `path` (a plain file-system path; callers apply their own prefix).
// Never fails: a missing or refused file gives the default pair with the reason.
key_load load_keys(const std::string& path);

// Parses key file text; false with a reason when a line is not understood or a value is
// missing or not 32 hex digits.
bool parse_keys(const std::string& text, keys& out, std::string& error);

}  // namespace wf
