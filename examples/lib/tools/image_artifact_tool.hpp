#pragma once
/// @file
/// @brief `ImageArtifactTool`: a picture of one colour with one centred line of white text,
/// returned as a PNG file artifact.

#include "tools/artifact_result_tool.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace velk_agents::examples::tools::image_artifact_tool {

/// Input schema for image artifact tool: "width" and "height" (100..1000, defaults 400 and
/// 300), "color" ("blue"), "text" ("Sample Image"), "image_name" ("generated_image").
velk::chat::Schema ImageArtifactInput();

/// The top-left corner of centred text: ((width - text width) // 2, (height - text height) // 2)
/// with floor division, text 6 pixels per code point and 11 high.
struct TextOrigin {
    long long x = 0, y = 0;
};
TextOrigin centred_text_origin(std::int64_t width, std::int64_t height, const std::string& text);

/// Generate simple images with text and colors.
class ImageArtifactTool : public ArtifactResultTool {
public:
    ImageArtifactTool();
    std::string class_name() const override { return "ImageArtifactTool"; }

    /// The artifact result {"result", "artifacts": [the PNG payload]}.
    /// @throws velk::ValueError for a colour that is neither a known name nor "#RRGGBB".
    boost::json::object draw(std::int64_t width, std::int64_t height, const std::string& color, const std::string& text,
                             const std::string& image_name);

protected:
    boost::json::object make_result(const boost::json::object& args) override;
};

}  // namespace velk_agents::examples::tools::image_artifact_tool
