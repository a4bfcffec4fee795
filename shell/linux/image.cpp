/*
 * Converts pictures between PNG bytes, packed RGBA rows and GdkPixbuf. from_png decodes through a
 * gdk-pixbuf PNG loader and adds an alpha channel when the picture has none. It then copies the
 * rows into a buffer with no padding. pixbuf_from_rgba wraps such rows back into a pixbuf.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "shell/app_handle.h"
#include "shell/linux/image.h"

namespace tolmar::shell {

Outcome<Image> Image::from_png(std::span<const std::uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) {
        return shell_error("no PNG decoder");
    }
    GError* error = nullptr;
    bool ok =
        gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
    if (!ok) {
        std::string text = error != nullptr ? error->message : "PNG does not decode";
        g_clear_error(&error);
        // After a failed write, the loader is still closed before it is released; that close's
        // result is ignored.
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return shell_error("invalid PNG: " + text);
    }
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
    if (decoded == nullptr) {
        g_object_unref(loader);
        return shell_error("invalid PNG: no picture");
    }
    // Both branches give a reference owned here, released below. With FALSE, no colour is made
    // transparent, so every pixel is opaque.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                        : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    Image image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    // The stride can exceed width × 4. With width 3, each row copies 12 bytes and skips the rest
    // of the stride.
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    for (std::uint32_t row = 0; row < image.height; ++row) {
        std::memcpy(image.rgba.data() + static_cast<std::size_t>(row) * image.width * 4,
                    pixels + static_cast<std::size_t>(row) * stride, static_cast<std::size_t>(image.width) * 4);
    }
    g_object_unref(rgba);
    g_object_unref(loader);
    return image;
}

GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    // For example, 2 × 3 needs exactly 24 bytes, and a zero side gives null.
    if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) {
        return nullptr;
    }
    // g_bytes_new copies the data and the pixbuf keeps its own reference, so neither the caller's
    // span nor this reference has to outlive the pixbuf.
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                  static_cast<int>(height), static_cast<int>(width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

} // namespace tolmar::shell
