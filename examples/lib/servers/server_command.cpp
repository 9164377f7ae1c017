#include "servers/server_command.hpp"

#include "velk_agents/utils/logger_manager.hpp"

#include <http/server.hpp>
#include <velk/env.hpp>
#include <velk/stop_signals.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace velk_agents::examples::servers {

namespace {

// A port the kernel reports free now; the server binds it right after. Used for
// "--port 0", so that the start line, the card and the socket all name one number.
unsigned short free_port(const std::string& host) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(host), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    return acceptor.local_endpoint().port();
}

}  // namespace

std::string bind_address(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (!ec) return host;
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) throw std::runtime_error("cannot resolve host '" + host + "'");
    for (const auto& entry : results)
        if (entry.endpoint().address().is_v4()) return entry.endpoint().address().to_string();
    return results.begin()->endpoint().address().to_string();
}

std::string served_url(const std::string& host, int port) { return "http://" + host + ":" + std::to_string(port); }

velk::a2a::AgentSkill make_skill(std::string id, std::string name, std::string description,
                                 std::vector<std::string> examples, std::vector<std::string> tags) {
    velk::a2a::AgentSkill skill;
    skill.id = std::move(id);
    skill.name = std::move(name);
    skill.description = std::move(description);
    skill.examples = std::move(examples);
    skill.tags = std::move(tags);
    return skill;
}

velk::a2a::AgentCard make_agent_card(CardSpec spec, const std::string& host, int port) {
    velk::a2a::AgentCard card;
    card.name = std::move(spec.name);
    card.description = std::move(spec.description);
    card.url = served_url(host, port);
    card.version = "1.0.0";
    card.default_input_modes = {"text"};
    card.default_output_modes = {"text"};
    card.capabilities.streaming = true;
    if (spec.tools_capability) card.capabilities.tools = *spec.tools_capability;
    card.skills = std::move(spec.skills);
    boost::json::array tags;
    for (auto& t : spec.tags) tags.emplace_back(t);
    card.tags = std::move(tags);
    return card;
}

std::string setting(const char* name, const std::string& fallback) {
    auto v = velk::getenv(name);
    return v && !v->empty() ? *v : fallback;
}

int run_server_command(const ServerCommandSpec& spec, int argc, char** argv, std::ostream& out, std::ostream& err,
                       const BuildApplication& build) {
    std::string host = spec.default_host;
    int port = spec.default_port;
    CLI::App app{spec.help, spec.program};
    app.add_option("--host", host, "Host to bind the server to.")->capture_default_str();
    app.add_option("--port", port, "Port to bind the server to.")->capture_default_str()->check(CLI::Range(0, 65535));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        return 2;
    }

    auto& logger = velk_agents::utils::LoggerManager().get_logger(spec.logger_name);
    auto& server_log = velk_agents::utils::LoggerManager().get_logger("uvicorn.error");
    // The card and the start line name the host as given; the socket binds its address.
    std::string address;
    try {
        address = bind_address(host);
        if (port == 0) port = free_port(address);
    } catch (const std::exception& e) {
        logger.error(std::string("Cannot use host ") + host + ": " + e.what());
        err << e.what() << "\n";
        return 1;
    }

    // Watched from before any thread starts (they inherit the block) and before the socket
    // is bound, so that a stop request that comes as soon as the server answers is never lost.
    velk::StopSignals signals;

    // Offline unless the provider is configured: the script is the one the tests and the
    // demo use. Without it (a moved tree), the server goes on with the settings it has.
    std::optional<velk_examples::OfflineModel> model;
    if (std::ifstream script_file(VELK_EXAMPLE_SERVERS_SCRIPT); script_file) {
        std::ostringstream script;
        script << script_file.rdbuf();
        model.emplace(velk_examples::OfflineModel::start(spec.model_provider, script.str()));
        if (model->offline())
            logger.info("No API key is set: the models answer from the scripted model server (offline)");
    }

    logger.info("Starting " + spec.agent_name + " on " + served_url(host, port));
    std::unique_ptr<velk::http::Server> server;
    try {
        agent::A2AWebApplication application = build(host, port, logger);
        logger.info(CONFIGURED_LINE);
        for (const auto& line : spec.after_configured) logger.info(line);

        velk::http::ServerOptions options;
        options.host = address;
        options.port = static_cast<unsigned short>(port);
        server = application.build(options);
        server_log.info("Started server process [" + std::to_string(::getpid()) + "]");
        server->start();
    } catch (const std::exception& e) {
        logger.error(e.what());
        err << spec.program << ": " << e.what() << "\n";
        return 1;
    }
    server_log.info("Uvicorn running on " + served_url(host, server->port()) + " (Press CTRL+C to quit)");
    signals.wait();
    server_log.info("Shutting down");
    server->stop();
    server.reset();
    server_log.info("Finished server process [" + std::to_string(::getpid()) + "]");
    return 0;
}

}  // namespace velk_agents::examples::servers
