#pragma once
// Previews and icons for the source picker: sizes, scaling, JPEG/PNG encoding and data URLs.
// Everything works on packed BGRA images (blue, green, red, alpha bytes; rows without padding)
// that the display layer grabbed. Every failure gives none: the page then shows no image.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "image/bgra_image.hpp"

namespace palvorn::share {

using ::palvorn::BgraImage;
using ::palvorn::BgraView;
using ::palvorn::view_of;

// Preview size for a w x h source under a width limit: scaled by width only, never enlarged,
// halves rounded away from zero, each side at least 1.
std::pair<std::int32_t, std::int32_t> thumbnail_size(std::uint32_t w, std::uint32_t h, std::uint32_t limit);

// Box-filtered scale to tw x th; none for an empty source or target.
std::optional<BgraImage> scale_bgra(const BgraView& src, std::uint32_t tw, std::uint32_t th);

// "data:image/jpeg;base64,..." of a baseline JPEG at IJG quality 72; alpha is dropped.
std::optional<std::string> encode_jpeg_data_url(const BgraView& img);

// The preview of a source whose size is w x h, drawn from `grabbed` (the source's pixels).
std::optional<std::string> thumbnail_data_url(const BgraView& grabbed, std::uint32_t w, std::uint32_t h,
                                              std::uint32_t limit);

inline constexpr std::uint32_t kIconSide = 32;

// An icon without any alpha (a legacy mask icon) becomes opaque wherever it has colour; pure
// black stays transparent. An icon with any alpha is left exactly as drawn.
void apply_icon_alpha_rule(BgraImage& icon);

// Draws `src` at 32 x 32 (alpha-weighted area average), applies the alpha rule and encodes an RGBA PNG as
// "data:image/png;base64,...".
std::optional<std::string> encode_icon_data_url(const BgraView& src);

}  // namespace palvorn::share
