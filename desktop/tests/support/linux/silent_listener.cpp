/*
 * Binds a TCP socket to loopback port 0 so the system picks a free port, listens, and reads the
 * chosen port back. Nothing ever accepts, so connections complete in the kernel's backlog but no
 * data is read or sent.
 */
#include "support/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolmar::test {

SilentListener::SilentListener() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const int fd = static_cast<int>(socket_);
    // getsockname is needed because bind was given port 0.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen";
        return;
    }
    port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
    // The socket is closed even when bind or listen failed after it was created.
    if (socket_ >= 0) {
        ::close(static_cast<int>(socket_));
    }
}

} // namespace tolmar::test
