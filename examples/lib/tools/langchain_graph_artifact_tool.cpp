/*
 * Draws a tiny bar or line chart and returns it as a PNG artifact inside a graph command. `_run`
 * reads the JSON leniently over defaults, `run_chart` fills in empty lists, checks that the
 * lengths agree and clamps the size, and `_render_tiny_chart` does the drawing. Lists of different
 * length are answered with a command that carries only a message, whereas a NaN or infinite value
 * raises ValueError during drawing. The tool keeps no state of its own between calls.
 */
#include "tools/langchain_graph_artifact_tool.hpp"

#include "tools/raster.hpp"

#include "velk_agents/a2a/types.hpp"
#include "velk_agents/utils/artifact_helpers.hpp"

#include <velk/errors.hpp>

#include <boost/json/array.hpp>

#include <algorithm>
#include <cmath>

namespace velk_agents::examples::tools::langchain_graph_artifact_tool {

namespace json = boost::json;
using velk::chat::FieldSpec;
using velk::chat::FieldType;

namespace {

constexpr Rgb kWhite{255, 255, 255}, kBlack{0, 0, 0}, kBar{0x4c, 0x78, 0xa8}, kLine{0xf5, 0x85, 0x18};

// Rounds the quotient down, also for operands of different sign. With the clamped sizes from
// `run_chart` the operands below are positive, so it equals plain division there: floor_div(64,
// 12) is 5.
long long floor_div(long long a, long long b) noexcept {
    long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// int() of a real: the fraction dropped toward zero. A value that is not finite has no whole
// number; one beyond any canvas is brought in to a far-away pixel, which clipping handles.
long long trunc_to_int(double v) {
    // Both tests must come before the cast, because converting a double that long long cannot hold
    // is undefined behaviour. The clamp covers the finite rest: 1e300 becomes 1e15, while 2.7
    // gives 2 and -2.7 gives -2.
    if (std::isnan(v)) throw velk::ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw velk::ValueError("cannot convert float infinity to integer");
    constexpr double kFar = 1e15;
    return static_cast<long long>(std::trunc(std::clamp(v, -kFar, kFar)));
}

// Both default lists have three entries, so together they pass the length check in `run_chart`.
// The schema repeats the same values and has to change with them.
std::vector<std::string> default_labels() { return {"A", "B", "C"}; }
std::vector<double> default_values() { return {10.0, 20.0, 15.0}; }

}  // namespace

velk::chat::Schema GraphCommandInput() {
    // The schema lets sizes up to 128 through, but `run_chart` brings them down to 64, so a
    // request for 128 is accepted and drawn smaller.
    return velk::chat::Schema(
        "GraphCommandInput",
        "Input schema for a tiny bar/line chart artifact tool.\n\n"
        "Note: width/height are clamped to a small size to keep artifacts lightweight.",
        {FieldSpec{.name = "chart_type", .type = FieldType::String,
                   .description = "Type of chart to generate (bar or line).", .default_value = json::value("bar"),
                   .pattern = "^(bar|line)$"},
         FieldSpec{.name = "labels", .type = FieldType::Array, .description = "Labels for categories",
                   .default_factory = [] { return json::value(json::array{"A", "B", "C"}); },
                   .items = FieldType::String},
         FieldSpec{.name = "values", .type = FieldType::Array, .description = "Values corresponding to labels",
                   .default_factory = [] { return json::value(json::array{10.0, 20.0, 15.0}); },
                   .items = FieldType::Number},
         FieldSpec{.name = "title", .type = FieldType::String, .description = "Chart title (metadata only)",
                   .default_value = json::value("Chart")},
         FieldSpec{.name = "width", .type = FieldType::Integer,
                   .description = "Desired image width in px (will be clamped)", .default_value = json::value(64),
                   .ge = 16, .le = 128},
         FieldSpec{.name = "height", .type = FieldType::Integer,
                   .description = "Desired image height in px (will be clamped)", .default_value = json::value(64),
                   .ge = 16, .le = 128},
         FieldSpec{.name = "image_name", .type = FieldType::String, .description = "Base filename (without extension)",
                   .default_value = json::value("chart")}});
}

GraphArtifactCommandTool::GraphArtifactCommandTool() {
    name = "graph_generator_command";
    description = "Generate a tiny bar/line chart and return a lightweight PNG artifact using Command.";
    args_schema = std::make_shared<const velk::chat::Schema>(GraphCommandInput());
}

velk::chat::ToolOutput GraphArtifactCommandTool::_run(const json::value& input,
                                                      const std::shared_ptr<velk::chat::CallbackManagerForToolRun>&,
                                                      const velk::chat::RunnableConfig&) {
    std::string chart_type = "bar", title = "Chart", image_name = "chart";
    // Left unset when the input has no such array; `run_chart` treats unset and empty alike and
    // puts its default list in.
    std::optional<std::vector<std::string>> labels;
    std::optional<std::vector<double>> values;
    std::int64_t width = 64, height = 64;
    if (const auto* o = input.if_object()) {
        if (const auto* v = o->if_contains("chart_type"); v && v->is_string()) chart_type = std::string(v->get_string());
        if (const auto* v = o->if_contains("labels"); v && v->is_array()) {
            labels.emplace();
            // An entry that is not text becomes an empty label, just as a non-number becomes 0.0
            // below. Dropping it would shift the later entries and change the length that
            // `run_chart` compares.
            for (const auto& l : v->get_array()) labels->push_back(l.is_string() ? std::string(l.get_string()) : "");
        }
        if (const auto* v = o->if_contains("values"); v && v->is_array()) {
            values.emplace();
            for (const auto& x : v->get_array()) values->push_back(x.is_number() ? x.to_number<double>() : 0.0);
        }
        if (const auto* v = o->if_contains("title"); v && v->is_string()) title = std::string(v->get_string());
        // Any JSON number is taken by way of double and loses its fraction, so 40.9 becomes 40;
        // the clamp follows in `run_chart`.
        if (const auto* v = o->if_contains("width"); v && v->is_number()) width = static_cast<std::int64_t>(v->to_number<double>());
        if (const auto* v = o->if_contains("height"); v && v->is_number()) height = static_cast<std::int64_t>(v->to_number<double>());
        if (const auto* v = o->if_contains("image_name"); v && v->is_string()) image_name = std::string(v->get_string());
    }
    return run_chart(chart_type, std::move(labels), std::move(values), title, width, height, image_name);
}

velk::graph::Command GraphArtifactCommandTool::run_chart(const std::string& chart_type,
                                                         std::optional<std::vector<std::string>> labels_in,
                                                         std::optional<std::vector<double>> values_in,
                                                         const std::string& title, std::int64_t width,
                                                         std::int64_t height, const std::string& image_name) {
    // Each list falls back on its own. Three labels without values are paired with the three
    // default values, but two labels without values fail the length check below.
    std::vector<std::string> labels = labels_in && !labels_in->empty() ? std::move(*labels_in) : default_labels();
    std::vector<double> values = values_in && !values_in->empty() ? std::move(*values_in) : default_values();
    if (labels.empty() || labels.size() != values.size()) {
        // The mismatch is returned as an ordinary result the model can read, with no artifact
        // attached, instead of an exception.
        velk::graph::Command invalid;
        invalid.update.set("result", json::value("Invalid input: labels and values must be non-empty and equal length."));
        return invalid;
    }
    // Holds each side within 16 to 64: 128 becomes 64 and 10 becomes 16. The drawing code relies
    // on this for its conversion to int and for leaving room inside the margins.
    const std::int64_t img_w = std::max<std::int64_t>(16, std::min<std::int64_t>(64, width));
    const std::int64_t img_h = std::max<std::int64_t>(16, std::min<std::int64_t>(64, height));
    const std::string png = _render_tiny_chart(chart_type, labels, values, img_w, img_h);
    const std::string file = image_name + ".png";
    const std::string result_text = "Generated tiny " + chart_type + " chart '" + title + "' with " +
                                    std::to_string(labels.size()) + " points as " + file;
    // Records the size after clamping, which may differ from the one requested. The count is cast
    // so that it is stored as a signed JSON integer.
    json::object last_chart{{"name", file},
                            {"chart_type", chart_type},
                            {"title", title},
                            {"num_points", static_cast<std::int64_t>(labels.size())},
                            {"size", std::to_string(img_w) + "x" + std::to_string(img_h)}};
    velk_agents::utils::ArtifactCommandOptions options;
    options.artifact_description = "Tiny " + chart_type + " chart: " + title;
    options.mime_type = std::string(velk_agents::a2a::MimeType::IMAGE_PNG.value());
    options.metadata_update = json::object{{"last_chart", std::move(last_chart)}};
    return velk_agents::utils::create_artifact_command(result_text, velk_agents::utils::Bytes(png.begin(), png.end()),
                                                       file, options);
}

// The labels parameter is unnamed because label text is not drawn; the labels matter only for
// their count, checked by the caller.
std::string GraphArtifactCommandTool::_render_tiny_chart(const std::string& chart_type,
                                                         const std::vector<std::string>&,
                                                         const std::vector<double>& values, std::int64_t width,
                                                         std::int64_t height) {
    Raster img(static_cast<int>(width), static_cast<int>(height), kWhite);
    const long long w = width, h = height;
    // Margins grow with the image but have a lower limit. At 64 x 64 they are 5 left, 3 right, 5
    // top and 8 bottom, leaving a plot of 56 x 51; at 16 x 16 the limits 3, 2, 3 and 6 apply and
    // leave 11 x 7.
    const long long margin_left = std::max(3LL, floor_div(w, 12));
    const long long margin_right = std::max(2LL, floor_div(w, 20));
    const long long margin_top = std::max(3LL, floor_div(h, 12));
    const long long margin_bottom = std::max(6LL, floor_div(h, 8));
    const long long plot_w = std::max(1LL, w - margin_left - margin_right);
    const long long plot_h = std::max(1LL, h - margin_top - margin_bottom);
    // Pixel rows count downwards, so the baseline y0 is the larger number: at 64 x 64 the axes
    // meet at (5, 56) and end at x = 61 and y = 5.
    const long long x0 = margin_left, y0 = h - margin_bottom;
    const long long x1 = w - margin_right, y1 = margin_top;
    img.line(x0, y0, x1, y0, kBlack);
    img.line(x0, y0, x0, y1, kBlack);

    // Starting at 1.0 keeps the divisor positive when the values are all zero or negative. It also
    // means that values below 1 are not stretched: a highest value of 0.5 reaches half the plot
    // height. A NaN does not change the maximum and is stopped later by `trunc_to_int`.
    double max_val = 1.0;
    for (double v : values) max_val = std::max(max_val, v);
    const long long n = static_cast<long long>(values.size());
    // The plot width is shared equally among the values: 56 pixels for three values is about 18.67
    // each. It stays a real number so that rounding does not add up across the chart.
    const double slot = static_cast<double>(plot_w) / static_cast<double>(std::max(n, 1LL));
    if (chart_type == "bar") {
        // A bar takes 60 percent of its slot, here 11.2 cut to 11, and at least one pixel, so many
        // values still show: 100 values have slots of 0.56 and would otherwise get width 0.
        const long long bar_w = std::max(1LL, trunc_to_int(slot * 0.6));
        for (long long i = 0; i < n; ++i) {
            // The half places the bar in the middle of its slot: the first of three gets 5 +
            // trunc(9.33) = 14, which with a width of 11 gives edges at 9 and 19.
            const long long x_center = x0 + trunc_to_int((static_cast<double>(i) + 0.5) * slot);
            // The highest value fills the plot exactly. With the default values 10, 20 and 15 and
            // a plot height of 51, the heights are 25, 51 and 38.
            const long long bar_h = trunc_to_int((values[static_cast<std::size_t>(i)] / max_val) * static_cast<double>(plot_h));
            const long long x_left = x_center - floor_div(bar_w, 2);
            const long long x_right = x_center + floor_div(bar_w, 2);
            // A negative value's box has its top below the baseline; it is drawn downwards.
            img.fill_rect(x_left, y0 - bar_h, x_right, y0, kBar);
        }
    } else {
        // Anything other than "bar" is drawn as a line; the schema's pattern limits the choice to
        // the two names.
        std::vector<std::pair<long long, long long>> points;
        for (long long i = 0; i < n; ++i) {
            const long long x = x0 + trunc_to_int((static_cast<double>(i) + 0.5) * slot);
            // Uses the same scale as the bars, so the default values lie at rows 31, 5 and 18
            // above the baseline at 56.
            const long long y =
                y0 - trunc_to_int((values[static_cast<std::size_t>(i)] / max_val) * static_cast<double>(plot_h));
            points.emplace_back(x, y);
        }
        // Begins at the second point, because each segment needs the one before it. A single value
        // has no segment and shows only through its dot.
        for (std::size_t i = 1; i < points.size(); ++i)
            img.line(points[i - 1].first, points[i - 1].second, points[i].first, points[i].second, kLine);
        // The box reaches one pixel from the point on each side, which marks the exact values
        // along the line.
        for (const auto& [px, py] : points) img.fill_ellipse(px - 1, py - 1, px + 1, py + 1, kLine);
    }
    return img.to_png();
}

}  // namespace velk_agents::examples::tools::langchain_graph_artifact_tool
