// What every file of the Win32 layer shares: UTF-16 text at the system's edge, the system's error texts and
// a kernel handle that closes itself. Only platform/windows includes this header; it keeps windows.h out, so
// a HANDLE appears here as the void* it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h" // OsError

namespace tolmar::win32 {

// UTF-8 -> UTF-16. The strict form gives none for bytes that are not valid UTF-8; the lossy form puts U+FFFD
// in place of every invalid sequence.
[[nodiscard]] std::optional<std::wstring> to_wide(std::string_view text);
[[nodiscard]] std::wstring to_wide_lossy(std::string_view text);

// UTF-16 -> UTF-8. The strict form gives none for an unpaired surrogate; the lossy form puts U+FFFD in its
// place.
[[nodiscard]] std::optional<std::string> from_wide(std::wstring_view text);
[[nodiscard]] std::string from_wide_lossy(std::wstring_view text);

// The system's message for a Windows error code (FormatMessageW), as UTF-8 without its closing line break.
[[nodiscard]] std::string system_message(std::uint32_t code);

// An OsError for a Windows error code, or for the calling thread's last error (GetLastError).
[[nodiscard]] OsError os_error(std::uint32_t code);
[[nodiscard]] OsError last_os_error();

// A kernel object handle, closed with CloseHandle. Both null and INVALID_HANDLE_VALUE mean "no handle".
// Move-only.
class Handle {
public:
    Handle() = default;
    explicit Handle(void* handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    void* get() const { return handle_; }
    explicit operator bool() const { return valid(handle_); }
    void* release() {
        void* handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset(void* handle = nullptr);

    static bool valid(void* handle) { return handle != nullptr && reinterpret_cast<std::intptr_t>(handle) != -1; }

private:
    void* handle_ = nullptr;
};

} // namespace tolmar::win32
