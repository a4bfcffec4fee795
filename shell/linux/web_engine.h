// The WebKitGTK side of the windows: the web context with the tolmar:// scheme, the web views with the bridge
// script, and script evaluation. Internal to shell/linux; main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/linux/application_impl.h"

namespace tolmar::shell {

inline constexpr char web_view_scheme[] = "tolmar";
// The pages' origin: every page of the program lies under it, and only calls from it are local.
inline constexpr char web_view_origin[] = "tolmar://localhost/";

// The engine's switch of the compiler that turns the page's script into machine code; "0" while the program runs.
inline constexpr char script_compiler_variable[] = "JSC_useBaselineJIT";
// Settings of the engine that its processes read from the environment when they start; called before the display
// is opened, while the process has no other thread that could read the environment.
void prepare_web_engine();
// The ephemeral web context whose tolmar:// requests `app` serves (App::Impl::serve).
WebKitWebContext* create_web_context(App::Impl& app);
// A web view (floating) in `app`'s context with the bridge script and the test scripts at document start, its
// "ipc" script messages going to `on_message` with `window`; null when WebKit cannot make one.
GtkWidget* create_web_view(App::Impl& app, const WindowConfig& config, GCallback on_message, gpointer window);
void evaluate_in_page(WebKitWebView* view, const std::string& script);

} // namespace tolmar::shell
