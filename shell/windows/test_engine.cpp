// The test engine: no page at all, a test program in its place. Only test builds have it. It connects to the
// loopback address a test names (host:port) and speaks lines of text:
//
//   engine -> test   "load"                 the start page is (re)loaded
//                    "page <text>"          a text for the page's bridge script (an answer or an event)
//                    "moved"                the parent window moved
//   test -> engine   "call <text>"          the page posts <text>, from the app's own document
//                    "remote <text>"        the same from a document of another origin
//                    "new-document"         a new document replaced the page
//                    "ended"                the process that drew the page ended
//
// Documents are numbered as the real engine numbers them: "new-document" and "ended" each end the current one,
// and a text for a document that has ended is not sent.
//
// Texts are compact JSON, which holds no line break.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "shell/windows/text.h"
#include "shell/windows/web_engine.h"

namespace tolmar::shell {

namespace {

constexpr UINT line_message = WM_APP + 20;
constexpr wchar_t relay_class[] = L"TolmarTestEngineRelay";

class TestEngine : public WebEngine {
public:
    TestEngine(WebEngineHost& host, SOCKET socket) : host_(host), socket_(socket) {}
    ~TestEngine() override {
        shutdown(socket_, SD_BOTH);
        closesocket(socket_);
        if (reader_ != nullptr) {
            WaitForSingleObject(reader_, INFINITE);
            CloseHandle(reader_);
        }
        if (relay_ != nullptr) {
            // Lines the reader posted that were not handled are freed here.
            MSG message;
            while (PeekMessageW(&message, relay_, line_message, line_message, PM_REMOVE)) {
                delete reinterpret_cast<std::string*>(message.lParam);
            }
            DestroyWindow(relay_);
        }
    }

    Outcome<void> start() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW klass{};
        klass.cbSize = sizeof(klass);
        klass.lpfnWndProc = relay_proc;
        klass.hInstance = instance;
        klass.lpszClassName = relay_class;
        if (RegisterClassExW(&klass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return shell_error(windows_error_text(GetLastError()));
        }
        relay_ = CreateWindowExW(0, relay_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
        if (relay_ == nullptr) {
            return shell_error(windows_error_text(GetLastError()));
        }
        reader_ = CreateThread(nullptr, 0, read_lines, this, 0, nullptr);
        if (reader_ == nullptr) {
            return shell_error(windows_error_text(GetLastError()));
        }
        return {};
    }

    void load_start_page() override { send("load"); }
    void reload() override { send("load"); }
    std::uint64_t document() const override { return document_; }
    void post_to_page(std::string_view text, std::uint64_t document) override {
        if (document == document_) {
            send("page " + std::string(text));
        }
    }
    void set_bounds(const RECT&) override {}
    void set_visible(bool) override {}
    void focus() override {}
    void parent_moved() override { send("moved"); }

private:
    void send(std::string line) {
        line.push_back('\n');
        std::size_t done = 0;
        while (done < line.size()) {
            int sent = ::send(socket_, line.data() + done, static_cast<int>(line.size() - done), 0);
            if (sent <= 0) {
                return;
            }
            done += static_cast<std::size_t>(sent);
        }
    }

    // Reader thread: each line goes to the UI thread; a line that cannot be posted is freed.
    static DWORD WINAPI read_lines(void* raw) {
        auto* self = static_cast<TestEngine*>(raw);
        std::string pending;
        char buffer[65536];
        for (;;) {
            int got = recv(self->socket_, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                return 0;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                auto line = std::make_unique<std::string>(pending.substr(0, end));
                pending.erase(0, end + 1);
                if (PostMessageW(self->relay_, line_message, 0, reinterpret_cast<LPARAM>(line.get()))) {
                    line.release();
                }
            }
        }
    }

    static LRESULT CALLBACK relay_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        if (message == line_message) {
            std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lparam));
            if (auto* self = reinterpret_cast<TestEngine*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
                self->on_line(*line);
            }
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    void on_line(std::string_view line) {
        if (line.starts_with("call ")) {
            host_.on_page_message(line.substr(5), true);
        } else if (line.starts_with("remote ")) {
            host_.on_page_message(line.substr(7), false);
        } else if (line == "new-document") {
            ++document_;
            host_.on_new_document();
        } else if (line == "ended") {
            ++document_;
            host_.on_page_process_ended();
        }
    }

    WebEngineHost& host_;
    SOCKET socket_;
    HWND relay_ = nullptr;
    HANDLE reader_ = nullptr;
    std::uint64_t document_ = 0;
};

} // namespace

Outcome<std::unique_ptr<WebEngine>> create_test_engine(const WebEngineOptions&, WebEngineHost& host,
                                                       std::string_view address) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return shell_error("the test engine has no sockets");
    }
    std::string text(address);
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return shell_error("the test engine's address is not host:port");
    }
    std::string host_name = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host_name.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        return shell_error("the test engine's address does not resolve");
    }
    SOCKET socket = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    bool connected =
        socket != INVALID_SOCKET && connect(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
    freeaddrinfo(found);
    if (!connected) {
        if (socket != INVALID_SOCKET) {
            closesocket(socket);
        }
        return shell_error("the test engine cannot reach its test at " + text);
    }
    auto engine = std::make_unique<TestEngine>(host, socket);
    if (auto started = engine->start(); !started) {
        return tl::unexpected(started.error());
    }
    host.on_engine_ready({});
    return std::unique_ptr<WebEngine>(std::move(engine));
}

} // namespace tolmar::shell
