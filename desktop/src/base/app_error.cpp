/*
 * Maps each AppError kind to its fixed code and display message, and writes both into one JSON
 * object.
 */
#include "base/app_error.h"

#include "common/json_writer.h"

namespace tolmar {

std::string_view AppError::code() const {
    switch (kind_) {
    case Kind::InvalidAccountNumber:
        return "invalid_account_number";
    case Kind::InvalidCredentials:
        return "invalid_credentials";
    case Kind::AccountInactive:
        return "account_inactive";
    case Kind::Tunnel:
        return "tunnel_error";
    case Kind::SecureStore:
        return "secure_store_error";
    case Kind::Network:
        return "network_error";
    case Kind::Service:
        return "service_error";
    }
    // Reached only for a value outside the seven enumerators, and gives an empty code.
    return {};
}

std::string AppError::to_message() const {
    switch (kind_) {
    case Kind::InvalidAccountNumber:
        return "invalid account number";
    case Kind::InvalidCredentials:
        return "invalid account number or account not found";
    case Kind::AccountInactive:
        return "account is not active";
    case Kind::Tunnel:
        // The detail is appended as it is, so an empty detail leaves only the prefix, ending in a
        // colon and a blank.
        return "tunnel error: " + detail_;
    case Kind::SecureStore:
        return "secure storage error: " + detail_;
    case Kind::Network:
        return "network error: " + detail_;
    case Kind::Service:
        return "service error: " + detail_;
    }
    return {};
}

std::string AppError::serialize() const {
    JsonObjectWriter out;
    // Both values go through the writer's escaping. For example, network("timeout") becomes
    // {"code":"network_error","message":"network error: timeout"}.
    out.string("code", code());
    out.string("message", to_message());
    return out.finish();
}

} // namespace tolmar
