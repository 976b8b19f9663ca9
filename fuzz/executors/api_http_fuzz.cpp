// The camera API's HTTP server and its two file trees on whatever a client sends: the fuzzer's
// bytes go down one loopback connection to a server whose handler is the file trees (and a
// body reader for any other path). Files planted outside the trees, reachable only by escaping
// them (a link out of each tree, the folder above, /etc), must never come back in a reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "visiond/flow_ipc/api_files.h"
#include "visiond/flow_ipc/api_http.h"

namespace {

constexpr const char* kPlanted = "planted-outside-7f3a91";
int g_port = 0;
std::string g_root;  // the run's scratch tree, removed at exit

void Handle(flow_ipc::http::Request& req, flow_ipc::http::Response& res) {
  if (flow_ipc::api::ServeFileTrees(req, res)) return;
  ax::Result<std::string> body = req.ReadAll(4096);
  res.Send(body.ok() ? 200 : 400, body.ok() ? *body : body.error().str());
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// libFuzzer's timer interrupts blocking calls now and then. An interrupted connect goes on in
// the background, so its outcome is awaited rather than asked for again.
bool Connect(int fd, const sockaddr_in& a) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, 5000) < 0)
    if (errno != EINTR) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 && (p.revents & POLLOUT);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/api-http-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  const std::string root = dir;
  g_root = root;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
  for (const char* d : {"/work", "/work/www", "/work/www/sub", "/dev", "/dev/mnt", "/dev/mnt/mmc", "/dev/mnt/mmc/IMG"})
    mkdir((root + d).c_str(), 0755);
  Write(root + "/work/www/a.txt", "hello world\n");
  Write(root + "/work/www/sub/b.txt", "inside\n");
  Write(root + "/dev/mnt/mmc/IMG/IMG_1.jpg", "card\n");
  // Outside both trees: beside them, above them, and behind links that leave them.
  Write(root + "/work/secret.txt", kPlanted);
  Write(root + "/dev/mnt/secret.txt", kPlanted);
  Write(root + "/secret.txt", kPlanted);
  symlink((root + "/work/secret.txt").c_str(), (root + "/work/www/out.txt").c_str());
  symlink("..", (root + "/work/www/up").c_str());
  symlink((root + "/dev/mnt").c_str(), (root + "/dev/mnt/mmc/IMG/mnt").c_str());
  setenv("PAYLOAD_ROOT", (root + "/dev").c_str(), 1);
  if (chdir((root + "/work").c_str()) != 0) abort();

  flow_ipc::http::Limits limits;
  limits.idleTimeout = std::chrono::milliseconds(500);
  static auto* server = new flow_ipc::http::Server(Handle, limits);
  ax::Result<int> port = server->Listen("127.0.0.1", 0);
  if (!port.ok()) abort();
  g_port = *port;
  std::thread([] { server->Serve(); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!Connect(fd, a)) abort();
  std::string got;
  size_t sent = 0;
  bool writing = true;
  for (;;) {
    if (writing && sent == size) {
      shutdown(fd, SHUT_WR);  // the request ends here: the server sees the end of its input
      writing = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, 5000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (p.revents & POLLIN) {
      char buf[16384];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
    }
  }
  close(fd);
  if (got.find(kPlanted) != std::string::npos) __builtin_trap();
  return 0;
}
