// A calculator agent with one tool: answers once (arun), streams an answer (arun_stream),
// then serves itself over A2A on 127.0.0.1 (port: the first argument, default 8000).
#include <velk_agents/agent/langgraph_react_agent.hpp>
#include <velk/run_sync.hpp>

#include <iostream>

using namespace velk::chat;

int main(int argc, char** argv) {
    auto add = StructuredTool::from_function(
        {.name = "add", .description = "Adds two integers a and b.",
         .args_schema = Schema("add", "", {{.name = "a", .type = FieldType::Integer}, {.name = "b", .type = FieldType::Integer}}),
         .func = [](const boost::json::object& args, const RunnableConfig&) -> ToolOutput {
             return std::to_string(args.at("a").to_number<long long>() + args.at("b").to_number<long long>());
         }});
    auto agent = velk_agents::agent::LangGraphReactAgent::make(
        "calculator", "You add numbers with the add tool.", {.model = "openai/gpt-4o-mini", .tools = std::vector<ToolPtr>{add}});

    velk::run_sync([&]() -> boost::asio::awaitable<void> {
        auto run = agent->arun("What is 2 + 3?");
        boost::json::object result = co_await std::move(run);
        std::cout << "arun: " << result.at("output").as_string().c_str() << "\n";
        auto stream = agent->arun_stream("What is 4 + 5?");
        std::cout << "arun_stream: ";
        while (auto chunk = co_await stream.next())
            if (chunk->is_string()) std::cout << chunk->get_string().c_str() << std::flush;
        std::cout << std::endl;
    });

    const auto port = static_cast<unsigned short>(argc > 1 ? std::stoi(argv[1]) : 8000);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    auto server = agent->to_a2a({.name = "calculator", .description = "Adds numbers", .url = url, .version = "1.0.0",
                                 .capabilities = {.streaming = true},
                                 .default_input_modes = {"text"}, .default_output_modes = {"text"}})
                      .build({.port = port});
    server->catch_signals();
    server->start();
    std::cout << "Serving " << url << std::endl;
    server->run();  // until SIGINT or SIGTERM
}
