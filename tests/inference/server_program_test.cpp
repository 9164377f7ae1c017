// Runs the scripted_model_server program as other tests and the examples do: start it on
// port 0, read the port from its first output line, and talk to it.

#include "velk_inference/velk_inference.hpp"

#include <velk/run_sync.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

class ServerProcess {
public:
    explicit ServerProcess(const std::string& script_path) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string program = VELK_BINARY_DIR "/tests/fixtures/scripted_model_server";
        std::vector<std::string> args = {program, "--script", script_path, "--port", "0"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            throw std::runtime_error("cannot start " + program);
        }
        out_ = fdopen(fds[0], "r");
        char line[64] = {0};
        if (!out_ || !fgets(line, sizeof line, out_)) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            throw std::runtime_error("no port line");
        }
        port_ = std::stoi(line);
    }
    ~ServerProcess() {
        // Only the child started here, and only while it runs (kill(-1) would reach every
        // process of the user).
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_) fclose(out_);
    }
    int port() const { return port_; }
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    int port_ = 0;
};

TEST(ScriptedModelServerProgram, ServesAScriptFileAndExitsCleanly) {
    std::string path = VELK_BINARY_DIR "/scripted_program_test_script.json";
    {
        std::ofstream f(path);
        f << R"({"models": {"gpt-demo": [{"text": "Hello from the script", "usage": {"input_tokens": 1, "output_tokens": 4}}]}})";
    }
    ServerProcess server(path);
    ASSERT_GT(server.port(), 0);
    velk_inference::LMInvokerConfig config;
    config.set("base_url", boost::json::value("http://127.0.0.1:" + std::to_string(server.port()) + "/v1"));
    auto inv = velk_inference::build_lm_invoker(std::string("openai/gpt-demo"), std::nullopt, config);
    auto out = velk::run_sync([&]() { return inv->invoke(std::string("hi")); });
    EXPECT_EQ(out.response, "Hello from the script");
    ASSERT_TRUE(out.token_usage);
    EXPECT_EQ(out.token_usage->output_tokens, 4);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace

namespace {

// The port line is the signal that the server is up: a SIGTERM sent as soon as it is read
// stops the server cleanly (exit 0), never the process by the signal's default action.
TEST(ScriptedModelServerProgram, ASignalRightAfterThePortLineStopsItCleanly) {
    std::string path = VELK_BINARY_DIR "/scripted_program_signal_test_script.json";
    {
        std::ofstream f(path);
        f << R"({"models": {}})";
    }
    // On one core with the server (the child inherits this thread's mask), the reader
    // runs as soon as the line is written, before the server goes on: the narrowest gap.
    cpu_set_t before, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &before)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    for (int i = 0; i < 20; ++i) {
        ServerProcess server(path);
        EXPECT_GT(server.port(), 0);
        EXPECT_EQ(server.stop(), 0) << "attempt " << i;
    }
    sched_setaffinity(0, sizeof before, &before);
}

}  // namespace
