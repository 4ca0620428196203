#include "backend/platform/glibloop/glibloop.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zolt::glibloop {
namespace {

TEST(LoopThread, RunsWorkOnItsThreadWithItsContextAsTheDefault) {
  LoopThread loop;
  std::thread::id ran_on;
  GMainContext* default_there = nullptr;
  loop.Run([&] {
    ran_on = std::this_thread::get_id();
    default_there = g_main_context_get_thread_default();
  });
  EXPECT_NE(ran_on, std::this_thread::get_id());
  ASSERT_NE(default_there, nullptr);
  // Work set up there is delivered there: a timeout source attached to the
  // loop's context fires without anyone iterating on the test's thread.
  std::atomic<bool> fired = false;
  loop.Run([&] {
    GSource* source = g_timeout_source_new(1);
    g_source_set_callback(
        source, +[](gpointer flag) -> gboolean {
          static_cast<std::atomic<bool>*>(flag)->store(true);
          return G_SOURCE_REMOVE;
        },
        &fired, nullptr);
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
  });
  for (int i = 0; i < 5000 && !fired; ++i) {
    loop.Run([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  loop.Run([] {});
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace zolt::glibloop
