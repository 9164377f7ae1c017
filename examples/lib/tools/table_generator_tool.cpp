/*
 * Generates a table of random sample values and returns it in two forms: Markdown inside the
 * message text and CSV as an attached artifact. The arguments are read leniently first, then the
 * rows are generated once and both forms are rendered from those same rows. Column names steer the
 * kind of value in each cell. The helpers at the top take care of joining and CSV quoting.
 */
#include "tools/table_generator_tool.hpp"

#include "tools/random.hpp"

#include "velk_agents/a2a/types.hpp"
#include "velk_agents/utils/artifact_helpers.hpp"

#include <velk/utf8.hpp>

#include <boost/json/array.hpp>

namespace velk_agents::examples::tools::table_generator_tool {

namespace json = boost::json;
using velk::chat::FieldSpec;
using velk::chat::FieldType;

namespace {

// Puts the separator between items only, so an empty list gives an empty string and a single item
// comes back unchanged.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Used when no column list was given. The schema's default factory names the same three columns,
// so the two lists have to be changed together.
std::vector<std::string> default_columns() { return {"Name", "Age", "City"}; }

void append_csv_field(std::string& out, const std::string& field) {
    if (field.empty()) {
        // A record whose only field is empty must not read as an empty line.
        return;
    }
    // Only a comma, a quote or a line break forces quoting; other fields are written as they are.
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        // A quote inside a quoted field is doubled so that a reader does not take it for the end:
        // a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// Ends each record with CR LF, the usual CSV line ending. A lone empty field is written as a pair
// of quotes, because a reader could otherwise take the record for a blank line.
void append_csv_record(std::string& out, const std::vector<std::string>& fields) {
    if (fields.size() == 1 && fields[0].empty()) {
        out += "\"\"\r\n";
        return;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        append_csv_field(out, fields[i]);
    }
    out += "\r\n";
}

}  // namespace

velk::chat::Schema TableGeneratorInput() {
    return velk::chat::Schema(
        "TableGeneratorInput", "",
        {FieldSpec{.name = "rows", .type = FieldType::Integer, .description = "Number of rows to generate",
                   .default_value = json::value(5), .ge = 1, .le = 100},
         FieldSpec{.name = "columns", .type = FieldType::Array, .description = "Column names for the table",
                   .default_factory = [] { return json::value(json::array{"Name", "Age", "City"}); },
                   .items = FieldType::String},
         FieldSpec{.name = "table_name", .type = FieldType::String, .description = "Name for the generated table",
                   .default_value = json::value("sample_data")}});
}

TableGeneratorTool::TableGeneratorTool() {
    name = "table_generator";
    description = "Generate sample data tables with specified columns and rows";
    args_schema = std::make_shared<const velk::chat::Schema>(TableGeneratorInput());
}

// Starts from the same defaults as the schema and replaces each one only when the argument is
// present with the expected type. A "rows" of 3.0 is a double, not an integer, and therefore
// leaves 5 in place.
json::object TableGeneratorTool::make_result(const json::object& args) {
    std::int64_t rows = 5;
    std::optional<std::vector<std::string>> columns;
    std::string table_name = "sample_data";
    if (const auto* r = args.if_contains("rows"); r && r->is_int64()) rows = r->get_int64();
    if (const auto* c = args.if_contains("columns"); c && c->is_array()) {
        columns.emplace();
        // An entry that is not a string becomes an empty column name instead of being dropped, so
        // the number and order of columns stay as given. An empty array also counts as given and
        // does not bring back the default columns.
        for (const auto& v : c->get_array()) columns->push_back(v.is_string() ? std::string(v.get_string()) : "");
    }
    if (const auto* t = args.if_contains("table_name"); t && t->is_string()) table_name = std::string(t->get_string());
    return run_table(rows, std::move(columns), table_name);
}

json::object TableGeneratorTool::run_table(std::int64_t rows, std::optional<std::vector<std::string>> columns_in,
                                           const std::string& table_name) {
    const std::vector<std::string> columns = columns_in ? std::move(*columns_in) : default_columns();
    // The values are random, so they are drawn once and shared; a second draw would make the CSV
    // differ from the table shown in the message.
    const Rows data = _generate_sample_data(rows, columns);
    const std::string markdown = _create_markdown_table(data, columns);
    const std::string csv = _create_csv_data(data, columns);
    std::string result = "I have generated a " + std::to_string(rows) + "-row table with columns: " +
                         join(columns, ", ") + ".\n\n" + markdown;
    velk_agents::utils::ArtifactResponseOptions options;
    options.artifact_description = "Generated table with " + std::to_string(rows) + " rows and " +
                                   std::to_string(columns.size()) + " columns";
    options.mime_type = std::string(velk_agents::a2a::MimeType::TEXT_CSV.value());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The older artifact result on purpose: this tool demonstrates that form.
    return velk_agents::utils::create_artifact_response(std::move(result), velk_agents::utils::Bytes(csv.begin(), csv.end()),
                                                        table_name + ".csv", options);
#pragma GCC diagnostic pop
}

// Builds rows in which cell i belongs to column i, the order both renderers rely on. A count of
// zero or less yields no rows.
Rows TableGeneratorTool::_generate_sample_data(std::int64_t rows, const std::vector<std::string>& columns) {
    static const std::vector<std::string> names = {"Alice", "Bob", "Charlie", "Diana", "Eve", "Frank", "Grace", "Henry"};
    static const std::vector<std::string> cities = {"New York", "London", "Tokyo",   "Paris",
                                                    "Sydney",   "Berlin", "Toronto", "Mumbai"};
    static const std::vector<std::string> domains = {"gmail.com", "yahoo.com", "outlook.com", "company.com"};
    Rows data;
    for (std::int64_t i = 0; i < rows; ++i) {
        std::vector<std::string> row;
        row.reserve(columns.size());
        for (const auto& column : columns) {
            const std::string col = velk::ascii_lower(column);
            auto has = [&](std::string_view part) { return col.find(part) != std::string::npos; };
            // Matching is by substring of the lower-cased name and the first hit wins, so the
            // order of the tests decides. "Average Score" contains "age" and gets an age, not a
            // score. The row number i + 1 makes e-mail users and fallback values count from 1.
            if (has("name")) row.push_back(random_choice(names));
            else if (has("age")) row.push_back(std::to_string(random_int(20, 65)));
            else if (has("city")) row.push_back(random_choice(cities));
            else if (has("email")) row.push_back("user" + std::to_string(i + 1) + "@" + random_choice(domains));
            else if (has("score") || has("rating")) row.push_back(std::to_string(random_int(1, 100)));
            else row.push_back("Value" + std::to_string(i + 1));
        }
        data.push_back(std::move(row));
    }
    return data;
}

// Without rows this gives a fixed placeholder table and leaves the column names out. Otherwise a
// header, a separator with one "---" per column and the rows follow; the line break comes before
// each row, so the text ends without one.
std::string TableGeneratorTool::_create_markdown_table(const Rows& data, const std::vector<std::string>& columns) {
    if (data.empty()) return "| No data |\n|---------|";
    std::string out = "| " + join(columns, " | ") + " |\n";
    out += "| " + join(std::vector<std::string>(columns.size(), "---"), " | ") + " |";
    for (const auto& row : data) out += "\n| " + join(row, " | ") + " |";
    return out;
}

// The column names form the first record, so the CSV has its header even when there are no rows,
// unlike the Markdown form.
std::string TableGeneratorTool::_create_csv_data(const Rows& data, const std::vector<std::string>& columns) {
    std::string out;
    append_csv_record(out, columns);
    for (const auto& row : data) append_csv_record(out, row);
    return out;
}

}  // namespace velk_agents::examples::tools::table_generator_tool
