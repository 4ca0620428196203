#include "shell/winevents/winevents.h"

#include <gtest/gtest.h>

namespace zolt::shell::winevents {
namespace {

TEST(EventManager, ASlotHoldsAtMostOneHandler) {
  ControlEvents events;
  Event size{&events, SizeEventData{2, 40000, 30}};
  events.on_size.Fire(size);  // Nothing bound: nothing happens.

  std::vector<std::string> seen;
  events.on_size.Bind([&](Event& e) { seen.push_back("first " + std::to_string(std::get<SizeEventData>(e.data).x)); });
  events.on_size.Bind([&](Event& e) {
    EXPECT_EQ(e.sender, &events);
    seen.push_back("second " + std::to_string(std::get<SizeEventData>(e.data).x));
  });
  events.on_size.Fire(size);
  events.on_size.Bind(nullptr);
  events.on_size.Fire(size);
  EXPECT_EQ(seen, std::vector<std::string>{"second 40000"});

  Event drop{&events, DropFilesEventData{1, -1, {"/a", "/b", "/c"}}};
  std::size_t files = 0;
  events.on_drop_files.Bind([&](Event& e) { files = std::get<DropFilesEventData>(e.data).files.size(); });
  events.on_size.Fire(drop);  // Another slot's handler is not called.
  EXPECT_EQ(files, 0u);
  events.on_drop_files.Fire(drop);
  EXPECT_EQ(files, 3u);
}

}  // namespace
}  // namespace zolt::shell::winevents
