// The sockets of mountd's HTTP handles to visiond. libcurl opens its connections without
// close-on-exec, and mountd restarts in place: each handle opens them with the flag instead.
#pragma once

#include <curl/curl.h>

namespace mountd::camera {

// Makes `c` open every connection with close-on-exec set at creation. The restart marks what is
// open already; this covers a connection another thread opens while the restart runs.
void curl_close_on_exec(CURL* c);

}  // namespace mountd::camera
