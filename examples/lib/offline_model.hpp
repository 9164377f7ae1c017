#pragma once
/// @file
/// @brief Offline mode of the example programs: without a provider key, the program's model
/// calls go to a scripted model server started in the program itself.

#include <memory>
#include <string>
#include <string_view>

namespace velk::testing {
class ScriptedModelServer;
}

namespace velk_examples {

/// The provider whose key and base-address settings decide between offline and real.
enum class Provider { openai, google };

/// @brief The scripted model server of one program run, when it runs offline.
///
/// `start` leaves everything alone when the provider's base address is overridden already
/// (the caller chose a server) or its key is set (the real provider answers). Otherwise it
/// starts the scripted model server on a free loopback port with `script` (the scripted
/// server's JSON script), points the provider's base-address setting at it and sets a
/// placeholder key for this process only. The server stops when this object goes; when
/// VELK_EXAMPLE_MODEL_REQUESTS names a file, the requests it received are written there
/// first, as a JSON list (how the program tests see what reached the model).
class OfflineModel {
public:
    /// @throws std::invalid_argument for a malformed script.
    static OfflineModel start(Provider provider, std::string_view script);

    OfflineModel(OfflineModel&&) noexcept;
    OfflineModel& operator=(OfflineModel&&) noexcept;
    ~OfflineModel();

    /// True when the scripted server answers this run.
    bool offline() const noexcept { return server_ != nullptr; }

    /// Offline only: points another provider's settings at the same server (its base
    /// address, and a placeholder key when none is set). Does nothing online.
    void serve(Provider provider) const;

    /// Offline only: the server's OpenAI-style base address ("http://127.0.0.1:<port>/v1");
    /// empty online.
    std::string openai_base_url() const;

private:
    OfflineModel() = default;
    std::unique_ptr<velk::testing::ScriptedModelServer> server_;
};

}  // namespace velk_examples
