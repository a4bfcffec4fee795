// What the helper's tests against the system's service control manager share: copies of the helper with a fake
// wireguard.exe beside them, the helper's data folder, queries through sc.exe and the manager, and a clean-up
// that stops and removes every service a test registered (ending its process when it will not stop).
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include <userenv.h>

#include <gtest/gtest.h>

#include "helper/command_worker.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/service_control.h"
#include "platform/system.h"
#include "platform/tests/support/environment.h"
#include "platform/tests/support/file_io.h"
#include "platform/tests/support/temp_folder.h"
#include "platform/tests/support/wait_for.h"

namespace tolmar::test {

// The services a test may leave registered.
inline const std::vector<std::string>& test_services() {
    static const std::vector<std::string> names{"TolmarHelper", "WireGuardTunnel$tolmar"};
    return names;
}

// A built program that lies beside this test program.
inline std::filesystem::path beside_tests(std::string_view name) {
    return current_exe_path().value_or("").parent_path() / executable_name(name);
}

// PROGRAMDATA as the manager gives it to a service: from the system's environment block, not from this
// process's environment (Wine gives services C:\users\Public there, while programs started from a console see
// C:\ProgramData). None when the block cannot be made or has no such variable.
inline std::optional<std::string> service_program_data() {
    void* block = nullptr;
    if (!::CreateEnvironmentBlock(&block, nullptr, FALSE)) {
        return std::nullopt;
    }
    std::optional<std::string> out;
    for (const wchar_t* entry = static_cast<const wchar_t*>(block); *entry != L'\0'; entry += ::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        constexpr std::wstring_view key = L"PROGRAMDATA=";
        if (text.size() >= key.size() && ::_wcsnicmp(entry, key.data(), key.size()) == 0) {
            out = path_display_text(std::filesystem::path(text.substr(key.size())));
        }
    }
    ::DestroyEnvironmentBlock(block);
    return out;
}

struct ServiceConfigView {
    std::wstring display_name;
    std::wstring binary_path;
    std::wstring account;
    DWORD service_type = 0;
    DWORD start_type = 0;
    DWORD error_control = 0;
};

// The registration of `name` as the manager holds it.
inline std::optional<ServiceConfigView> service_config(const std::string& name) {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return std::nullopt;
    }
    const std::wstring wide(name.begin(), name.end());
    SC_HANDLE service = ::OpenServiceW(manager, wide.c_str(), SERVICE_QUERY_CONFIG);
    std::optional<ServiceConfigView> out;
    if (service != nullptr) {
        alignas(8) unsigned char buffer[8192];
        DWORD needed = 0;
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
        if (::QueryServiceConfigW(service, config, sizeof buffer, &needed)) {
            out = ServiceConfigView{config->lpDisplayName ? config->lpDisplayName : L"",
                                    config->lpBinaryPathName ? config->lpBinaryPathName : L"",
                                    config->lpServiceStartName ? config->lpServiceStartName : L"",
                                    config->dwServiceType,
                                    config->dwStartType,
                                    config->dwErrorControl};
        }
        ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
    return out;
}

// The process the service runs in; 0 when it runs in none.
inline DWORD service_process_id(const std::string& name) {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return 0;
    }
    const std::wstring wide(name.begin(), name.end());
    SC_HANDLE service = ::OpenServiceW(manager, wide.c_str(), SERVICE_QUERY_STATUS);
    DWORD pid = 0;
    if (service != nullptr) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                   &needed)) {
            pid = status.dwProcessId;
        }
        ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
    return pid;
}

inline bool process_running(DWORD pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return alive;
}

// Stops and removes the service `name` if it is registered; a service process that does not end is ended.
inline void remove_service(const std::string& name) {
    auto manager = open_sc_manager(sc_manager_connect);
    if (!manager) {
        return;
    }
    const auto gone = [&] {
        auto again = open_service(*manager, name, service_query_status);
        return !again && again.error().code == error_service_does_not_exist;
    };
    if (gone()) {
        return;
    }
    const DWORD pid = service_process_id(name);
    {
        auto service = open_service(*manager, name, service_stop | service_delete | service_query_status);
        if (service) {
            (void)control_service(*service, service_control_stop);
            (void)delete_service(*service);
        }
    }
    if (!wait_for(gone, std::chrono::seconds(20)) && pid != 0) {
        // The service's process, which this test had the manager start, did not stop: end it by its id.
        if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
            ::TerminateProcess(process, 1);
            ::WaitForSingleObject(process, 10'000);
            ::CloseHandle(process);
        }
        wait_for(gone, std::chrono::seconds(10));
    }
}

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& name : test_services()) {
            remove_service(name);
        }
        // The service's data folder, and this process's too, so that the desktop side here and the service
        // agree on it.
        const auto program_data = service_program_data();
        ASSERT_TRUE(program_data);
        programdata_.set(*program_data);
        data_dir = helper_data_dir();
        std::error_code ignored;
        std::filesystem::remove_all(data_dir, ignored);
    }

    void TearDown() override {
        for (const auto& name : test_services()) {
            remove_service(name);
        }
        std::error_code ignored;
        std::filesystem::remove_all(data_dir, ignored);
    }

    ProcessOutput run(const std::filesystem::path& program, std::vector<std::string> args) {
        auto output = run_process(program, args);
        EXPECT_TRUE(output.has_value()) << program << ": " << (output ? "" : output.error().text());
        return output.value_or(ProcessOutput{-2, "", "", false});
    }

    // Wine's own sc.exe from the system folder.
    ProcessOutput sc_query(const std::string& name) { return run(system_tool("sc"), {"query", name}); }
    bool running(const std::string& name) { return sc_query(name).stdout_data.find("RUNNING") != std::string::npos; }
    bool registered(const std::string& name) { return sc_query(name).exit_code == 0; }

    // A copy of the helper in `folder` with the fake wireguard.exe beside it.
    std::filesystem::path helper_copy(const std::filesystem::path& folder) {
        copy_program(beside_tests("tolmar-helper"), folder / executable_name("tolmar-helper"));
        wireguard = folder / executable_name("wireguard");
        copy_program(beside_tests("tolmar_helper_fake_wireguard"), wireguard);
        return folder / executable_name("tolmar-helper");
    }

    std::filesystem::path beside_wireguard(std::string_view suffix) const {
        return path_from_utf8(path_display_text(wireguard) + std::string(suffix));
    }
    void answer(const std::string& text) { write_file(beside_wireguard(".answer"), text); }
    std::string wireguard_log() const { return read_file(beside_wireguard(".log")).value_or(""); }
    long wireguard_runs() const {
        const std::string log = wireguard_log();
        return static_cast<long>(std::count(log.begin(), log.end(), '\n'));
    }

    TempFolder temp;
    ScopedVariable programdata_{"PROGRAMDATA", std::nullopt};
    // Wine makes this user the owner of every file and folder (it keeps no access lists of its own), so install and
    // repair would refuse every folder of the helper's copies: here this user counts as one of the machine's own
    // accounts, and the rights that Wine reads from the Unix modes still count.
    ScopedVariable trust_own_user_{test_trust_own_user_variable, "1"};
    std::filesystem::path data_dir;
    std::filesystem::path wireguard;
};

} // namespace tolmar::test
