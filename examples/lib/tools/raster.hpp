#pragma once
/// @file
/// @brief A small RGB raster for the example image tools: fills, lines, boxes, ellipses and
/// text, encoded as PNG with libpng. Text is drawn with FreeType in the DejaVu Sans font of
/// Debian's fonts-dejavu-core (every character the font covers, line breaks included); when
/// that font cannot be loaded, in an embedded 6x11 bitmap font of printable ASCII.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk_agents::examples::tools {

/// One colour, 8 bits per channel.
struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

/// @brief The colour of a colour text: a CSS/X11 colour name (any case, e.g. "blue",
/// "DarkSeaGreen"), "#RGB" or "#RRGGBB".
/// @throws velk::ValueError "unknown color specifier: '<text>'" for anything else.
Rgb parse_color(std::string_view text);

/// Width and height of one character cell of the embedded font, in pixels.
inline constexpr int FONT_CELL_WIDTH = 6;
inline constexpr int FONT_CELL_HEIGHT = 11;

/// @brief An RGB image in memory. Coordinates start at the top-left corner; x grows to the
/// right, y downwards. Every drawing operation clips to the image, so shapes partly or wholly
/// outside it are drawn where they overlap it and nowhere else.
class Raster {
public:
    /// @throws velk::ValueError when a side is not positive or the image would be too large.
    Raster(int width, int height, Rgb fill);

    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    Rgb pixel(int x, int y) const;

    void set_pixel(long long x, long long y, Rgb c) noexcept;
    /// The box with corners (x0, y0) and (x1, y1), both included. Corners given in either
    /// order are normalised first.
    void fill_rect(long long x0, long long y0, long long x1, long long y1, Rgb c) noexcept;
    /// A one-pixel line from (x0, y0) to (x1, y1), both ends included.
    void line(long long x0, long long y0, long long x1, long long y1, Rgb c) noexcept;
    /// The filled ellipse inscribed in the box with corners (x0, y0) and (x1, y1).
    void fill_ellipse(long long x0, long long y0, long long x1, long long y1, Rgb c) noexcept;
    /// The text with its layout's top-left corner at (x, y): in the font, anti-aliased, each
    /// "\n" starting a new line; in the bitmap font, one cell per code point (characters
    /// outside printable ASCII show as '?').
    void text(long long x, long long y, std::string_view utf8, Rgb c) noexcept;

    /// The image as a PNG file (8-bit RGB, highest compression).
    /// @throws velk::RuntimeError when libpng fails.
    std::string to_png() const;

private:
    /// Mixes `c` into the pixel by `coverage` (0 none, 255 all).
    void blend(long long x, long long y, Rgb c, unsigned coverage) noexcept;

    int width_, height_;
    std::vector<std::uint8_t> data_;  // rows of r, g, b
};

/// The pixel size of the font's text.
inline constexpr int FONT_PIXEL_SIZE = 16;

/// True when the DejaVu Sans font is loaded (the bitmap font is used otherwise).
bool font_available() noexcept;

/// The box the text's pixels cover when its layout starts at (0, 0): right and bottom
/// excluded. In the bitmap font: (0, 0) to (6 per code point, 11).
struct TextBox {
    long long left = 0, top = 0, right = 0, bottom = 0;
};
TextBox text_box(std::string_view utf8) noexcept;

/// Width and height of the text's box.
struct TextSize {
    long long width = 0, height = 0;
};
TextSize measure_text(std::string_view utf8) noexcept;

}  // namespace velk_agents::examples::tools
