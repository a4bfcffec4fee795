// The service control calls against the system's service control manager: registration as given, and the
// codes of the failures callers tell apart. (The dispatcher and the service side are tested with the helper,
// whose tests are the only ones that start services: a dispatcher started here could, under Wine, take the
// place of a service another test program is starting.)
#include "platform/service_control.h"

#include <string>

#include <windows.h>

#include <gtest/gtest.h>

namespace tolmar {
namespace {

// A service name of this test process's own; the registration is removed at the end.
class TestService {
public:
    TestService() : name_("TolmarPlatformTest" + std::to_string(::GetCurrentProcessId())) {}
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;
    ~TestService() {
        if (auto manager = open_sc_manager(sc_manager_connect)) {
            if (auto service = open_service(*manager, name_, service_delete)) {
                (void)delete_service(*service);
            }
        }
    }
    const std::string& name() const { return name_; }
    std::wstring wide() const { return std::wstring(name_.begin(), name_.end()); }

private:
    std::string name_;
};

ServiceConfig config_for(const TestService& service) {
    ServiceConfig config;
    config.name = service.name();
    config.display_name = "TolmarVPN Pr\xc3\xbc"
                          "fdienst";
    config.start_type = service_demand_start;
    config.binary_path = "\"C:\\Program Files\\TolmarVPN\\tolmar-helper.exe\"";
    return config;
}

TEST(ServiceControlWindows, a_service_is_registered_as_given) {
    TestService name;
    auto manager = open_sc_manager(sc_manager_connect | sc_manager_create_service);
    ASSERT_TRUE(manager) << manager.error().code;
    auto service = create_service(*manager, config_for(name), service_query_status);
    ASSERT_TRUE(service) << service.error().code;

    SC_HANDLE raw_manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(raw_manager, nullptr);
    SC_HANDLE raw = ::OpenServiceW(raw_manager, name.wide().c_str(), SERVICE_QUERY_CONFIG);
    ASSERT_NE(raw, nullptr);
    alignas(8) unsigned char buffer[8192];
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
    ASSERT_TRUE(::QueryServiceConfigW(raw, config, sizeof buffer, &needed));
    EXPECT_EQ(std::wstring(config->lpDisplayName), L"TolmarVPN Pr\u00fc"
                                                   L"fdienst");
    EXPECT_EQ(std::wstring(config->lpBinaryPathName), L"\"C:\\Program Files\\TolmarVPN\\tolmar-helper.exe\"");
    EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    ::CloseServiceHandle(raw);
    ::CloseServiceHandle(raw_manager);

    auto status = query_service_status(*service);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->current_state, service_stopped);
}

TEST(ServiceControlWindows, failures_keep_the_system_code_and_read_as_one_text) {
    TestService name;
    auto manager = open_sc_manager(sc_manager_connect | sc_manager_create_service);
    ASSERT_TRUE(manager);

    auto missing = open_service(*manager, name.name(), service_query_status);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, error_service_does_not_exist);
    EXPECT_EQ(missing.error().text(), "IO error in winapi call");

    ASSERT_TRUE(create_service(*manager, config_for(name), service_query_status));
    auto twice = create_service(*manager, config_for(name), service_query_status);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code, error_service_exists);

    auto service = open_service(*manager, name.name(), service_stop | service_query_status);
    ASSERT_TRUE(service);
    auto not_running = control_service(*service, service_control_stop);
    ASSERT_FALSE(not_running);
    EXPECT_EQ(not_running.error().code, error_service_not_active);
    EXPECT_EQ(not_running.error().text(), "IO error in winapi call");

    // A handle without the right to delete.
    auto removed = delete_service(*service);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, error_access_denied);
}

TEST(ServiceControlWindows, the_registered_command_line_is_read_back_whole) {
    TestService name;
    auto manager = open_sc_manager(sc_manager_connect | sc_manager_create_service);
    ASSERT_TRUE(manager);
    EXPECT_EQ(service_query_config, static_cast<std::uint32_t>(SERVICE_QUERY_CONFIG));
    // Longer than a first guess at the size would hold, with the quotes, switches and a name beyond ASCII.
    ServiceConfig config = config_for(name);
    config.binary_path = "\"C:\\Program Files\\WireGuard\\wireguard.exe\" /tunnelservice \"C:\\Users\\J\xc3\xbcrgen\\" +
                         std::string(600, 'x') + "\\tolmar.conf\"";
    ASSERT_TRUE(create_service(*manager, config, service_query_status));

    auto service = open_service(*manager, name.name(), service_query_config);
    ASSERT_TRUE(service);
    auto path = query_service_binary_path(*service);
    ASSERT_TRUE(path) << path.error().code;
    EXPECT_EQ(*path, config.binary_path);

    // A handle without the right to read the registration.
    auto status_only = open_service(*manager, name.name(), service_query_status);
    ASSERT_TRUE(status_only);
    auto refused = query_service_binary_path(*status_only);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, error_access_denied);
}

} // namespace
} // namespace tolmar
