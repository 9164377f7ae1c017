// The consumption test's A2A client: reads the agent card served at a base address, asks
// the agent one question and prints "<task state>: <answer>"; exits 0 only when the task
// completed. With --free-port it prints a loopback port that is free now.
#include <velk_agents/utils/a2a_connector.hpp>

#include <a2a/card_resolver.hpp>
#include <velk/run_sync.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--free-port") {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        std::cout << acceptor.local_endpoint().port() << std::endl;
        return 0;
    }
    if (argc != 3) {
        std::cerr << "usage: ask_agent BASE_URL QUESTION | ask_agent --free-port\n";
        return 2;
    }
    try {
        velk::a2a::A2ACardResolver resolver(argv[1]);
        velk::a2a::AgentCard card = velk::run_sync([&] { return resolver.get_agent_card(); });
        auto answer = velk_agents::utils::A2AConnector::send_to_agent(card, boost::json::value(argv[2]));
        if (answer.is_error()) {
            std::cerr << "ask_agent: " << answer.message.value_or("error") << "\n";
            return 1;
        }
        std::cout << answer.task_state.value_or("?") << ": " << answer.content.value_or("") << std::endl;
        return answer.task_state == "completed" ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "ask_agent: " << e.what() << "\n";
        return 1;
    }
}
