#pragma once
// The default window icon: the picture the shell gives every window that names no icon of its own.
// It is made from the application icon the program carries, at the system's icon size. Every
// failure simply leaves the program without a default window icon; nothing is reported.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image/bgra_image.hpp"
#include "image/rgba_image.hpp"

namespace palvorn {

// One side of the icon size from the system's icon metric: a metric that is not positive
// (a system that reports none) becomes 32.
std::uint32_t default_icon_dimension(int metric);

// The pixels of an icon loaded by the Windows resource loader, read back as top-down rows of
// blue, green, red, alpha: the colour bitmap and, for icons drawn before alpha channels, the
// mask (0 in the first byte of a pixel = opaque). A monochrome icon has no colour bitmap and is
// refused. The mask is read only when every alpha byte of the colour bitmap is 0, and must then
// match the colour bitmap's size. The result is RGBA at the colour bitmap's size; none on failure.
std::optional<RgbaImage> icon_bitmaps_to_rgba(const BgraImage* colour, const BgraImage* mask);

// The default window icon on Linux, where the application icon is carried as PNG files
// (`pngs`, any sizes). The size comes from the two metrics by default_icon_dimension; the PNG of
// exactly that size is taken, else the smallest larger one, else the largest, and scaled when its
// size differs. None when the list is empty, any of the PNG files does not decode, or a metric
// exceeds 4096 (no icon is that large).
std::optional<RgbaImage> default_window_icon(std::span<const std::span<const std::uint8_t>> pngs,
                                             int width_metric, int height_metric);

// The window icon as the window system is given it: the default window icon (above) followed by
// every other size among `pngs`, smallest first, each as drawn. Docks and task switchers pick the
// size they show; given only the default icon they would scale a 32-pixel picture up. Empty when
// the default window icon cannot be made.
std::vector<RgbaImage> window_icon_images(std::span<const std::span<const std::uint8_t>> pngs,
                                          int width_metric, int height_metric);

// The application icon's PNG files as the program carries them ("icons/32x32.png",
// "icons/128x128.png", "icons/128x128@2x.png"), compiled in by the build.
std::span<const std::span<const std::uint8_t>> app_icon_pngs();

}  // namespace palvorn
