#include "velk_demo_main.hpp"

#include "velk_agents/a2a.hpp"
#include "velk_agents/utils.hpp"
#include "velk_agents/utils/metadata_helper.hpp"
#include "velk_agents/utils/token_usage_helper.hpp"

#include "velk/text.hpp"


#include <exception>
#include <string>

int velk_demo_main(std::ostream& out) {
    using namespace velk_agents;
    try {
        auto& log = utils::LoggerManager().get_logger("velk_demo");
        auto text = [](const boost::json::value& v) { return std::string_view(v.as_string()); };

        // A small CSV table, handed over as bytes: text-like by its extension.
        std::string csv = "city,temperature\nJakarta,31\nBandung,24\n";
        utils::Bytes bytes(csv.begin(), csv.end());
        utils::ArtifactHandler handler;
        auto made = handler.create_artifact("Here is the weather table.", bytes, "weather.csv",
                                            {.artifact_description = "Today's temperatures"});
        const auto& artifact = made.at("artifact").as_object();
        std::string hash = utils::ArtifactHandler::generate_artifact_hash(
            artifact.at("data").as_string(), text(artifact.at("name")),
            artifact.at("mime_type").as_string());
        log.info("Artifact created", {{"artifact", artifact}, {"artifact_hash", hash}});

        // The same table again is answered from the handler's cache.
        auto again = handler.create_artifact("Here it is again.", bytes, "weather.csv");

        // Response metadata of a tool step and of the final chunk; the tracker sums the step.
        utils::MetadataTimeTracker tracker;
        boost::json::object step{
            {"final", false},
            {"metadata", utils::create_metadata({.content = "Tool call completed",
                                                 .status = utils::Status::FINISHED.str(),
                                                 .tool_calls = std::vector<std::string>{"get_weather"},
                                                 .time = 0.25})}};
        tracker.update_response_metadata(step);
        boost::json::object final_chunk{{"final", true},
                                        {"metadata", utils::create_metadata({.is_final = true})}};
        tracker.update_response_metadata(final_chunk);
        log.info("Response metadata", {{"step", step.at("metadata")},
                                       {"final", final_chunk.at("metadata")}});

        // Two model calls' token usage, summed as the agent's state does.
        utils::UsageRecord first = boost::json::object{
            {"input_tokens", 120}, {"output_tokens", 30}, {"total_tokens", 150},
            {"input_token_details", boost::json::object{{"cache_read", 100}}}};
        utils::UsageRecord second = boost::json::object{
            {"input_tokens", 80}, {"output_tokens", 45}, {"total_tokens", 125},
            {"input_token_details", boost::json::object{{"cache_read", 20}, {"audio", 5}}}};
        auto total = utils::add_usage_metadata(first, second);
        log.info("Token usage", {{utils::TOTAL_USAGE_KEY, *total}});

        out << "velk_agents demo\n"
            << "  artifact:  " << text(artifact.at("name")) << " ("
            << text(artifact.at("mime_type")) << ", " << csv.size() << " bytes, base64 "
            << artifact.at("data").as_string().size() << " chars)\n"
            << "  hash:      " << hash << "\n"
            << "  repeated:  " << text(again.at("result")) << " (cache size "
            << handler.get_cache_size() << ")\n"
            << "  step:      " << text(step.at("metadata").at("message").at("en")) << "\n"
            << "  final:     " << text(final_chunk.at("metadata").at("message").at("en"))
            << ", time " << velk::py_str(final_chunk.at("metadata").at("time")) << " s\n"
            << "  usage:     " << velk::json_dumps(*total) << "\n";
        return 0;
    } catch (const std::exception& e) {
        out << "velk_demo failed: " << e.what() << "\n";
        return 1;
    }
}
