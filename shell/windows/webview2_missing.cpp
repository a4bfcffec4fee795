// Stands in for the WebView2 engine in a build without it: every window's engine fails, which is fatal.
#include "shell/windows/web_engine.h"

namespace tolmar::shell {

Outcome<std::unique_ptr<WebEngine>> create_webview2_engine(const WebEngineOptions&, WebEngineHost&) {
    return shell_error("this build has no WebView2 engine");
}

} // namespace tolmar::shell
