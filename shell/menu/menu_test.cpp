#include "shell/menu/menu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/menu/accelerator.h"

namespace zolt::shell::menu {
namespace {

std::string Golden(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZOLT_SOURCE_DIR) / "shell/menu/testdata" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// File (Open with an accelerator, a checked checkbox, radio One Two, a
// separator, radio Three, View submenu ending in radio Small Large), then radio
// Right after the submenu item, a hidden item and a bare disabled item.
std::shared_ptr<Menu> SampleMenu() {
  auto menu = std::make_shared<Menu>();
  std::shared_ptr<Menu> file = menu->AddSubmenu("File");
  file->AddText("Open", Accel("o", {"cmdorctrl"}), nullptr);
  file->AddCheckbox("Autosave", true, nullptr, nullptr);
  file->AddRadio("One", true, nullptr, nullptr);
  file->AddRadio("Two", false, nullptr, nullptr);
  file->AddSeparator();
  file->AddRadio("Three", false, nullptr, nullptr);
  std::shared_ptr<Menu> view = file->AddSubmenu("View");
  view->AddRadio("Small", false, nullptr, nullptr);
  view->AddRadio("Large", true, Accel("PLUS", {}), nullptr);
  file->AddRadio("Right", false, nullptr, nullptr);
  menu->AddText("Secret", nullptr, nullptr)->Hide();
  auto bare = std::make_shared<MenuItem>();
  bare->label = "";
  bare->Disable();
  menu->Append(bare);
  return menu;
}

TEST(MenuManager, ProcessedMenuJSONMatchesTheGoldenFile) {
  Manager manager;
  ASSERT_TRUE(manager.SetApplicationMenu(SampleMenu()));
  EXPECT_EQ(manager.application_menu_json() + "\n", Golden("menu.json"));
}

TEST(MenuManager, IdsArePostOrderAndRestartWithEveryMenu) {
  auto menu = std::make_shared<Menu>();
  std::shared_ptr<Menu> f = menu->AddSubmenu("F");
  auto o = f->AddText("O", nullptr, nullptr);
  auto q = f->AddText("Q", nullptr, nullptr);
  auto e = menu->AddText("E", nullptr, nullptr);
  Manager manager;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(manager.SetApplicationMenu(menu));
    EXPECT_EQ(manager.item_map().IdOf(o.get()), "0");
    EXPECT_EQ(manager.item_map().IdOf(q.get()), "1");
    EXPECT_EQ(manager.item_map().IdOf(menu->items[0].get()), "2");
    EXPECT_EQ(manager.item_map().IdOf(e.get()), "3");
    EXPECT_EQ(manager.item_map().ItemOf("3"), e.get());
  }
  EXPECT_EQ(manager.application_menu_json(),
            R"({"Menu":{"Items":[{"ID":"2","Label":"F","Type":"Submenu","SubMenu":{"Items":[{"ID":"0","Label":"O","Type":"Text"},{"ID":"1","Label":"Q","Type":"Text"}]}},{"ID":"3","Label":"E","Type":"Text"}]},"RadioGroups":null})");
  EXPECT_TRUE(manager.SetApplicationMenu(nullptr));  // None: nothing changes.
  EXPECT_EQ(manager.item_map().IdOf(e.get()), "3");
}

TEST(MenuManager, RadioGroupsAreRunsWithinOneMenu) {
  Manager manager;
  std::shared_ptr<Menu> menu = SampleMenu();
  ASSERT_TRUE(manager.SetApplicationMenu(menu));
  const PavixMenu& processed = manager.processed_application_menu();
  ASSERT_EQ(processed.radio_groups.size(), 4u);
  const std::vector<std::vector<std::string>> want = {{"2", "3"}, {"5"}, {"6", "7"}, {"9"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(processed.radio_groups[i].members, want[i]);
    EXPECT_EQ(processed.radio_groups[i].length, want[i].size());
  }
  const MenuItem* one = menu->items[0]->sub_menu->items[2].get();
  const MenuItem* two = menu->items[0]->sub_menu->items[3].get();
  EXPECT_EQ(manager.RadioGroupOf(one), (std::vector<MenuItem*>{const_cast<MenuItem*>(one), const_cast<MenuItem*>(two)}));
  EXPECT_TRUE(manager.RadioGroupOf(menu->items[1].get()).empty());
}

TEST(MenuItem, TreeOperations) {
  auto menu = std::make_shared<Menu>();
  std::shared_ptr<Menu> sub = menu->AddSubmenu("Sub");
  auto loose = sub->AddText("Loose", nullptr, nullptr);
  EXPECT_EQ(loose->Parent(), nullptr);
  EXPECT_FALSE(loose->InsertAfter(std::make_shared<MenuItem>()));  // Added through Menu: no parent.

  auto text = std::make_shared<MenuItem>();
  auto child = std::make_shared<MenuItem>();
  EXPECT_FALSE(text->Append(child));
  EXPECT_EQ(child->Parent(), nullptr);

  MenuItem& holder = *menu->items[0];
  auto first = std::make_shared<MenuItem>();
  first->label = "first";
  auto last = std::make_shared<MenuItem>();
  last->label = "last";
  ASSERT_TRUE(holder.Append(last));
  ASSERT_TRUE(holder.Prepend(first));
  EXPECT_EQ(last->Parent(), &holder);
  auto after_last = std::make_shared<MenuItem>();
  after_last->label = "after last";
  auto before_first = std::make_shared<MenuItem>();
  before_first->label = "before first";
  ASSERT_TRUE(last->InsertAfter(after_last));
  ASSERT_TRUE(first->InsertBefore(before_first));
  std::vector<std::string> labels;
  for (const auto& item : sub->items) labels.push_back(item->label);
  EXPECT_EQ(labels, (std::vector<std::string>{"before first", "first", "Loose", "last", "after last"}));

  first->Remove();
  EXPECT_EQ(sub->items.size(), 4u);
  EXPECT_EQ(sub->items[1]->label, "Loose");
  loose->Remove();  // No parent: left alone.
  EXPECT_EQ(sub->items.size(), 4u);
  EXPECT_FALSE(first->InsertAfter(std::make_shared<MenuItem>()));  // No longer in its parent's submenu.
}

TEST(MenuItem, SetCheckedMakesACheckboxUnlessRadio) {
  const struct {
    std::string_view type;
    std::string_view want;
  } cases[] = {{kText, kCheckbox}, {kCheckbox, kCheckbox}, {kRadio, kRadio}};
  for (const auto& c : cases) {
    MenuItem item;
    item.type = std::string(c.type);
    item.SetChecked(true);
    EXPECT_EQ(item.type, c.want);
    EXPECT_TRUE(item.checked);
  }
}

TEST(Accelerator, ConvertsToShortcutsAndText) {
  const struct {
    const char* name;
    std::shared_ptr<Accelerator> accelerator;
    Shortcut want;
    const char* text;
  } cases[] = {
      {"letter with cmdorctrl", Accel("s", {"cmdorctrl"}), {kCtrl, 0x53}, "Ctrl+S"},
      {"shifted symbol", Accel("PLUS", {"ctrl"}), {kCtrl | kShift, 0xBB}, "Ctrl+Shift+OEMPlus"},
      {"lower case name", Accel("numadd", {}), {0, 0x6B}, "Add"},
      {"upper case name", Accel("NUMADD", {}), {0, 0x6B}, "Add"},
      {"unknown key", Accel("page up", {"ctrl"}), {0, 0}, ""},
      {"unknown modifier", Accel("A", {"super"}), {0, 0x41}, "A"},
      {"alt and shift", Accel("f5", {"optionoralt", "shift"}), {kAlt | kShift, 0x74}, "Alt+Shift+F5"},
      {"alt and ctrl has no name", Accel("x", {"optionoralt", "ctrl"}), {kAlt | kCtrl, 0x58}, "X"},
      {"print screen", Accel("PrintScreen", {}), {0, 0x2A}, "Print"},
      {"none", nullptr, {0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Shortcut got = AcceleratorToShortcut(c.accelerator.get());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ShortcutText(got), c.text);
  }
}

}  // namespace
}  // namespace zolt::shell::menu
