// The WebKitGTK web views: the tolmar:// scheme that serves the embedded files, the views with the bridge
// script, and the bridge's WebKit side (script messages in, answers and events out).
#include "shell/linux/web_engine.h"

#include <libsoup/soup.h>

#include "shell/linux/window.h"

namespace tolmar::shell {

namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer app) {
    static_cast<App::Impl*>(app)->serve(request);
}

} // namespace

void prepare_web_engine() {
    // The page is one small script that runs a few milliseconds at a time, and the engine's interpreter runs it
    // as fast as it needs. Compiled to machine code as the engine warms up, its code and what the compiler keeps
    // beside it cost the web process about 1.7 MB by the first screen. The engine's other compilers (of regular
    // expressions and style selectors) stay. The web processes inherit the variable and read it as they start.
    if (g_strcmp0(g_getenv(script_compiler_variable), "0") != 0) {
        g_setenv(script_compiler_variable, "0", TRUE);
    }
}

WebKitWebContext* create_web_context(App::Impl& app) {
    // Nothing of the pages outlives the process: no cache, no storage on disk.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, web_view_scheme, serve_request, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, web_view_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, web_view_scheme);
    return context;
}

GtkWidget* create_web_view(App::Impl& app, const WindowConfig& config, GCallback on_message, gpointer window) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    for (const auto& source : app.test_scripts()) {
        WebKitUserScript* extra = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, extra);
        webkit_user_script_unref(extra);
    }
    g_signal_connect(content, "script-message-with-reply-received::ipc", on_message, window);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);

    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(), "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (view == nullptr) {
        return nullptr;
    }
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_javascript(settings, config.javascript_enabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // One small fixed page with nothing the GPU path speeds up. Drawn in software, the web process keeps no GL
    // textures, caches and shaders, the first pixel comes sooner, and a change of the page repaints only what
    // changed instead of compositing the whole view again (under software GL that costs a core's worth at 60 Hz).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return view;
}

void evaluate_in_page(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void App::Impl::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto served = serve_page_request(context_.assets, uri != nullptr ? uri : "", web_view_origin,
                                     context_.content_security_policy);
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto size = static_cast<gint64>(served->body.size());
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers over
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// The answer reaches the page as the JSON text the command wrote, inside the envelope, as one string that the
// injected script parses once; so the page sees the members in the order they were written. (A JSC value
// built from the JSON would reach the page with its members in varying order.)
void App::Impl::answer(std::uint64_t reply, bool ok, const std::string& json) {
    auto found = replies_.find(reply);
    if (found == replies_.end()) {
        return;
    }
    auto pending = std::move(found->second);
    replies_.erase(found);
    if (!nlohmann::json::accept(json)) {
        webkit_script_message_reply_return_error_message(pending->reply, "the answer is not JSON");
        return;
    }
    std::string envelope = answer_envelope(ok, json);
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(pending->message), envelope.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
}

void App::Impl::on_message(ShellWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto id = next_reply_++;
    replies_.emplace(id, std::make_unique<PendingReply>(reply, value));
    // The answer carries only the number across threads; after the loop has ended it is dropped.
    Responder responder([this, id](bool ok, std::string json) {
        run_on_main_thread([this, id, ok, json = std::move(json)] { answer(id, ok, json); });
    });
    if (!jsc_value_is_string(value)) {
        responder.reject_text("malformed shell call");
        return;
    }
    char* text = jsc_value_to_string(value);
    auto call = parse_page_call(text != nullptr ? text : "");
    g_free(text);
    if (!call) {
        responder.reject_text(call.error());
        return;
    }
    const char* uri = webkit_web_view_get_uri(window.view());
    bool local = uri != nullptr && g_str_has_prefix(uri, web_view_origin);
    // The reply settles the very promise that posted the message, in that message's document (in none once that
    // document is gone), so the calls need no document number here.
    router_.route(*this, window.label(), 0, local, std::move(*call), std::move(responder));
}

} // namespace tolmar::shell
