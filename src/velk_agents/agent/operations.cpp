#include "velk_agents/agent/operations.hpp"

#include <cstdint>
#include <typeinfo>

namespace velk_agents::agent {

const std::vector<TracedClass>& TRACED_CLASSES() {
    // The contract's operations, then BaseAgent's own, as their headers declare them.
    static const std::vector<std::string> base = {
        "run", "arun", "arun_stream", "add_mcp_server", "register_a2a_agents", "arun_a2a_stream",
        "get_name_preprocessor", "model_provider", "to_a2a", "discover_agents", "send_to_agent",
        "asend_to_agent", "astream_to_agent", "format_agent_description"};
    // The graph-based agents add theirs; the two aliases of the ReAct agent share all of
    // them.
    static const std::vector<std::string> react = [] {
        std::vector<std::string> ops = base;
        for (const char* op : {"define_graph", "register_delegation_agents", "update_regular_tools", "should_continue",
                               "agent_node", "tool_node_logic"})
            ops.emplace_back(op);
        return ops;
    }();
    static const std::vector<TracedClass> classes = {
        {"BaseAgent", base}, {"LangGraphAgent", react}, {"LangChainAgent", react}, {"GoogleADKAgent", base}};
    return classes;
}

const std::vector<std::string>& NOT_TRACED_PUBLIC_MEMBERS() {
    // What C++ needs beside the operations: the two-phase constructors (D1), the class
    // name and kind queries (D10), the capability and thread-key queries, a setter of an
    // attribute, and the JSON form of a graph state.
    static const std::vector<std::string> names = {"create", "make", "class_name", "is_instance_of",
                                                   "offers_a2a_stream", "thread_id_key", "set_thread_id_key",
                                                   "state_to_json"};
    return names;
}

namespace tracing {

Operation::Making*& Operation::making_now() noexcept {
    thread_local Making* now = nullptr;
    return now;
}

bool making_this(const void* owner, const std::string& name) noexcept {
    for (auto* m = Operation::making_now(); m; m = m->outer)
        if (m->owner == owner && *m->name == name) return true;
    return false;
}

namespace detail {

namespace {

// Whether one operation of one class is traced, and its span's name: what `enter` works
// out once per class and operation, not at every call.
struct Decision {
    const std::type_info* type;  // the object's class; null for a static operation
    std::string static_class;
    std::string operation;
    bool traced;
    std::shared_ptr<const std::string> name;  // the span's, shared by every traced call
};

const Decision& decide(const AgentInterface* self, std::string_view static_class, std::string_view operation) {
    namespace tm = qira_core::telemetry;
    // Each thread keeps its own answers, dropped whenever the instrumented names change.
    thread_local std::uint64_t generation = ~std::uint64_t{0};
    thread_local std::vector<Decision> known;
    const std::uint64_t now = tm::QIRAFunctionsInstrumentor::generation();
    if (generation != now) {
        known.clear();
        generation = now;
    }
    const std::type_info* type = self ? &typeid(*self) : nullptr;
    for (const auto& d : known)
        if (d.type == type && d.operation == operation && (type || d.static_class == static_class)) return d;
    bool traced = false;
    for (const auto& cls : TRACED_CLASSES()) {
        if (self ? !self->is_instance_of(cls.name) : cls.name != static_class) continue;
        if (tm::QIRAFunctionsInstrumentor::is_instrumented(cls.name + "." + std::string(operation))) {
            traced = true;
            break;
        }
    }
    std::string name = (self ? self->class_name() : std::string(static_class)) + "." + std::string(operation);
    known.push_back(Decision{type, std::string(static_class), std::string(operation), traced,
                             std::make_shared<const std::string>(std::move(name))});
    return known.back();
}

}  // namespace

std::optional<Operation> enter(const AgentInterface* self, std::string_view static_class, std::string_view operation,
                               const velk::trace::Context& current, bool stream) {
    const Decision& d = decide(self, static_class, operation);
    if (!d.traced) return std::nullopt;
    // The traced call itself: its span is the current one already.
    if (current && qira_core::telemetry::is_span_of(current, self, *d.name)) return std::nullopt;
    if (stream && making_this(self, *d.name)) return std::nullopt;
    return Operation(d.name, self, self ? self->name : std::string());
}

}  // namespace detail

}  // namespace tracing

}  // namespace velk_agents::agent
