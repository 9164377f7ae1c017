#include "velk_demo_main.hpp"

#include "velk/encoding.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(VelkDemo, PrintsTheSummary) {
    std::ostringstream out;
    ASSERT_EQ(velk_demo_main(out), 0) << out.str();
    const std::string text = out.str();
    const std::string csv = "city,temperature\nJakarta,31\nBandung,24\n";
    const std::string b64 = velk::base64_encode(csv);
    EXPECT_NE(text.find("weather.csv (text/csv, " + std::to_string(csv.size()) + " bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("hash:      " + velk::sha256_hex(b64 + ":weather.csv:text/csv")), std::string::npos) << text;
    EXPECT_NE(text.find("Using cached artifact: weather.csv (cache size 1)"), std::string::npos) << text;
    EXPECT_NE(text.find("Processing with tools: get_weather"), std::string::npos) << text;
    EXPECT_NE(text.find("Agent execution finished, time 0.25 s"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("input_tokens": 200, "output_tokens": 75, "total_tokens": 275)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"cache_read": 120, "audio": 5})"), std::string::npos) << text;
}

}  // namespace
