// tolmar-dev-services: runs the local stand-ins of the accounts and relay services on loopback.
//
//   tolmar-dev-services [--accounts-port N] [--relay-port N]
//
// A port of 0 (the default) picks a free one. Once both services listen, one line goes to standard output:
//   accounts=http://127.0.0.1:PORT relay=http://127.0.0.1:PORT
// Everything else (the preset accounts, one line per request) goes to standard error. SIGTERM or SIGINT
// stops both services and ends the program with status 0.

#include "dev_services.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* loopback = "127.0.0.1";

struct Options {
    int accounts_port = 0;
    int relay_port = 0;
};

bool parse_port(std::string_view text, int& port) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 0 || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        int* target = name == "--accounts-port" ? &options.accounts_port
                      : name == "--relay-port"  ? &options.relay_port
                                                : nullptr;
        if (target == nullptr || i + 1 >= argc || !parse_port(argv[i + 1], *target)) {
            return false;
        }
        ++i;
    }
    return true;
}

// Binds the server to loopback: the given port, or any free one for 0. Returns the port, or -1.
int bind_loopback(httplib::Server& server, int port) {
    // The library's default options add SO_REUSEPORT, with which a second copy would silently share a port
    // that is already taken; address reuse alone only lets a restart take its port back at once.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (port == 0) {
        return server.bind_to_any_port(loopback);
    }
    return server.bind_to_port(loopback, port) ? port : -1;
}

// One line per request: method, path and status. Bodies are never written: they carry account numbers.
void log_requests(httplib::Server& server, const char* service) {
    server.set_logger([service](const httplib::Request& req, const httplib::Response& res) {
        std::fprintf(stderr, "%s: %s %s %d\n", service, req.method.c_str(), req.path.c_str(), res.status);
    });
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--accounts-port N] [--relay-port N]   (0 picks a free port)\n", argv[0]);
        return 2;
    }

    // Every thread inherits this mask, so SIGTERM and SIGINT stay pending until main takes them with sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    tolmar::DevServices services;
    httplib::Server accounts;
    httplib::Server relay;
    services.install_accounts(accounts);
    services.install_relay(relay);
    log_requests(accounts, "accounts");
    log_requests(relay, "relay");
    // Idle keep-alive connections hold up a stop; a short limit lets the program end promptly.
    accounts.set_keep_alive_timeout(1);
    relay.set_keep_alive_timeout(1);

    const int accounts_port = bind_loopback(accounts, options.accounts_port);
    if (accounts_port < 0) {
        std::fprintf(stderr, "cannot listen on %s:%d: %s\n", loopback, options.accounts_port, std::strerror(errno));
        return 1;
    }
    const int relay_port = bind_loopback(relay, options.relay_port);
    if (relay_port < 0) {
        std::fprintf(stderr, "cannot listen on %s:%d: %s\n", loopback, options.relay_port, std::strerror(errno));
        return 1;
    }

    // Both sockets already listen, so connections made from now on wait in the backlog until accepted. The
    // line below is written only once both servers serve, so a stop right after it always takes effect; a
    // server that fails later ends the program.
    auto end_program = [] { kill(getpid(), SIGTERM); };
    tolmar::ServerThread accounts_thread(accounts, end_program);
    tolmar::ServerThread relay_thread(relay, end_program);
    if (!accounts_thread.start() || !relay_thread.start()) {
        std::fprintf(stderr, "cannot serve on %s\n", loopback);
        return 1;
    }

    std::fprintf(stderr, "preset accounts: active %.*s, inactive %.*s\n",
                 static_cast<int>(tolmar::preset_active_number.size()), tolmar::preset_active_number.data(),
                 static_cast<int>(tolmar::preset_inactive_number.size()), tolmar::preset_inactive_number.data());
    std::printf("accounts=http://%s:%d relay=http://%s:%d\n", loopback, accounts_port, loopback, relay_port);
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    accounts_thread.stop();
    relay_thread.stop();
    return accounts_thread.served_well() && relay_thread.served_well() ? 0 : 1;
}
