// AppError: the one error type of the desktop program's native side. A closed set of seven kinds; the last
// four carry a detail text, kept exactly as the layer that raised the error produced it.
#pragma once

#include <string>
#include <string_view>

namespace tolmar {

class AppError {
public:
    enum class Kind {
        InvalidAccountNumber,
        InvalidCredentials,
        AccountInactive,
        Tunnel,
        SecureStore,
        Network,
        Service,
    };

    static AppError invalid_account_number() { return AppError(Kind::InvalidAccountNumber, {}); }
    static AppError invalid_credentials() { return AppError(Kind::InvalidCredentials, {}); }
    static AppError account_inactive() { return AppError(Kind::AccountInactive, {}); }
    static AppError tunnel(std::string detail) { return AppError(Kind::Tunnel, std::move(detail)); }
    static AppError secure_store(std::string detail) { return AppError(Kind::SecureStore, std::move(detail)); }
    static AppError network(std::string detail) { return AppError(Kind::Network, std::move(detail)); }
    static AppError service(std::string detail) { return AppError(Kind::Service, std::move(detail)); }

    // A failure of the HTTP client, described by its own text ("error sending request for url (...)"):
    // network_error with that text as the detail.
    static AppError from_http_error(std::string http_error_text) { return network(std::move(http_error_text)); }

    Kind kind() const { return kind_; }
    // The detail text; empty for the three kinds without one.
    const std::string& detail() const { return detail_; }

    // The fixed code of the kind, such as "tunnel_error".
    std::string_view code() const;
    // The display text: the kind's message, or its prefix followed by the detail unchanged.
    std::string to_message() const;
    // Compact JSON object {"code":...,"message":...}, in that order; the only form that reaches the page.
    std::string serialize() const;

    friend bool operator==(const AppError&, const AppError&) = default;

private:
    AppError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

} // namespace tolmar
