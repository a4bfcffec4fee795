// Pictures in the forms GTK draws.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>

namespace tolmar::shell {

// A pixbuf (release with g_object_unref) of RGBA rows; null when the size does not match.
GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

} // namespace tolmar::shell
