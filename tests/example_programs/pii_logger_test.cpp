// The PII-masked logging example: its one record reaches standard error masked.

#include "program_runner.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

namespace json = boost::json;
using namespace example_programs_test;

TEST(HelloWorldPiiLogger, LogsOneMaskedRecordOnItsMainLogger) {
    const Result r = run_program("hello_world_pii_logger");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<json::object> records;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        // Strips colour codes such as ESC[32m anywhere in the line, since a raw escape character
        // inside the record would make the parse fail.
        line = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
        // The JSON format colours by level: the record sits between the colour codes.
        const auto open = line.find('{');
        // The last brace, not the next one, so nested objects stay inside the record.
        const auto close = line.rfind('}');
        // Lines without both braces are passed over; a line that has them must hold valid JSON, or
        // the parse throws and the test fails.
        if (open == std::string::npos || close == std::string::npos) continue;
        records.push_back(json::parse(line.substr(open, close - open + 1)).as_object());
    }
    ASSERT_EQ(records.size(), 1u) << r.err;
    const auto& rec = records.front();
    EXPECT_EQ(rec.at("level"), "INFO");
    const std::string message(rec.at("message").as_string());
    EXPECT_EQ(message, "Logging sensitive information for processing: \n"
                       "NIK [NIK]\n"
                       "Email [EMAIL]\n"
                       "Telepon [PHONE] dan [PHONE].\n"
                       "NPWP [NPWP]");
    // Searches the whole of standard error, so a raw value on a line the loop passed over fails
    // the test too.
    for (const char* raw : {"3201234567890123", "budi.santoso", "8123456789", "12.345.678.9"})
        EXPECT_EQ(r.err.find(raw), std::string::npos) << raw;
}

}  // namespace
