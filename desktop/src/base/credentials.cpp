/*
 * Stores, reads and deletes the account number as a generic credential in a CredentialStore,
 * converting between UTF-8 text and the UTF-16LE byte blob the store holds. CredentialEntry builds
 * its target name once, and each of its methods makes at most one store call. load_account_number,
 * save_account_number and delete_account_number each build a fresh entry and forward to it. Store
 * failures become secure_store AppErrors carrying the text from credential_store_failure_text, and
 * the UTF-16 buffers used along the way are wiped with secure_zero.
 */
#include "base/credentials.h"

#include <vector>

#include "common/text.h"

namespace tolmar {
namespace {

constexpr std::string_view not_utf8_text = "Data is not UTF-8 encoded";
constexpr std::string_view too_long_text =
    "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
// Written as the comment field of the stored credential on every write.
constexpr std::string_view comment = "TolmarVPN account number";

AppError store_failure(CredentialStoreError error) {
    return AppError::secure_store(credential_store_failure_text(error));
}

// sizeof(text[0]) turns the element count into bytes, so a u16string of 10 code units wipes 20
// bytes.
template <typename Text> void zero_text(Text& text) {
    secure_zero(std::span(reinterpret_cast<unsigned char*>(text.data()), text.size() * sizeof(text[0])));
}

} // namespace

// Four codes get fixed texts; any other code is shown as its decimal number, so code 5 gives
// "Platform secure storage failure: Windows error code 5".
std::string credential_store_failure_text(CredentialStoreError error) {
    switch (error.code) {
    case credential_error::no_such_logon_session:
        return "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION";
    case credential_error::bad_username:
        return "Platform secure storage failure: Windows ERROR_BAD_USERNAME";
    case credential_error::invalid_flags:
        return "Platform secure storage failure: Windows ERROR_INVALID_FLAGS";
    case credential_error::invalid_parameter:
        return "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER";
    default:
        return "Platform secure storage failure: Windows error code " + std::to_string(error.code);
    }
}

// The user comes before the service, joined by a dot; changing either constant moves the entry,
// and numbers stored under the old name are no longer found.
CredentialEntry::CredentialEntry(CredentialStore& store)
    : store_(store), target_name_(std::string(credential_user) + "." + std::string(credential_service)) {}

Result<std::optional<std::string>> CredentialEntry::get_password() const {
    auto secret = store_.read(target_name_);
    if (!secret) {
        // A missing entry is not a failure: it yields an empty optional, which callers read as
        // "nothing stored".
        if (secret.error().code == credential_error::not_found) {
            return std::optional<std::string>();
        }
        return fail(store_failure(secret.error()));
    }
    const auto bytes = secret->bytes();
    // Each UTF-16 code unit takes two bytes, so an odd byte count cannot be valid and is reported
    // with the not-UTF-8 text.
    if (bytes.size() % 2 != 0) {
        return fail(AppError::secure_store(std::string(not_utf8_text)));
    }
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The low byte comes first (little-endian): bytes 0x37, 0x00 give u'7'.
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    auto text = utf16_to_utf8(units);
    // The UTF-16 copy is wiped before the conversion result is checked, so both the success path
    // and the failure path clear it.
    zero_text(units);
    if (!text) {
        return fail(AppError::secure_store(std::string(not_utf8_text)));
    }
    return std::optional<std::string>(std::move(*text));
}

Result<void> CredentialEntry::set_password(std::string_view text) const {
    auto units = utf8_to_utf16(text);
    if (!units) {
        // Texts here come from our own JSON reader or the digit check, so this is never reached in practice.
        return fail(AppError::secure_store(std::string(not_utf8_text)));
    }
    // The limit is in bytes: a 20-digit number is 20 units, or 40 bytes, and passes; 1281 units
    // would be 2562 bytes and are refused before the store is touched.
    if (units->size() * 2 > credential_secret_limit) {
        zero_text(*units);
        return fail(AppError::secure_store(std::string(too_long_text)));
    }
    // Each unit is split low byte first, mirroring the decoding in get_password.
    std::vector<unsigned char> blob(units->size() * 2);
    for (std::size_t i = 0; i < units->size(); ++i) {
        blob[2 * i] = static_cast<unsigned char>((*units)[i] & 0xFF);
        blob[2 * i + 1] = static_cast<unsigned char>((*units)[i] >> 8);
    }
    zero_text(*units);
    const auto written =
        store_.write(GenericCredential{target_name_, std::string(credential_user), blob, std::string(comment)});
    // The blob is wiped whether or not the write succeeded, before its result is checked.
    secure_zero(blob);
    if (!written) {
        return fail(store_failure(written.error()));
    }
    return {};
}

Result<void> CredentialEntry::delete_password() const {
    const auto removed = store_.remove(target_name_);
    // A missing entry counts as removed, so deleting twice succeeds both times.
    if (!removed && removed.error().code != credential_error::not_found) {
        return fail(store_failure(removed.error()));
    }
    return {};
}

// The three account-number functions below each open a fresh entry through this call and forward
// any error from it unchanged.
Result<CredentialEntry> credential_entry(CredentialStore& store) {
    return CredentialEntry(store);
}

Result<std::optional<std::string>> load_account_number(CredentialStore& store) {
    auto entry = credential_entry(store);
    if (!entry) {
        return fail(std::move(entry.error()));
    }
    return entry->get_password();
}

Result<void> save_account_number(std::string_view number, CredentialStore& store) {
    auto entry = credential_entry(store);
    if (!entry) {
        return fail(std::move(entry.error()));
    }
    return entry->set_password(number);
}

Result<void> delete_account_number(CredentialStore& store) {
    auto entry = credential_entry(store);
    if (!entry) {
        return fail(std::move(entry.error()));
    }
    return entry->delete_password();
}

} // namespace tolmar
