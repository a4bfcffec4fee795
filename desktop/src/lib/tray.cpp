/*
 * Builds the tray icon and its one-item menu, handles its menu and click events, and drives the
 * pulsing tray image. A background thread sleeps one period at a time, reads the shared VpnFlag
 * and asks a TrayAnimation for the next frame. Each frame is posted to the event-loop thread,
 * which decodes the PNG and sets it on the tray looked up by id. The animation state lives only in
 * that thread's loop.
 */
#include "lib/tray.h"

#include "lib/app_context.h"
#include "lib/window.h"

namespace tolmar {

shell::Outcome<void> build_tray(shell::AppHandle& app) {
    auto item = shell::MenuItem::create(quit_item_id, quit_item_text, true, std::nullopt);
    if (!item) {
        return tl::unexpected(item.error());
    }
    auto menu = shell::Menu::with_items({std::move(*item)});
    if (!menu) {
        return tl::unexpected(menu.error());
    }
    shell::TrayIconBuilder builder(tray_icon_id);
    auto idle = shell::Image::from_png(tray_icon_idle());
    if (!idle) {
        return tl::unexpected(idle.error());
    }
    if (auto icon = shell::TrayIconImage::from_image(std::move(*idle))) {
        builder.icon(std::move(*icon));
    }
    return builder.tooltip(tray_tooltip)
        .menu(std::move(*menu))
        .menu_on_left_click(false)
        .on_menu_event(handle_tray_menu_event)
        .on_tray_icon_event(handle_tray_icon_event)
        .build(app);
}

void handle_tray_menu_event(shell::AppHandle& app, const shell::MenuEvent& event) {
    if (event.id == quit_item_id) {
        request_quit(app);
    }
}

void handle_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event) {
    if (event.kind != shell::TrayEventKind::Click || event.button != shell::MouseButton::Left ||
        event.state != shell::ButtonState::Up) {
        return;
    }
    if (auto* window = app.get_window(main_window_label)) {
        toggle_main_window(*window);
    }
}

std::span<const std::uint8_t> tray_frame_image(TrayFrame frame) {
    switch (frame) {
    case TrayFrame::ActiveA:
        return tray_icon_active_a();
    case TrayFrame::ActiveB:
        return tray_icon_active_b();
    case TrayFrame::Idle:
        break;
    }
    return tray_icon_idle();
}

// Starting at animating_ true and phase 0, a set flag gives ActiveA, ActiveB, ActiveA and so on;
// once it clears, one Idle frame is returned and later clear readings give nothing. Because
// animating_ starts true, a clear first reading still posts Idle once. The phase also flips on
// that Idle frame, so the next pulse can begin on either active image.
std::optional<TrayFrame> TrayAnimation::step(bool flag) {
    std::optional<TrayFrame> frame;
    if (flag) {
        frame = phase_ == 0 ? TrayFrame::ActiveA : TrayFrame::ActiveB;
        animating_ = true;
    } else if (animating_) {
        frame = TrayFrame::Idle;
        animating_ = false;
    } else {
        return std::nullopt; // idle and still clear: nothing is posted and the phase stays
    }
    phase_ = 1 - phase_;
    return frame;
}

void run_tray_animation(shell::AppHandle& app, const std::shared_ptr<VpnFlag>& flag,
                        const std::function<bool(std::chrono::milliseconds)>& sleep) {
    TrayAnimation animation;
    while (sleep(TRAY_ANIMATION_PERIOD)) {
        if (auto frame = animation.step(flag->load())) {
            // The span is copied into the posted task, and the PNG is decoded there, on the
            // event-loop thread.
            auto image = tray_frame_image(*frame);
            (void)app.run_on_main_thread([&app, image] { set_tray_frame(app, image); });
        }
    }
}

void tray_animation_thread(shell::AppHandle& app, std::shared_ptr<VpnFlag> flag,
                           const std::shared_ptr<shell::StopSignal>& stop) {
    run_tray_animation(app, flag, [&stop](std::chrono::milliseconds period) { return stop->sleep_for(period); });
}

// The tray is looked up by id on every frame, so a tray that is missing is skipped rather than
// touched.
void set_tray_frame(shell::AppHandle& app, std::span<const std::uint8_t> png) {
    auto* tray = app.tray_by_id(tray_icon_id);
    if (tray == nullptr) {
        return;
    }
    auto image = shell::Image::from_png(png);
    if (!image) {
        return;
    }
    auto icon = shell::TrayIconImage::from_image(std::move(*image));
    if (!icon) {
        return;
    }
    (void)tray->set_icon(*icon);
}

} // namespace tolmar
