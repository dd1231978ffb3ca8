#include "service/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace service {

errors::Err NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return nullptr;
  const std::size_t len = std::strlen(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // "@name": an abstract socket, whose name starts with a zero byte.
  if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) {
    return errors::Plain(std::string("NOTIFY_SOCKET is not a socket path: ") + path);
  }
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Plain(std::string("notify socket: ") + std::strerror(errno));
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), addrLen);
  const int saved = errno;
  ::close(fd);
  if (sent < 0) return errors::Plain(std::string("notify: ") + std::strerror(saved));
  return nullptr;
}

}  // namespace service
