/*
 * Calls the table, image and chart tools in process and checks their results down to CSV bytes and
 * single pixels. A result passes through object_of, or through invoke_chart for the chart tool,
 * then through decoded_data, which undoes the base64, and for images on to decode_png. Calls
 * through invoke are subject to the argument schema and its defaults, while run_table and
 * run_chart are called directly to reach values the schema refuses. The text drawing tests need
 * the font to be installed. The chart coordinates all derive from one plot geometry, so a change
 * to its margins or bar widths moves many of them at once.
 */
#include "support.hpp"

#include "tools/image_artifact_tool.hpp"
#include "tools/langchain_graph_artifact_tool.hpp"
#include "tools/raster.hpp"
#include "tools/table_generator_tool.hpp"

#include <velk/encoding.hpp>
#include <velk/errors.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

namespace {

namespace json = boost::json;
namespace tools = velk_agents::examples::tools;
using example_tools_test::decode_png;
using example_tools_test::Image;
using tools::image_artifact_tool::ImageArtifactTool;
using tools::langchain_graph_artifact_tool::GraphArtifactCommandTool;
using tools::table_generator_tool::TableGeneratorTool;

const Image::Px kWhite{255, 255, 255}, kBlack{0, 0, 0}, kBar{76, 120, 168}, kLine{245, 133, 24};

// Returns a copy, so the result outlives the temporary that invoke returns. std::get throws if the
// tool returned another kind of output, which GoogleTest reports as a failure of the test.
json::object object_of(const velk::chat::ToolOutput& out) { return std::get<json::value>(out).as_object(); }

std::string decoded_data(const json::value& payload) {
    auto bytes = velk::base64_decode(payload.at("data").as_string(), true);
    // Throws because ASSERT macros cannot be used in a function that returns a value; GoogleTest
    // turns the exception into a test failure.
    if (!bytes) throw std::runtime_error("artifact data is not base64");
    return *bytes;
}

// Keeps empty pieces, also the one after a trailing separator: "a\r\n" split at "\r\n" gives "a"
// and an empty string. The separator must not be empty, or find would match at the same place for
// ever.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        auto at = s.find(sep, from);
        // On the last piece at is npos, and npos - from is still larger than what is left, so
        // substr takes everything up to the end.
        out.push_back(s.substr(from, at - from));
        if (at == std::string::npos) return out;
        from = at + sep.size();
    }
}

TEST(TableGenerator, DefaultsGiveFiveRowsAndACsvArtifact) {
    TableGeneratorTool tool;
    auto r = object_of(tool.invoke(json::object{}));
    const std::string result(r.at("result").as_string());
    const std::string head = "I have generated a 5-row table with columns: Name, Age, City.\n\n";
    ASSERT_EQ(result.substr(0, head.size()), head);
    auto md = split(result.substr(head.size()), "\n");
    // One header line, one separator line and five rows make seven.
    ASSERT_EQ(md.size(), 7u);
    EXPECT_EQ(md[0], "| Name | Age | City |");
    EXPECT_EQ(md[1], "| --- | --- | --- |");
    std::regex row(R"(\| (Alice|Bob|Charlie|Diana|Eve|Frank|Grace|Henry) \| (\d+) \| (New York|London|Tokyo|Paris|Sydney|Berlin|Toronto|Mumbai) \|)");
    for (std::size_t i = 2; i < 7; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(md[i], m, row)) << md[i];
        const int age = std::stoi(m[2]);
        EXPECT_GE(age, 20);
        EXPECT_LE(age, 65);
    }
    const auto& artifacts = r.at("artifacts").as_array();
    ASSERT_EQ(artifacts.size(), 1u);
    const auto& a = artifacts[0];
    EXPECT_EQ(a.at("name"), "sample_data.csv");
    EXPECT_EQ(a.at("mime_type"), "text/csv");
    EXPECT_EQ(a.at("artifact_type"), "file");
    EXPECT_EQ(a.at("description"), "Generated table with 5 rows and 3 columns");
    EXPECT_TRUE(a.at("metadata").is_null());
    const std::string csv = decoded_data(a);
    auto records = split(csv, "\r\n");
    // Five rows and the header are six records; the CRLF after the last one makes split add an
    // empty seventh piece.
    ASSERT_EQ(records.size(), 7u) << "six records, each ending in CRLF";
    EXPECT_EQ(records[0], "Name,Age,City");
    EXPECT_EQ(records.back(), "");
    // The CSV holds the same cells as the Markdown table.
    for (std::size_t i = 1; i <= 5; ++i) {
        // Splitting at bare commas works because none of the generated names, ages or cities holds
        // a comma or needs quoting.
        auto cells = split(records[i], ",");
        // Record 1 belongs to md[2], as the Markdown table has a separator line after its header
        // and the CSV does not.
        EXPECT_EQ(md[i + 1], "| " + cells[0] + " | " + cells[1] + " | " + cells[2] + " |");
    }
}

TEST(TableGenerator, ColumnKindsBySubstringInOrder) {
    struct Case {
        const char* column;
        const char* pattern;
    };
    // The kind comes from a substring of the column name, whatever its case: "Velocity" holds
    // "city" and "Username" holds "name". "E-mail" does not hold "email" because of the hyphen, so
    // it gets the fallback, which is "Value" and the row number.
    const Case cases[] = {
        {"Username", "(Alice|Bob|Charlie|Diana|Eve|Frank|Grace|Henry)"},
        {"Company Name", "(Alice|Bob|Charlie|Diana|Eve|Frank|Grace|Henry)"},
        {"Average Score", R"(\d+)"},
        {"Velocity", "(New York|London|Tokyo|Paris|Sydney|Berlin|Toronto|Mumbai)"},
        {"EMAIL", R"(user1@[a-z]+\.com)"},
        {"E-mail", "Value1"},
        {"Rating", R"(\d+)"},
        {"Notes", "Value1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        auto data = TableGeneratorTool::_generate_sample_data(1, {c.column});
        ASSERT_EQ(data.size(), 1u);
        // regex_match must cover the whole cell, so stray characters around a value would fail.
        EXPECT_TRUE(std::regex_match(data[0][0], std::regex(c.pattern))) << data[0][0];
    }
    // A single draw could fall inside the range by chance, so the limits are tried 30 times.
    // "Usage" holds "age" and gets 20 to 65; "High Scores" gets 1 to 100.
    for (int i = 0; i < 30; ++i) {
        auto d = TableGeneratorTool::_generate_sample_data(1, {"Usage", "High Scores"});
        EXPECT_GE(std::stoi(d[0][0]), 20);
        EXPECT_LE(std::stoi(d[0][0]), 65);
        EXPECT_GE(std::stoi(d[0][1]), 1);
        EXPECT_LE(std::stoi(d[0][1]), 100);
    }
    auto two = TableGeneratorTool::_generate_sample_data(2, {"Notes", "Status"});
    EXPECT_EQ(two, (tools::table_generator_tool::Rows{{"Value1", "Value1"}, {"Value2", "Value2"}}));
}

TEST(TableGenerator, EdgeShapesAndQuoting) {
    TableGeneratorTool tool;
    // With no columns each Markdown line shrinks to its outer bars: header, separator and two rows
    // make four equal lines. The CSV has no separator line, so it is three bare CRLFs.
    auto empty_cols = object_of(tool.invoke(json::object{{"rows", 2}, {"columns", json::array{}}, {"table_name", ""}}));
    EXPECT_EQ(empty_cols.at("result"), "I have generated a 2-row table with columns: .\n\n|  |\n|  |\n|  |\n|  |");
    EXPECT_EQ(decoded_data(empty_cols.at("artifacts").as_array()[0]), "\r\n\r\n\r\n");
    EXPECT_EQ(empty_cols.at("artifacts").as_array()[0].at("name"), ".csv");
    EXPECT_EQ(empty_cols.at("artifacts").as_array()[0].at("description"), "Generated table with 2 rows and 0 columns");

    // Without rows the given headers do not appear in the Markdown at all, while the CSV below
    // still writes its header record.
    EXPECT_EQ(TableGeneratorTool::_create_markdown_table({}, {"A"}), "| No data |\n|---------|");
    EXPECT_EQ(TableGeneratorTool::_create_csv_data({{"x"}}, {"a,b"}), "\"a,b\"\r\nx\r\n");
    // Inner quotes are doubled and the field is wrapped in quotes. Commas and line breaks also
    // cause quoting, and a line break inside a field stays a plain "\n" although records end in
    // CRLF.
    EXPECT_EQ(TableGeneratorTool::_create_csv_data({{""}}, {"say \"hi\""}), "\"say \"\"hi\"\"\"\r\n\"\"\r\n");
    EXPECT_EQ(TableGeneratorTool::_create_csv_data({}, {"line\nbreak", "x"}), "\"line\nbreak\",x\r\n");
    EXPECT_EQ(TableGeneratorTool::_create_markdown_table({{"1"}}, {"a|b"}), "| a|b |\n| --- |\n| 1 |");

    // Zero rows can only be reached by a direct call, since invoke refuses 0 below. The extension
    // is appended without looking at the name, so "t.csv" becomes "t.csv.csv".
    auto direct = tool.run_table(0, std::nullopt, "t.csv");
    EXPECT_EQ(direct.at("result"), "I have generated a 0-row table with columns: Name, Age, City.\n\n| No data |\n|---------|");
    EXPECT_EQ(direct.at("artifacts").as_array()[0].at("name"), "t.csv.csv");
    EXPECT_EQ(object_of(tool.invoke(json::object{{"rows", 100}})).at("artifacts").as_array().size(), 1u);
    // 0 and 101 lie just outside the accepted range, whose upper end of 100 has just passed; 2.5
    // and "many" are not integers.
    for (json::value rows : {json::value(0), json::value(101), json::value(2.5), json::value("many")}) {
        SCOPED_TRACE(json::serialize(rows));
        EXPECT_THROW(tool.invoke(json::object{{"rows", rows}}), velk::chat::SchemaValidationError);
    }
    EXPECT_THROW(tool.invoke(json::object{{"columns", json::array{1, 2}}}), velk::chat::SchemaValidationError);
}

TEST(ImageArtifact, DefaultImageIsABlue400x300PngWithCentredWhiteText) {
    ImageArtifactTool tool;
    auto r = object_of(tool.invoke(json::object{}));
    EXPECT_EQ(r.at("result"), "I have generated a 400x300 blue image with the text 'Sample Image'.");
    const auto& a = r.at("artifacts").as_array().at(0);
    EXPECT_EQ(a.at("name"), "generated_image.png");
    EXPECT_EQ(a.at("mime_type"), "image/png");
    EXPECT_EQ(a.at("description"), "Generated 400x300 blue image with text: Sample Image");
    Image img = decode_png(decoded_data(a));
    ASSERT_EQ(img.width, 400u);
    ASSERT_EQ(img.height, 300u);
    EXPECT_EQ(img.at(0, 0), (Image::Px{0, 0, 255}));
    EXPECT_EQ(img.at(399, 299), (Image::Px{0, 0, 255}));
    // Text pixels only inside the text's box, drawn from the centred origin; some pure white.
    ASSERT_TRUE(tools::font_available()) << "scripts/setup.sh installs fonts-dejavu-core";
    // The origin is centred by the measured size, while text_box gives the drawn area relative to
    // that origin. This is why the loop subtracts at.x and at.y before it compares with the box.
    const auto at = tools::image_artifact_tool::centred_text_origin(400, 300, "Sample Image");
    const auto size = tools::measure_text("Sample Image");
    EXPECT_EQ(at.x, (400 - size.width) / 2);
    EXPECT_EQ(at.y, (300 - size.height) / 2);
    const auto box = tools::text_box("Sample Image");
    int white = 0, drawn_inside = 0, drawn_outside = 0;
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x) {
            // Every pixel that is not background counts as drawn, including the blended ones at
            // the edges of the letters. Pure white is counted apart, to show that the text colour
            // is reached in full.
            if (img.at(x, y) == (Image::Px{0, 0, 255})) continue;
            white += img.at(x, y) == kWhite;
            const long long lx = x - at.x, ly = y - at.y;
            // The box is half open: right and bottom are the first column and row outside it.
            const bool inside = lx >= box.left && lx < box.right && ly >= box.top && ly < box.bottom;
            (inside ? drawn_inside : drawn_outside)++;
        }
    EXPECT_GT(white, 30);
    EXPECT_GT(drawn_inside, 100);
    EXPECT_EQ(drawn_outside, 0);
    // Equal arguments, equal artifacts: nothing is cached or made unique.
    EXPECT_EQ(object_of(tool.invoke(json::object{})), r);
}

TEST(ImageArtifact, BoundsColoursAndTextPlacement) {
    ImageArtifactTool tool;
    // 100 and 1000 are the smallest and largest sides accepted; 99 and 1001 below are refused for
    // either side.
    for (int side : {100, 1000}) {
        auto r = object_of(tool.invoke(json::object{{"width", side}, {"height", side}, {"color", "#FF8000"}}));
        Image img = decode_png(decoded_data(r.at("artifacts").as_array()[0]));
        EXPECT_EQ(img.width, static_cast<std::uint32_t>(side));
        EXPECT_EQ(img.at(0, 0), (Image::Px{255, 128, 0}));
    }
    for (int bad : {99, 1001}) {
        EXPECT_THROW(tool.invoke(json::object{{"width", bad}}), velk::chat::SchemaValidationError);
        EXPECT_THROW(tool.invoke(json::object{{"height", bad}}), velk::chat::SchemaValidationError);
    }
    EXPECT_THROW(tool.invoke(json::object{{"color", "not-a-colour"}}), velk::ValueError);
    EXPECT_EQ(tools::parse_color("DarkSeaGreen"), (tools::Rgb{0x8f, 0xbc, 0x8f}));
    // Each digit of the short form is doubled, so a becomes aa. Five digits fit neither the short
    // nor the six-digit form.
    EXPECT_EQ(tools::parse_color("#abc"), (tools::Rgb{0xaa, 0xbb, 0xcc}));
    EXPECT_THROW(tools::parse_color("#12345"), velk::ValueError);

    using tools::image_artifact_tool::centred_text_origin;
    const auto hello = tools::measure_text("Hello");
    EXPECT_EQ(centred_text_origin(400, 300, "Hello").x, (400 - hello.width) / 2);
    EXPECT_EQ(centred_text_origin(400, 300, "Hello").y, (300 - hello.height) / 2);
    // The origin goes negative instead of stopping at 0, so a wide text stays centred and loses
    // both ends: at a width of 140 it would be (100 - 140) / 2 = -20.
    EXPECT_LT(centred_text_origin(100, 100, std::string(17, 'w') + "abc").x, 0) << "wider than the image";
    EXPECT_EQ(centred_text_origin(100, 300, "").x, 50);
    auto named = object_of(tool.invoke(json::object{{"image_name", "my pic.png"}, {"text", std::string(40, 'W')}}));
    EXPECT_EQ(named.at("artifacts").as_array()[0].at("name"), "my pic.png.png");
}

// The pixels a text leaves on a black 200x80 image.
Image drawn(const std::string& text) {
    // Canvas, origin and colours are the same for each call, so two results differ only where the
    // texts draw differently.
    tools::Raster r(200, 80, tools::Rgb{0, 0, 0});
    r.text(10, 10, text, tools::Rgb{255, 255, 255});
    return decode_png(r.to_png());
}

TEST(ImageArtifact, DrawsEveryCharacterTheFontCoversAndBreaksLines) {
    ASSERT_TRUE(tools::font_available()) << "scripts/setup.sh installs fonts-dejavu-core";
    // "é", "ü", "Ж" are glyphs of their own, not the '?' of a missing character.
    for (const char* word : {"Café", "Über", "Жук"}) {
        SCOPED_TRACE(word);
        std::string asked(word);
        std::string replaced = asked;
        // Turns each non-ASCII character into a single '?', as a missing glyph would be drawn.
        // "Café" is five bytes in UTF-8 and becomes the four bytes "Caf?".
        for (std::size_t i = 0; i < replaced.size(); ++i)
            if (static_cast<unsigned char>(replaced[i]) >= 0x80) {
                // Counts the lead byte and the continuation bytes after it, which have the form
                // 10xxxxxx, so a two-byte letter gives one '?' and not two.
                std::size_t n = 1;
                while (i + n < replaced.size() && (static_cast<unsigned char>(replaced[i + n]) & 0xC0) == 0x80) ++n;
                replaced.replace(i, n, "?");
            }
        EXPECT_NE(drawn(asked).rgb, drawn(replaced).rgb);
        // Rules out that the text differs from the '?' version merely because nothing was drawn.
        EXPECT_NE(drawn(asked).rgb, drawn("").rgb);
    }
    // A line break starts a second line: the box is taller and narrower than on one line.
    const auto one = tools::measure_text("Line one Line two");
    const auto two = tools::measure_text("Line one\nLine two");
    EXPECT_GT(two.height, one.height + 8);
    EXPECT_LT(two.width, one.width);
}

struct Box {
    // Left, top, right and bottom, all inclusive, unlike the half-open box of the text: {9, 31,
    // 19, 56} is 11 columns wide and 26 rows high.
    int x0, y0, x1, y1;
};

// Every pixel of the box has the colour, and the pixels just left and right of it do not.
void expect_bar(const Image& img, Box b, Image::Px colour) {
    for (int y = b.y0; y <= b.y1; ++y)
        for (int x = b.x0; x <= b.x1; ++x) ASSERT_EQ(img.at(x, y), colour) << x << "," << y;
    // The neighbours are checked at the middle row only, for a box from 31 to 56 that is row 43.
    // At the edge of the canvas there is no neighbour to read, so the check is skipped.
    if (b.x0 > 0) { EXPECT_NE(img.at(b.x0 - 1, (b.y0 + b.y1) / 2), colour); }
    if (b.x1 + 1 < static_cast<int>(img.width)) { EXPECT_NE(img.at(b.x1 + 1, (b.y0 + b.y1) / 2), colour); }
}

// Needs a command that carries an artifact. A refused call has no "artifacts" entry in its update,
// so there would be nothing to read here.
Image chart_of(const velk::graph::Command& c) {
    return decode_png(decoded_data(c.update.json("artifacts")->as_array()[0]));
}

// Goes through invoke, so the schema is applied and arguments left out take their defaults.
// run_chart, used directly further down, skips that step.
velk::graph::Command invoke_chart(const json::object& args) {
    GraphArtifactCommandTool tool;
    return std::get<velk::graph::Command>(tool.invoke(args));
}

TEST(ChartTool, DefaultBarChartGeometry) {
    auto c = invoke_chart({});
    EXPECT_EQ(*c.update.json("result"), "Generated tiny bar chart 'Chart' with 3 points as chart.png");
    const auto& a = c.update.json("artifacts")->as_array().at(0);
    EXPECT_EQ(a.at("name"), "chart.png");
    EXPECT_EQ(a.at("description"), "Tiny bar chart: Chart");
    EXPECT_EQ(*c.update.json("metadata"), json::parse(R"({"last_chart": {"name": "chart.png", "chart_type": "bar",
        "title": "Chart", "num_points": 3, "size": "64x64"}})"));
    Image img = chart_of(c);
    ASSERT_EQ(img.width, 64u);
    ASSERT_EQ(img.height, 64u);
    EXPECT_EQ(img.at(0, 0), kWhite);
    // Axes: (5, 56)-(61, 56) and (5, 56)-(5, 5).
    for (int x = 5; x <= 61; ++x)
        if (x < 9 || (x > 19 && x < 28) || (x > 38 && x < 46) || x > 56) { EXPECT_EQ(img.at(x, 56), kBlack) << x; }
    // The axis is checked over its full length, and the two white pixels after it, (62, 56) and
    // (5, 4), show that neither axis runs one pixel too far. The horizontal loop above leaves out
    // the columns covered by bars.
    for (int y = 5; y <= 56; ++y) EXPECT_EQ(img.at(5, y), kBlack) << y;
    EXPECT_EQ(img.at(62, 56), kWhite);
    EXPECT_EQ(img.at(5, 4), kWhite);
    // The tallest bar fills the plot from the baseline at 56 up to row 5, a span of 51. The others
    // rise 25 and 38 rows. Row 56 belongs to the boxes because the bars cover the axis there.
    for (Box b : {Box{9, 31, 19, 56}, Box{28, 5, 38, 56}, Box{46, 18, 56, 56}}) expect_bar(img, b, kBar);
    EXPECT_EQ(img.at(14, 30), kWhite) << "nothing above the first bar";
}

TEST(ChartTool, LineChartSmallCanvasAndClamping) {
    Image line = chart_of(invoke_chart({{"chart_type", "line"}}));
    // The points sit at the centre columns of the bars in the default chart and at their top rows:
    // the first bar spans columns 9 to 19, centre 14, with its top at 31.
    for (auto [x, y] : {std::pair{14, 31}, std::pair{33, 5}, std::pair{51, 18}}) {
        EXPECT_EQ(line.at(x, y), kLine);
        EXPECT_EQ(line.at(x - 1, y), kLine) << "a dot around the point";
    }
    int on_row = 0;  // the line between the first two points crosses row 18 between them
    // From (14, 31) to (33, 5) the line passes row 18 halfway, at about column 23.5, well inside
    // the range searched and clear of both dots.
    for (int x = 20; x <= 27; ++x) on_row += line.at(x, 18) == kLine;
    EXPECT_GE(on_row, 1);
    for (int x = 0; x < 64; ++x) EXPECT_NE(line.at(x, 60), kBar);

    Image small = chart_of(invoke_chart({{"width", 16}, {"height", 16}}));
    ASSERT_EQ(small.width, 16u);
    for (Box b : {Box{3, 7, 5, 10}, Box{7, 3, 9, 10}, Box{11, 5, 13, 10}})
        for (int y = b.y0; y <= b.y1; ++y)
            for (int x = b.x0; x <= b.x1; ++x) EXPECT_EQ(small.at(x, y), kBar) << x << "," << y;

    auto wide = invoke_chart({{"width", 100}, {"height", 32}});
    EXPECT_EQ(wide.update.json("metadata")->at("last_chart").at("size"), "64x32");
    Image w = chart_of(wide);
    EXPECT_EQ(w.width, 64u);
    EXPECT_EQ(w.height, 32u);
    // The columns equal those of the 64x64 chart because the width is capped at 64. Only the rows
    // change: the baseline is at 26 and the plot spans 23 rows, so the first bar rises 11 of them
    // to row 15.
    for (Box b : {Box{9, 15, 19, 26}, Box{28, 3, 38, 26}, Box{46, 9, 56, 26}}) expect_bar(w, b, kBar);
    EXPECT_EQ(chart_of(invoke_chart({{"width", 128}})).width, 64u);
    // The schema accepts 16 to 128, but the drawing is capped at 64, so 128 above is valid and
    // still yields a 64 pixel image, while 129 is refused.
    for (json::value bad : {json::value(15), json::value(129)})
        EXPECT_THROW(invoke_chart({{"width", bad}}), velk::chat::SchemaValidationError);
    EXPECT_THROW(invoke_chart({{"chart_type", "pie"}}), velk::chat::SchemaValidationError);
    EXPECT_THROW(invoke_chart({{"chart_type", "bars"}}), velk::chat::SchemaValidationError);
}

TEST(ChartTool, ValuesEdgeCases) {
    // Values below 1.0 scale against 1.0.
    expect_bar(chart_of(invoke_chart({{"labels", json::array{"a", "b"}}, {"values", json::array{0.5, 0.5}}})),
               {11, 31, 27, 56}, kBar);
    // One point: one centred bar; as a line, one dot and no line.
    auto one = invoke_chart({{"labels", json::array{"x"}}, {"values", json::array{5}}});
    // Columns 17 to 49 have their centre at 33, the column where the single dot of the line chart
    // is expected.
    expect_bar(chart_of(one), {17, 5, 49, 56}, kBar);
    EXPECT_EQ(one.update.json("metadata")->at("last_chart").at("num_points"), 1);
    Image dot = chart_of(invoke_chart({{"chart_type", "line"}, {"labels", json::array{"x"}}, {"values", json::array{5}}}));
    EXPECT_EQ(dot.at(33, 5), kLine);
    EXPECT_EQ(dot.at(33, 10), kWhite);
    // A negative bar goes down from the baseline and is clipped by the canvas.
    Image neg = chart_of(invoke_chart({{"labels", json::array{"a", "b"}}, {"values", json::array{-3, 6}}}));
    // Column 19 is the centre of the first of two bars. A value of -3 against a largest value of 6
    // is half the span of 51, about 25 rows down to row 81, so only rows 56 to 63 are on the
    // canvas.
    for (int y = 56; y < 64; ++y) EXPECT_EQ(neg.at(19, y), kBar) << y;
    EXPECT_EQ(neg.at(19, 55), kWhite);
    // 128 points of 1.0: one-column bars over the whole plot height.
    json::array labels, values;
    for (int i = 0; i < 128; ++i) labels.push_back(json::string("p" + std::to_string(i))), values.push_back(1.0);
    auto many = invoke_chart({{"labels", labels}, {"values", values}});
    Image m = chart_of(many);
    // 128 bars share a plot of under 60 columns, so each slot is narrower than a pixel. The bars
    // must still be at least one column wide, or the top row would show gaps or nothing.
    EXPECT_EQ(m.at(30, 5), kBar);
    EXPECT_EQ(many.update.json("metadata")->at("last_chart").at("num_points"), 128);
    // Lists of different lengths: only the refusal text.
    auto invalid = invoke_chart({{"labels", json::array{"X", "Y"}}});
    EXPECT_EQ(*invalid.update.json("result"), "Invalid input: labels and values must be non-empty and equal length.");
    EXPECT_FALSE(invalid.update.contains("artifacts"));
    EXPECT_FALSE(invalid.update.contains("metadata"));
    // An empty list is not treated as a mismatch: no labels beside three values still give a chart
    // and not the refusal.
    EXPECT_EQ(chart_of(invoke_chart({{"labels", json::array{}}, {"values", json::array{1, 2, 3}}})).width, 64u);
    // A direct call bypasses the schema: "pie" draws a line chart but keeps its name.
    GraphArtifactCommandTool tool;
    // Sizes are clamped at both ends in a direct call: a width of 10 is raised to 16 and a height
    // of 200 is cut to 64.
    auto pie = tool.run_chart("pie", std::nullopt, std::nullopt, "T", 10, 200, "c.png");
    EXPECT_EQ(*pie.update.json("result"), "Generated tiny pie chart 'T' with 3 points as c.png.png");
    EXPECT_EQ(pie.update.json("metadata")->at("last_chart").at("size"), "16x64");
    EXPECT_EQ(chart_of(pie).at(0, 0), kWhite);
}

TEST(ChartTool, NonFiniteHeightsAreACleanError) {
    GraphArtifactCommandTool tool;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (auto type : {"bar", "line"}) {
        SCOPED_TRACE(type);
        // One bad value is enough to refuse the whole chart, even though the other one is an
        // ordinary 1. Both chart types must raise ValueError instead of turning a non-finite
        // height into a pixel row.
        EXPECT_THROW(tool.run_chart(type, std::vector<std::string>{"a", "b"}, std::vector<double>{nan, 1}, "t", 64, 64, "c"),
                     velk::ValueError);
        EXPECT_THROW(tool.run_chart(type, std::vector<std::string>{"a", "b"}, std::vector<double>{-inf, 1}, "t", 64, 64, "c"),
                     velk::ValueError);
        // A huge finite negative value is drawn, clipped.
        auto c = tool.run_chart(type, std::vector<std::string>{"a", "b"}, std::vector<double>{-1e300, 1}, "t", 64, 64, "c");
        EXPECT_EQ(chart_of(c).width, 64u);
    }
}

}  // namespace
