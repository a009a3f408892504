// The socket callback every curl handle of the programs uses: all their
// descriptors are close-on-exec, curl's too, so a program they start (the
// tray starts the service) inherits none. Header only: base itself does not
// link curl; its users do.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

namespace mizo::base {

inline curl_socket_t CloexecCurlSocket(void*, curlsocktype, curl_sockaddr* a) {
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace mizo::base
