/*
 * Gives tests a TCP listener on the loopback address at a port the system picks: the address's
 * port is left zero for bind and then read back with getsockname. Winsock starts once per process
 * in open_socket. Any failed step is recorded with ADD_FAILURE and returns without setting port_,
 * and the destructor closes the socket only if it is valid.
 */
#include "support/silent_listener.h"

#include <winsock2.h>

#include <gtest/gtest.h>

namespace tolmar::test {
namespace {

// Winsock is started once for the test program and stays started.
SOCKET open_socket() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
}

} // namespace

SilentListener::SilentListener() : socket_(static_cast<std::intptr_t>(open_socket())) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    const auto s = static_cast<SOCKET>(socket_);
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(s, 8) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen: " << ::WSAGetLastError();
        return;
    }
    port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
    if (static_cast<SOCKET>(socket_) != INVALID_SOCKET) {
        ::closesocket(static_cast<SOCKET>(socket_));
    }
}

} // namespace tolmar::test
