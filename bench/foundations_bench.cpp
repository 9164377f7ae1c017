// Artifact building with its content hash, and the token-usage reducer.

#include "velk_agents/utils/artifact_helpers.hpp"
#include "velk_agents/utils/token_usage_helper.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace velk_agents::utils;

// One 4 KiB CSV table turned into a payload, then hashed as the executor de-duplicates it.
void BM_CreateArtifactWithHash(benchmark::State& state) {
    // The two lines added per round are 40 bytes, so the loop stops after 103 rounds at 4,120
    // bytes, the first size not below 4,096.
    std::string csv;
    while (csv.size() < 4096) csv += "city,temperature,humidity\nJakarta,31,80\n";
    ArtifactHandler handler;
    for (auto _ : state) {
        // The same input comes back in each iteration, so de-duplication is switched off here and
        // the hash is computed by the explicit call below.
        auto r = handler.create_artifact("Table ready", csv, "weather.csv",
                                         {.enable_deduplication = false});
        // A reference into r, which has to outlive the hash call.
        const auto& a = r.at("artifact").as_object();
        auto hash = ArtifactHandler::generate_artifact_hash(a.at("data").as_string(),
                                                            a.at("name").as_string(),
                                                            a.at("mime_type").as_string());
        benchmark::DoNotOptimize(hash);
    }
    // Counts the raw CSV size per iteration, not the size of the encoded payload.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(csv.size()));
}
BENCHMARK(BM_CreateArtifactWithHash);

// One reducer step on two full usage records with details.
void BM_AddUsageMetadata(benchmark::State& state) {
    // The two records share some detail keys and differ in others: "audio" is among the input
    // details only here and among the output details only in step, so the merge meets one-sided
    // keys as well as common ones.
    UsageRecord total = boost::json::object{
        {"input_tokens", 1200}, {"output_tokens", 300}, {"total_tokens", 1500},
        {"input_token_details", boost::json::object{{"cache_read", 1000}, {"audio", 10}}},
        {"output_token_details", boost::json::object{{"reasoning", 120}}}};
    UsageRecord step = boost::json::object{
        {"input_tokens", 80}, {"output_tokens", 45}, {"total_tokens", 125},
        {"input_token_details", boost::json::object{{"cache_read", 20}}},
        {"output_token_details", boost::json::object{{"reasoning", 7}, {"audio", 3}}}};
    for (auto _ : state) {
        // The result is not fed back into total, so each iteration adds the same 80 input tokens
        // to the same 1,200.
        auto sum = add_usage_metadata(total, step);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_AddUsageMetadata);

}  // namespace
