/*
 * Decides whether a program run gets a model server inside its own process and, if so, redirects
 * the provider's environment variables to it. A null server pointer means online, and the other
 * methods test it before doing anything. The variables have to be set before model clients read
 * them, and the object must live for as long as those clients send requests.
 */
#include "offline_model.hpp"

#include "scripted_model/scripted_model.hpp"

#include <velk/env.hpp>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>

namespace velk_examples {

namespace {

// An empty variable counts as unset.
bool set(const char* name) {
    auto v = velk::getenv(name);
    return v && !v->empty();
}

// A key is needed by the invokers' header code; the scripted server accepts any.
constexpr const char* PLACEHOLDER_KEY = "offline-scripted-model";

}  // namespace

OfflineModel OfflineModel::start(Provider provider, std::string_view script) {
    OfflineModel model;
    const char* base_var = provider == Provider::openai ? "OPENAI_BASE_URL" : "GOOGLE_GEMINI_BASE_URL";
    const bool has_key = provider == Provider::openai ? set("OPENAI_API_KEY")
                                                      : (set("GOOGLE_API_KEY") || set("GEMINI_API_KEY"));
    // The script is parsed only past this point, so an online run never reads it.
    if (set(base_var) || has_key) return model;

    auto parsed = velk::testing::Script::from_json(boost::json::parse(script));
    model.server_ = std::make_unique<velk::testing::ScriptedModelServer>(std::move(parsed));
    // Has to come before serve, which asks the server for its address.
    model.server_->start();
    model.serve(provider);
    return model;
}

void OfflineModel::serve(Provider provider) const {
    if (!server_) return;
    if (provider == Provider::openai) {
        velk::setenv("OPENAI_BASE_URL", openai_base_url());
        if (!set("OPENAI_API_KEY")) velk::setenv("OPENAI_API_KEY", PLACEHOLDER_KEY);
    } else {
        velk::setenv("GOOGLE_GEMINI_BASE_URL", server_->base_url());
        if (!set("GOOGLE_API_KEY") && !set("GEMINI_API_KEY")) velk::setenv("GOOGLE_API_KEY", PLACEHOLDER_KEY);
    }
}

std::string OfflineModel::openai_base_url() const { return server_ ? server_->base_url() + "/v1" : std::string(); }

// Defined here because destroying the unique_ptr needs the complete server type, which the header
// only forward-declares.
OfflineModel::OfflineModel(OfflineModel&&) noexcept = default;
OfflineModel& OfflineModel::operator=(OfflineModel&&) noexcept = default;
OfflineModel::~OfflineModel() {
    // A moved-from object holds no server, so it neither writes the request list nor stops
    // anything.
    if (!server_) return;
    try {
        if (auto path = velk::getenv("VELK_EXAMPLE_MODEL_REQUESTS"); path && !path->empty()) {
            boost::json::array requests;
            for (const auto& r : server_->requests()) requests.push_back(r.to_json());
            std::ofstream(*path) << boost::json::serialize(requests);
        }
    } catch (...) {
        // A test seam only: a failed write must not turn a finished run into a crash.
    }
    server_->stop();
}

}  // namespace velk_examples
