/*
 * Hooks libcurl's socket creation, so the flag and the socket come from one system call.
 */
#include "mountd/camera/curl_socket.h"

#include <sys/socket.h>

namespace mountd::camera {

namespace {

curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // CURL_SOCKET_BAD makes libcurl report a failed connection.
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

void curl_close_on_exec(CURL* c) { curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec); }

}  // namespace mountd::camera
