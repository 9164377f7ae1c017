/*
 * Paints one text in the middle of a plain coloured canvas and returns the picture as a PNG
 * artifact with a sentence for the model. The constructor installs the input schema, `make_result`
 * reads the arguments over its own defaults, and `draw` does the painting and packing. The size
 * limits stand in the schema, while the default values stand both there and in `make_result`.
 */
#include "tools/image_artifact_tool.hpp"

#include "tools/raster.hpp"

#include "velk_agents/a2a/types.hpp"
#include "velk_agents/utils/artifact_helpers.hpp"

namespace velk_agents::examples::tools::image_artifact_tool {

namespace json = boost::json;
using velk::chat::FieldSpec;
using velk::chat::FieldType;

namespace {
// C++ division drops the fraction toward zero, so an inexact quotient of operands with different
// signs is lowered by one: -7 / 2 gives -3 and becomes -4. `b` must not be zero.
long long floor_div(long long a, long long b) noexcept {
    long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
}  // namespace

velk::chat::Schema ImageArtifactInput() {
    // These defaults are repeated in `make_result`, which also fills in absent fields, so a change
    // has to be made in both places.
    return velk::chat::Schema(
        "ImageArtifactInput", "Input schema for image artifact tool.",
        {FieldSpec{.name = "width", .type = FieldType::Integer, .description = "Width of the image in pixels",
                   .default_value = json::value(400), .ge = 100, .le = 1000},
         FieldSpec{.name = "height", .type = FieldType::Integer, .description = "Height of the image in pixels",
                   .default_value = json::value(300), .ge = 100, .le = 1000},
         FieldSpec{.name = "color", .type = FieldType::String, .description = "Primary color for the image",
                   .default_value = json::value("blue")},
         FieldSpec{.name = "text", .type = FieldType::String, .description = "Text to display on the image",
                   .default_value = json::value("Sample Image")},
         FieldSpec{.name = "image_name", .type = FieldType::String, .description = "Name for the generated image",
                   .default_value = json::value("generated_image")}});
}

TextOrigin centred_text_origin(std::int64_t width, std::int64_t height, const std::string& text) {
    // For 400 x 300 and "Sample Image" (12 characters, 72 pixels wide, 11 high) the origin is
    // (164, 144). A text wider than the image gets a negative x, which is where flooring matters:
    // width 101 with 17 characters gives -1 / 2, floored to -1.
    const TextSize size = measure_text(text);
    return {floor_div(width - size.width, 2), floor_div(height - size.height, 2)};
}

ImageArtifactTool::ImageArtifactTool() {
    name = "image_generator";
    description = "Generate simple images with text and colors";
    args_schema = std::make_shared<const velk::chat::Schema>(ImageArtifactInput());
}

json::object ImageArtifactTool::make_result(const json::object& args) {
    std::int64_t width = 400, height = 300;
    std::string color = "blue", text = "Sample Image", image_name = "generated_image";
    // A field that is absent or of another JSON kind leaves the default in place; nothing is
    // reported.
    if (const auto* v = args.if_contains("width"); v && v->is_int64()) width = v->get_int64();
    if (const auto* v = args.if_contains("height"); v && v->is_int64()) height = v->get_int64();
    if (const auto* v = args.if_contains("color"); v && v->is_string()) color = std::string(v->get_string());
    if (const auto* v = args.if_contains("text"); v && v->is_string()) text = std::string(v->get_string());
    if (const auto* v = args.if_contains("image_name"); v && v->is_string()) image_name = std::string(v->get_string());
    return draw(width, height, color, text, image_name);
}

json::object ImageArtifactTool::draw(std::int64_t width, std::int64_t height, const std::string& color,
                                     const std::string& text, const std::string& image_name) {
    // The colour is parsed before anything is drawn, so an unknown one raises ValueError and no
    // artifact is made.
    Raster image(static_cast<int>(width), static_cast<int>(height), parse_color(color));
    const TextOrigin at = centred_text_origin(width, height, text);
    image.text(at.x, at.y, text, Rgb{255, 255, 255});
    // The string holds binary data that may contain zero bytes, so it is copied below by its
    // iterator range and never treated as a C string.
    const std::string png = image.to_png();
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    velk_agents::utils::ArtifactResponseOptions options;
    options.artifact_description = "Generated " + size + " " + color + " image with text: " + text;
    options.mime_type = std::string(velk_agents::a2a::MimeType::IMAGE_PNG.value());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The older artifact result on purpose: this tool demonstrates that form.
    return velk_agents::utils::create_artifact_response(
        "I have generated a " + size + " " + color + " image with the text '" + text + "'.",
        velk_agents::utils::Bytes(png.begin(), png.end()), image_name + ".png", options);
#pragma GCC diagnostic pop
}

}  // namespace velk_agents::examples::tools::image_artifact_tool
