#include <velk/trace_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <thread>

namespace {

// A thread that ends with contexts still set (a coroutine frame that was never destroyed,
// a synchronous scope left open) lets them go: its slots are freed at its exit.
TEST(TraceContext, AThreadsContextsGoWhenItEnds) {
    auto keyed = std::make_shared<int>(1);
    auto sync = std::make_shared<int>(2);
    int key_site = 0;
    std::thread([&] {
        velk::trace::detail::set(&key_site, keyed);
        // A synchronous scope that is never closed, in storage of its own.
        alignas(velk::trace::SyncScope) static unsigned char open[sizeof(velk::trace::SyncScope)];
        new (open) velk::trace::SyncScope(sync);
        EXPECT_EQ(velk::trace::current(&key_site), keyed);
        EXPECT_EQ(velk::trace::current_sync(), sync);
    }).join();
    EXPECT_EQ(keyed.use_count(), 1);
    EXPECT_EQ(sync.use_count(), 1);
    // Another thread starts with none.
    std::thread([&] {
        EXPECT_EQ(velk::trace::current(&key_site), nullptr);
        EXPECT_EQ(velk::trace::current_sync(), nullptr);
    }).join();
}

}  // namespace
