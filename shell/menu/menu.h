#pragma once
// The application menu as plain records, and its processed form: every item
// gets a string id and adjacent radio items form radio groups; the processed
// form is also kept as JSON for frontends that draw a menu from data. The
// desktop program gives no application menu, so this stays idle there.
//
//   auto menu = std::make_shared<menu::Menu>();
//   std::shared_ptr<menu::Menu> file = menu->AddSubmenu("File");
//   file->AddText("Open", menu::Accel("o", {"cmdorctrl"}), on_open);
//   TRY(manager.SetApplicationMenu(menu));
//
// Thread-safety: the tree takes no lock but for removal (each item's remove
// lock) and id generation (the item map's counter lock); build and process it
// on one thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::shell::menu {

// Item kinds, compared as whole texts.
inline constexpr std::string_view kText = "Text";
inline constexpr std::string_view kSeparator = "Separator";
inline constexpr std::string_view kCheckbox = "Checkbox";
inline constexpr std::string_view kRadio = "Radio";
inline constexpr std::string_view kSubmenu = "Submenu";

// A key and its modifiers ("cmdorctrl", "optionoralt", "shift", "ctrl");
// neither is checked here.
struct Accelerator {
  std::string key;
  std::vector<std::string> modifiers;
};

std::shared_ptr<Accelerator> Accel(std::string key, std::vector<std::string> modifiers);

class MenuItem;
class Menu;

struct CallbackData {
  MenuItem* menu_item = nullptr;
};
using Click = std::function<void(const CallbackData&)>;

class Menu {
 public:
  std::vector<std::shared_ptr<MenuItem>> items;

  // None of these sets the item's parent.
  void Append(std::shared_ptr<MenuItem> item);
  void Prepend(std::shared_ptr<MenuItem> item);
  // Appends the other menu's items, shared, not copied.
  void Merge(const Menu& other);
  std::shared_ptr<MenuItem> AddText(std::string label, std::shared_ptr<Accelerator> accelerator, Click click);
  std::shared_ptr<MenuItem> AddCheckbox(std::string label, bool checked, std::shared_ptr<Accelerator> accelerator,
                                        Click click);
  std::shared_ptr<MenuItem> AddRadio(std::string label, bool checked, std::shared_ptr<Accelerator> accelerator,
                                     Click click);
  void AddSeparator();
  // Returns the new, empty submenu (not the item).
  std::shared_ptr<Menu> AddSubmenu(std::string label);
};

class MenuItem {
 public:
  std::string label;
  std::int64_t role = 0;
  std::shared_ptr<Accelerator> accelerator;
  std::string type = std::string(kText);
  bool disabled = false;
  bool hidden = false;
  bool checked = false;
  std::shared_ptr<Menu> sub_menu;
  Click click;

  MenuItem* Parent() const { return parent_; }
  // On a "Submenu" item: sets the child's parent to this item and adds it at
  // the end (front); false and no change on any other kind.
  bool Append(std::shared_ptr<MenuItem> child);
  bool Prepend(std::shared_ptr<MenuItem> child);
  // Puts `item` right after (before) this one in its parent's submenu; false
  // without a parent or when this item is not in its parent's submenu.
  bool InsertAfter(std::shared_ptr<MenuItem> item);
  bool InsertBefore(std::shared_ptr<MenuItem> item);
  // Takes this item (its first occurrence) out of its parent's submenu; an
  // item without a parent is left alone.
  void Remove();

  void SetLabel(std::string text) {
    if (text != label) label = std::move(text);
  }
  MenuItem& SetAccelerator(std::shared_ptr<Accelerator> a) {
    accelerator = std::move(a);
    return *this;
  }
  MenuItem& OnClick(Click c) {
    click = std::move(c);
    return *this;
  }
  // An item that is not "Radio" becomes a "Checkbox".
  MenuItem& SetChecked(bool value);
  MenuItem& Disable() { return SetFlag(disabled, true); }
  MenuItem& Enable() { return SetFlag(disabled, false); }
  MenuItem& Hide() { return SetFlag(hidden, true); }
  MenuItem& Show() { return SetFlag(hidden, false); }
  bool IsSeparator() const { return type == kSeparator; }
  bool IsCheckbox() const { return type == kCheckbox; }
  bool IsRadio() const { return type == kRadio; }

 private:
  MenuItem& SetFlag(bool& flag, bool value) {
    flag = value;
    return *this;
  }
  bool Insert(const MenuItem* anchor, std::shared_ptr<MenuItem> item, bool after);

  MenuItem* parent_ = nullptr;  // The "Submenu" item that lists this one; not owning.
  std::mutex remove_lock_;      // Taken while a child is removed from this item's submenu.
};

// Ids of one processing run, in both directions. The counter restarts with
// every run.
class MenuItemMap {
 public:
  // Numbers the item's submenu first, then the item (post-order).
  void ProcessMenuItem(const std::shared_ptr<MenuItem>& item);
  std::optional<std::string> IdOf(const MenuItem* item) const;
  MenuItem* ItemOf(const std::string& id) const;

 private:
  std::string GenerateMenuID();

  std::map<std::string, MenuItem*> id_to_menu_item_;
  std::map<const MenuItem*, std::string> menu_item_to_id_;
  std::mutex counter_mu_;
  std::int64_t menu_id_counter_ = 0;  // Guarded by counter_mu_.
};

struct ProcessedMenuItem;

struct ProcessedMenu {
  std::vector<ProcessedMenuItem> items;
};

struct ProcessedMenuItem {
  std::string id;
  std::string label;
  std::shared_ptr<Accelerator> accelerator;  // The item's own record.
  std::string type;
  bool disabled = false;
  bool hidden = false;
  bool checked = false;
  std::optional<ProcessedMenu> sub_menu;
};

struct RadioGroup {
  std::vector<std::string> members;  // Ids in menu order.
  std::size_t length = 0;
};

struct PavixMenu {
  ProcessedMenu menu;
  std::vector<RadioGroup> radio_groups;

  // {"Menu":{"Items":[...]},"RadioGroups":[...] or null}; items carry "ID",
  // "Label", "Accelerator", "Type", "Disabled", "Hidden", "Checked",
  // "SubMenu" in that order, empty ones left out ("ID" and "Type" always).
  Result<std::string> AsJSON() const;
};

// The processed copy of `menu` (none: empty) with its radio groups.
PavixMenu NewPavixMenu(const MenuItemMap& map, const Menu* menu);

class Manager {
 public:
  // Processes a new application menu: ids from "0" in post-order, the
  // processed copy, radio groups and its JSON. Nothing to do for none. Fails
  // only when the JSON cannot be written; the stored JSON then stays.
  Result<void> SetApplicationMenu(std::shared_ptr<Menu> menu);

  const std::string& application_menu_json() const { return application_menu_json_; }
  const PavixMenu& processed_application_menu() const { return processed_application_menu_; }
  // All members of `item`'s radio group; empty when it has none.
  std::vector<MenuItem*> RadioGroupOf(const MenuItem* item) const;
  const MenuItemMap& item_map() const { return *application_menu_item_map_; }

 private:
  std::shared_ptr<Menu> application_menu_;
  std::string application_menu_json_;
  PavixMenu processed_application_menu_;
  std::unique_ptr<MenuItemMap> application_menu_item_map_ = std::make_unique<MenuItemMap>();
  std::map<const MenuItem*, std::vector<MenuItem*>> radio_groups_;  // Only grows.
};

}  // namespace zolt::shell::menu
