// Which engine a window gets.
#include "shell/windows/web_engine.h"

#include <cstdlib>

namespace tolmar::shell {

#ifdef TOLMAR_TEST_HOOKS
// shell/windows/test_engine.cpp
Outcome<std::unique_ptr<WebEngine>> create_test_engine(const WebEngineOptions& options, WebEngineHost& host,
                                                       std::string_view address);
#endif

Outcome<std::unique_ptr<WebEngine>> create_web_engine(const WebEngineOptions& options, WebEngineHost& host) {
#ifdef TOLMAR_TEST_HOOKS
    // A test build may put the page under a test's control: the test engine speaks to it on loopback.
    if (const char* address = std::getenv("TOLMAR_TEST_ENGINE"); address != nullptr && address[0] != '\0') {
        return create_test_engine(options, host, address);
    }
#endif
    return create_webview2_engine(options, host);
}

} // namespace tolmar::shell
