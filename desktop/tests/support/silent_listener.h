// A port on 127.0.0.1 whose connections the system completes but nobody ever reads or answers.
#pragma once

#include <cstdint>

namespace tolmar::test {

class SilentListener {
public:
    // Listens on a free port; adds a test failure (and port() is 0) when it cannot.
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }

private:
    std::intptr_t socket_;
    int port_ = 0;
};

} // namespace tolmar::test
