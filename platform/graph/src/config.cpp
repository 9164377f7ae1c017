/*
 * Delivers what nodes, models and tools write during a run to that run's sinks, and drops it once
 * the run has ended. A write made on the run's loop thread goes straight to the sink; one from
 * another thread is posted to the run's executor.
 */
#include "graph/config.hpp"

#include "run_context.hpp"

#include "velk/errors.hpp"

#include <boost/asio/post.hpp>

namespace velk::graph {

StreamWriter get_stream_writer(const RunnableConfig& config) {
    auto ctx = config.run;
    if (!ctx) throw velk::RuntimeError("Called get_config outside of a runnable context");
    // The closure shares ownership of the context, so a writer kept past the run can still read
    // `ended` and drop the item.
    return [ctx](boost::json::value item) {
        if (ctx->ended.load() || !ctx->custom_sink) return;
        if (std::this_thread::get_id() == ctx->loop_thread) {
            ctx->custom_sink(std::move(item));
            return;
        }
        // A synchronous tool on a worker thread: hand the item to the run's loop, which
        // keeps the order of this thread's writes (post is FIFO).
        boost::asio::post(ctx->executor, [ctx, item = std::move(item)]() mutable {
            // Checked again because the run may end between the post and this call.
            if (!ctx->ended.load() && ctx->custom_sink) ctx->custom_sink(std::move(item));
        });
    };
}

bool streams_events(const RunnableConfig& config) noexcept {
    return config.run && config.run->event_sink && !config.run->ended.load();
}

void emit_event(const RunnableConfig& config, StreamEvent event) {
    auto ctx = config.run;
    if (!ctx || !ctx->event_sink || ctx->ended.load()) return;
    if (std::this_thread::get_id() == ctx->loop_thread) {
        ctx->event_sink(std::move(event));
        return;
    }
    boost::asio::post(ctx->executor, [ctx, event = std::move(event)]() mutable {
        if (!ctx->ended.load() && ctx->event_sink) ctx->event_sink(std::move(event));
    });
}

}  // namespace velk::graph
