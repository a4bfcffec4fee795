// The GTK 3 + WebKitGTK 4.1 shell: the application with its event loop and posting. The windows, tray icons and
// web views have files of their own.
#include "shell/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "shell/linux/application_impl.h"
#include "shell/linux/tray.h"
#include "shell/linux/web_engine.h"
#include "shell/linux/window.h"

namespace tolmar::shell {

namespace {

// Runs a closure queued on the main thread before the loop runs.
gboolean run_posted(gpointer data) {
    auto* closure = static_cast<std::function<void()>*>(data);
    try {
        (*closure)();
    } catch (...) {
        // Handlers report nothing across the event loop.
    }
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// The source on the default main context that runs what other threads post: a post sets its ready time, the
// dispatch clears it and runs the queue. Nothing but the thread iterating the context dispatches it, so a post
// never runs on the posting thread, whether the loop runs or not.
struct PostSource {
    GSource base;
    PostQueue* queue;
};

gboolean dispatch_posted(GSource* source, GSourceFunc, gpointer) {
    g_source_set_ready_time(source, -1);
    reinterpret_cast<PostSource*>(source)->queue->run_pending();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs post_source_funcs = {nullptr, nullptr, dispatch_posted, nullptr, nullptr, nullptr};

// Runs a closure once the event loop is running.
void when_loop_runs(std::function<void()> closure) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(closure)), delete_posted);
}

} // namespace

App::Impl::Impl(AppContext context, Builder& builder) : AppCore(std::move(context), builder) {}

// Whatever could still post goes first: the program's threads, then the worker pool, whose running tasks
// finish (their posts fail now) and are joined. Only then do the pending answers, trays and windows go.
App::Impl::~Impl() {
    posted_.close();
    threads_.stop_all();
    pool_.stop();
    if (post_source_ != nullptr) {
        g_source_destroy(post_source_);
        g_source_unref(post_source_);
    }
    if (guard_source_ != 0) {
        g_source_remove(guard_source_);
    }
    replies_.clear();
    trays_.clear();
    windows_.clear();
    if (loop_ != nullptr) {
        g_main_loop_unref(loop_);
    }
}

Outcome<std::unique_ptr<App::Impl>> App::Impl::create(AppContext context, Builder& builder,
                                                      std::unique_ptr<SingleInstanceGuard> guard) {
    prepare_web_engine();
    if (!gtk_init_check(nullptr, nullptr)) {
        return shell_error("cannot open the display");
    }
    auto impl = std::make_unique<Impl>(std::move(context), builder);
    impl->guard_ = std::move(guard);
    if (auto ready = impl->init(); !ready) {
        return tl::unexpected(ready.error());
    }
    return impl;
}

Outcome<void> App::Impl::init() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    post_source_ = g_source_new(&post_source_funcs, sizeof(PostSource));
    reinterpret_cast<PostSource*>(post_source_)->queue = &posted_;
    g_source_set_priority(post_source_, G_PRIORITY_DEFAULT);
    g_source_attach(post_source_, nullptr);
    posted_.set_wake([source = post_source_] {
        g_source_set_ready_time(source, 0); // wakes the context when another thread owns it
        return true;
    });
    if (context_.assets != nullptr) {
        context_.assets->setup();
    }
    web_context_ = GObjectRef<WebKitWebContext>(create_web_context(*this));
    if (guard_) {
        guard_source_ = g_unix_fd_add(guard_->fd(), G_IO_IN, on_instance_socket, this);
    }
    return {};
}

gboolean App::Impl::on_instance_socket(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<App::Impl*>(data);
    for (auto& handover : self->guard_->accept_pending()) {
        self->hand_over(handover);
    }
    return G_SOURCE_CONTINUE;
}

void App::Impl::end_loop(int code) {
    if (posted_.closed()) {
        return;
    }
    exit_code_ = code;
    posted_.close();
    g_main_loop_quit(loop_);
}

int App::Impl::run() {
    when_loop_runs([this] { create_windows(); });
    if (!posted_.closed()) {
        g_main_loop_run(loop_);
    }
    posted_.close();
    cleanup_before_exit();
    return exit_code_;
}

std::unique_ptr<CoreWindow> App::Impl::new_window(const WindowConfig& config) {
    return make_window(*this, config);
}

std::unique_ptr<CoreTray> App::Impl::new_tray(TrayIconOptions options) {
    return make_tray(*this, std::move(options));
}

Outcome<void> App::Impl::emit(std::string_view event, std::string_view payload_json) {
    auto deliveries = router_.deliveries(event, payload_json);
    if (!deliveries) {
        return tl::unexpected(deliveries.error());
    }
    for (const auto& delivery : *deliveries) {
        if (auto* window = static_cast<ShellWindow*>(get_window(delivery.window_label))) {
            evaluate_in_page(window->view(), event_script(delivery.handler, delivery.message));
        }
    }
    return {};
}

Outcome<std::filesystem::path> App::Impl::resource_dir() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !exe.has_parent_path()) {
        return shell_error("cannot find the program's folder");
    }
    return exe.parent_path();
}

} // namespace tolmar::shell
