/*
 * Formats the current local time by strftime rules and offers it as a chat tool with one optional
 * text argument. A call enters through `_run`, which takes the format from the JSON input or falls
 * back to the default, and passes it to `format_local_time`, where it is checked, rewritten and
 * expanded. The resulting text can then be handed to `_format_agent_reference`, which wraps it as
 * a chunk tagged with the tool's name.
 */
#include "tools/time_tool.hpp"

#include <velk/errors.hpp>
#include <velk_core/schema/chunk.hpp>

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <ctime>

namespace velk_agents::examples::tools::time_tool {

namespace json = boost::json;

velk::chat::Schema TimeToolInput() {
    std::string description = "\n";
    for (std::string_view line : {"Optional datetime format string. Default: '%m/%d/%y %H:%M:%S'", "",
                                  "Common format codes:", "%Y: Year with century (2024)",
                                  "%m: Month as number (01-12)", "%d: Day of month (01-31)",
                                  "%A: Full weekday name (Wednesday)", "%a: Short weekday name (Wed)",
                                  "%H: Hour (00-23)", "%M: Minute (00-59)", "%S: Second (00-59)",
                                  "%Z: Timezone name", "%j: Day of year (001-366)",
                                  "%W: Week number (00-53, Monday first)", "%U: Week number (00-53, Sunday first)",
                                  "%c: Locale's date and time", "%x: Locale's date", "%X: Locale's time"}) {
        if (!line.empty()) description += "        " + std::string(line);
        description += '\n';
    }
    // The text ends in bare indentation with no line break after it, and the empty entries above
    // give a line break without indentation.
    description += "        ";
    return velk::chat::Schema("TimeToolInput", "Input schema for the TimeTool.",
                              {velk::chat::FieldSpec{.name = "datetime_format",
                                                     .type = velk::chat::FieldType::String,
                                                     .description = std::move(description),
                                                     .default_value = json::value(FORMAT_STRING)}});
}

std::string format_local_time(std::string_view datetime_format) {
    // The format comes from a model: refuse NUL (strftime would stop there) and cap growth.
    if (datetime_format.find('\0') != std::string_view::npos) throw velk::ValueError("embedded null character");
    // The time has no zone: "%Z" and "%z" give nothing. "%%" stays a literal percent sign.
    std::string fmt;
    fmt.reserve(datetime_format.size() + 1);
    for (std::size_t i = 0; i < datetime_format.size(); ++i) {
        const char c = datetime_format[i];
        // Codes are consumed in pairs, so the second percent sign of "%%" can't start a new code:
        // "%%Z" keeps its "%%" and then copies a plain Z.
        if (c == '%' && i + 1 < datetime_format.size()) {
            const char d = datetime_format[i + 1];
            ++i;
            // Only the code itself goes. "%H:%M %Z" becomes "%H:%M " with the space kept.
            if (d == 'Z' || d == 'z') continue;
            fmt += '%';
            fmt += d;
            continue;
        }
        fmt += c;
    }
    // A sentinel tells an empty result apart from a buffer that is too small.
    fmt += '\x01';
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    constexpr std::size_t kMax = 64 * 1024;
    // The default format has 17 characters, 18 with the sentinel, so the first buffer is 72 bytes
    // and its 17-character result fits at once.
    std::string buf(std::max<std::size_t>(64, fmt.size() * 4), '\0');
    for (;;) {
        const std::size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
        if (n > 0) {
            // The count includes the sentinel but not the closing NUL, so one less is the real
            // text. An empty format gives 1 here and returns an empty string.
            buf.resize(n - 1);
            return buf;
        }
        // Doubling is capped at exactly `kMax`, so a growing buffer gets one last try at that size
        // before this throws.
        if (buf.size() >= kMax) throw velk::ValueError("format result too long");
        buf.resize(std::min(buf.size() * 2, kMax));
    }
}

TimeTool::TimeTool() {
    name = "time_tool";
    description =
        "\n    Useful for getting the current time in a specified format or the default format.\n"
        "    Default format: '%m/%d/%y %H:%M:%S' (e.g., '05/15/24 17:30:00')\n    ";
    save_output_history = true;
    args_schema = std::make_shared<const velk::chat::Schema>(TimeToolInput());
}

velk::chat::ToolOutput TimeTool::_run(const json::value& input,
                                      const std::shared_ptr<velk::chat::CallbackManagerForToolRun>&,
                                      const velk::chat::RunnableConfig&) {
    std::string format(FORMAT_STRING);
    // Input that is no object, lacks the key or holds something other than text keeps the default
    // format. Empty text is still text and replaces it.
    if (const auto* o = input.if_object())
        if (const auto* f = o->if_contains("datetime_format"); f && f->is_string()) format = std::string(f->get_string());
    return format_local_time(format);
}

json::value TimeTool::_format_agent_reference(const velk::chat::ToolOutput& tool_output) {
    velk_core::schema::Chunk chunk;
    chunk.content = velk::chat::to_text(tool_output);
    chunk.metadata = json::object{{"tool_name", name}};
    json::array out;
    out.push_back(json::value_from(chunk));
    return out;
}

}  // namespace velk_agents::examples::tools::time_tool
