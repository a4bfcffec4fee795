#include "base/http_client.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>

// Generated at build time from the distribution's bundle of public root certificates.
extern const unsigned char tolmar_ca_bundle[];
extern const std::size_t tolmar_ca_bundle_size;

namespace tolmar {

std::string HttpError::text() const {
    std::string out;
    switch (kind_) {
    case Kind::Builder:
        out = "builder error";
        break;
    case Kind::Send:
        out = "error sending request";
        break;
    case Kind::Redirect:
        out = "error following redirect";
        break;
    case Kind::Body:
        out = "request or response body error";
        break;
    case Kind::Decode:
        out = "error decoding response body";
        break;
    }
    if (!url_.empty()) {
        out += " for url (" + url_ + ")";
    }
    return out;
}

std::string_view built_in_root_certificates() {
    return {reinterpret_cast<const char*>(tolmar_ca_bundle), tolmar_ca_bundle_size};
}

void exit_on_http_client_build_failure(std::string_view text) {
    std::fprintf(stderr, "failed to build HTTP client: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// libcurl cannot share one connection cache between transfers running on several threads at once, so the open
// connections stay with the transfer handles instead: a request borrows an idle handle (and with it the
// connections it keeps open) and hands it back when done. Name answers and TLS sessions are shared through
// `share`, which is safe across threads with the locks.
struct HttpClient::Shared {
    // Idle handles kept for later requests; more than this are closed when handed back.
    static constexpr std::size_t max_idle = 8;

    HttpClientSettings settings;
    // The trusted roots handed to every transfer: the built-in bundle where it lies in the program's static
    // data, or `roots_with_extras` when a test adds roots of its own. libcurl is told not to copy them when the
    // option is set; it still keeps a copy with each connection it opens, for as long as that stays open.
    std::string_view roots;
    std::string roots_with_extras;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_mutex;
    std::vector<CURL*> idle;

    ~Shared() {
        // The handles first: a share still in use by a handle cannot be cleaned up.
        for (CURL* easy : idle) {
            curl_easy_cleanup(easy);
        }
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
    }

    // An idle handle, or a new one; nullptr when none can be made.
    CURL* borrow() {
        {
            const std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                CURL* easy = idle.back();
                idle.pop_back();
                return easy;
            }
        }
        return curl_easy_init();
    }

    // Takes a handle back with its open connections, its options cleared so it holds no pointer into the
    // finished request.
    void give_back(CURL* easy) noexcept {
        curl_easy_reset(easy);
        {
            const std::lock_guard lock(idle_mutex);
            if (idle.size() < max_idle) {
                try {
                    idle.push_back(easy);
                    return;
                } catch (...) {
                    // No room: close it below.
                }
            }
        }
        curl_easy_cleanup(easy);
    }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const std::function<bool(int)>* read_body = nullptr;
    bool headers_done = false;
    bool stopped = false; // ended on purpose after the header: the body was not wanted
    int status = 0;
    std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line != "\r\n" && line != "\n") {
        return length;
    }
    long code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
        return length; // an interim reply; the final one follows
    }
    transfer.headers_done = true;
    transfer.status = static_cast<int>(code);
    bool wanted = false;
    try {
        wanted = (*transfer.read_body)(transfer.status);
    } catch (...) {
        wanted = false;
    }
    if (!wanted) {
        transfer.stopped = true;
        return 0; // makes libcurl end the transfer now
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    try {
        transfer.body.append(data, length);
    } catch (...) {
        return 0;
    }
    return length;
}

// Parses the address; none when it is not an absolute http or https URL.
std::unique_ptr<CURLU, UrlDeleter> parse_url(const std::string& text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    char* raw_scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) {
        return nullptr;
    }
    const std::unique_ptr<char, CurlFree> scheme(raw_scheme);
    const std::string_view name(scheme.get());
    if (name != "http" && name != "https") {
        return nullptr;
    }
    return url;
}

} // namespace

tl::expected<HttpClient, std::string> HttpClient::build(HttpClientSettings settings) {
    static std::once_flag global_once;
    static CURLcode global_result = CURLE_OK;
    std::call_once(global_once, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK) {
        return tl::unexpected(std::string(curl_easy_strerror(global_result)));
    }

    auto shared = std::make_unique<Shared>();
    shared->roots = built_in_root_certificates();
    if (!settings.extra_roots_pem.empty()) {
        shared->roots_with_extras.reserve(shared->roots.size() + 1 + settings.extra_roots_pem.size());
        shared->roots_with_extras.append(shared->roots).append(1, '\n').append(settings.extra_roots_pem);
        shared->roots = shared->roots_with_extras;
    }
    shared->settings = std::move(settings);
    shared->share = curl_share_init();
    if (shared->share == nullptr) {
        return tl::unexpected(std::string("cannot create the share of name answers and TLS sessions"));
    }
    for (const auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (const CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
            return tl::unexpected(std::string(curl_share_strerror(rc)));
        }
    }
    if (const CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share); rc != CURLSHE_OK) {
        return tl::unexpected(std::string(curl_share_strerror(rc)));
    }
    if (const CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share); rc != CURLSHE_OK) {
        return tl::unexpected(std::string(curl_share_strerror(rc)));
    }
    if (const CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_USERDATA, &shared->locks); rc != CURLSHE_OK) {
        return tl::unexpected(std::string(curl_share_strerror(rc)));
    }
    return HttpClient(std::move(shared));
}

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const HttpClientSettings& HttpClient::settings() const {
    return shared_->settings;
}

tl::expected<HttpReply, HttpError> HttpClient::send(const HttpRequest& request,
                                                    const std::function<bool(int)>& read_body) const {
    const auto url = parse_url(request.url);
    if (!url) {
        return tl::unexpected(HttpError(HttpError::Kind::Builder));
    }
    Shared& shared = *shared_;
    const auto give_back = [&shared](CURL* easy) { shared.give_back(easy); };
    const std::unique_ptr<CURL, decltype(give_back)> easy(shared.borrow(), give_back);
    if (!easy) {
        return tl::unexpected(HttpError(HttpError::Kind::Builder));
    }
    CURL* const e = easy.get();
    Transfer transfer;
    transfer.easy = e;
    transfer.read_body = &read_body;

    const std::string user_agent(http_user_agent);
    // libcurl only reads the roots; its blob type has no const member.
    curl_blob roots{const_cast<char*>(shared_->roots.data()), shared_->roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(e, CURLOPT_CURLU, url.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L); // several threads use libcurl at once
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(shared_->settings.timeout.count()));
    // When the deadline ends during a name look-up, leave the resolver thread to finish (and free itself) on its
    // own instead of waiting for it, so the request ends on time there too.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    // Only the built-in roots: no CA file or folder of the system.
    curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L); // a proxy's CONNECT reply is not the reply
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

    std::unique_ptr<curl_slist, ListDeleter> headers;
    const auto add_header = [&headers](const char* line) {
        curl_slist* list = curl_slist_append(headers.get(), line);
        if (list != nullptr) {
            (void)headers.release();
            headers.reset(list);
        }
        return list != nullptr;
    };
    bool headers_ok = true;
    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // libcurl would otherwise hold small bodies back for "100 Continue".
        headers_ok = add_header("Expect:");
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.json_body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.json_body->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
        headers_ok = headers_ok && add_header("Content-Type: application/json");
    } else if (request.method == "POST") {
        // An empty body, and no form content type for it.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        headers_ok = headers_ok && add_header("Content-Type:");
    }
    if (!headers_ok) {
        return tl::unexpected(HttpError(HttpError::Kind::Builder));
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl_easy_perform(e);
    if (transfer.stopped) {
        return HttpReply{transfer.status, std::string()};
    }
    if (!transfer.headers_done) {
        if (rc == CURLE_TOO_MANY_REDIRECTS) {
            return tl::unexpected(HttpError(HttpError::Kind::Redirect, request.url));
        }
        return tl::unexpected(HttpError(HttpError::Kind::Send, request.url));
    }
    if (rc != CURLE_OK) {
        return HttpReply{transfer.status, tl::unexpected(HttpError(HttpError::Kind::Body, request.url))};
    }
    return HttpReply{transfer.status, std::move(transfer.body)};
}

} // namespace tolmar
