#pragma once
/// @file
/// @brief `TableGeneratorTool`: a table of sample data, as Markdown for the model and as a
/// CSV file artifact for the user.

#include "tools/artifact_result_tool.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk_agents::examples::tools::table_generator_tool {

using Rows = std::vector<std::vector<std::string>>;

/// "rows" (integer 1..100, default 5), "columns" (list of texts, default Name, Age, City),
/// "table_name" (text, default "sample_data").
velk::chat::Schema TableGeneratorInput();

/// Generate sample data tables with specified columns and rows.
class TableGeneratorTool : public ArtifactResultTool {
public:
    TableGeneratorTool();
    std::string class_name() const override { return "TableGeneratorTool"; }

    /// The artifact result {"result", "artifacts": [the CSV payload]}.
    boost::json::object run_table(std::int64_t rows, std::optional<std::vector<std::string>> columns,
                                  const std::string& table_name);

    static Rows _generate_sample_data(std::int64_t rows, const std::vector<std::string>& columns);
    static std::string _create_markdown_table(const Rows& data, const std::vector<std::string>& columns);
    /// RFC 4180: "," between fields, CRLF after every record, minimal double-quote quoting.
    static std::string _create_csv_data(const Rows& data, const std::vector<std::string>& columns);
protected:
    boost::json::object make_result(const boost::json::object& args) override;
};

}  // namespace velk_agents::examples::tools::table_generator_tool
