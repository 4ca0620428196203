#include "shell/menu/menu.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/encode.h"

namespace zolt::shell::menu {
namespace {

std::shared_ptr<MenuItem> NewItem(std::string label, std::string_view type, bool checked,
                                  std::shared_ptr<Accelerator> accelerator, Click click) {
  auto item = std::make_shared<MenuItem>();
  item->label = std::move(label);
  item->type = std::string(type);
  item->checked = checked;
  item->accelerator = std::move(accelerator);
  item->click = std::move(click);
  return item;
}

}  // namespace

std::shared_ptr<Accelerator> Accel(std::string key, std::vector<std::string> modifiers) {
  return std::make_shared<Accelerator>(Accelerator{std::move(key), std::move(modifiers)});
}

void Menu::Append(std::shared_ptr<MenuItem> item) { items.push_back(std::move(item)); }
void Menu::Prepend(std::shared_ptr<MenuItem> item) { items.insert(items.begin(), std::move(item)); }
void Menu::Merge(const Menu& other) { items.insert(items.end(), other.items.begin(), other.items.end()); }

std::shared_ptr<MenuItem> Menu::AddText(std::string label, std::shared_ptr<Accelerator> accelerator, Click click) {
  items.push_back(NewItem(std::move(label), kText, false, std::move(accelerator), std::move(click)));
  return items.back();
}

std::shared_ptr<MenuItem> Menu::AddCheckbox(std::string label, bool checked, std::shared_ptr<Accelerator> accelerator,
                                            Click click) {
  items.push_back(NewItem(std::move(label), kCheckbox, checked, std::move(accelerator), std::move(click)));
  return items.back();
}

std::shared_ptr<MenuItem> Menu::AddRadio(std::string label, bool checked, std::shared_ptr<Accelerator> accelerator,
                                         Click click) {
  items.push_back(NewItem(std::move(label), kRadio, checked, std::move(accelerator), std::move(click)));
  return items.back();
}

void Menu::AddSeparator() { items.push_back(NewItem("", kSeparator, false, nullptr, nullptr)); }

std::shared_ptr<Menu> Menu::AddSubmenu(std::string label) {
  auto item = NewItem(std::move(label), kSubmenu, false, nullptr, nullptr);
  item->sub_menu = std::make_shared<Menu>();
  items.push_back(item);
  return item->sub_menu;
}

bool MenuItem::Append(std::shared_ptr<MenuItem> child) {
  if (type != kSubmenu || sub_menu == nullptr) return false;
  child->parent_ = this;
  sub_menu->items.push_back(std::move(child));
  return true;
}

bool MenuItem::Prepend(std::shared_ptr<MenuItem> child) {
  if (type != kSubmenu || sub_menu == nullptr) return false;
  child->parent_ = this;
  sub_menu->items.insert(sub_menu->items.begin(), std::move(child));
  return true;
}

bool MenuItem::InsertAfter(std::shared_ptr<MenuItem> item) {
  return parent_ != nullptr && parent_->Insert(this, std::move(item), true);
}

bool MenuItem::InsertBefore(std::shared_ptr<MenuItem> item) {
  return parent_ != nullptr && parent_->Insert(this, std::move(item), false);
}

bool MenuItem::Insert(const MenuItem* anchor, std::shared_ptr<MenuItem> item, bool after) {
  if (type != kSubmenu || sub_menu == nullptr) return false;
  auto& list = sub_menu->items;
  const auto at = std::find_if(list.begin(), list.end(), [&](const auto& i) { return i.get() == anchor; });
  if (at == list.end()) return false;
  item->parent_ = this;
  list.insert(after ? at + 1 : at, std::move(item));
  return true;
}

void MenuItem::Remove() {
  if (parent_ == nullptr || parent_->sub_menu == nullptr) return;
  const std::lock_guard lock(parent_->remove_lock_);
  auto& list = parent_->sub_menu->items;
  const auto at = std::find_if(list.begin(), list.end(), [&](const auto& i) { return i.get() == this; });
  if (at != list.end()) list.erase(at);
}

MenuItem& MenuItem::SetChecked(bool value) {
  checked = value;
  if (type != kRadio) type = std::string(kCheckbox);
  return *this;
}

void MenuItemMap::ProcessMenuItem(const std::shared_ptr<MenuItem>& item) {
  if (item->sub_menu != nullptr) {
    for (const auto& child : item->sub_menu->items) ProcessMenuItem(child);
  }
  std::string id = GenerateMenuID();
  id_to_menu_item_[id] = item.get();
  menu_item_to_id_[item.get()] = std::move(id);
}

std::string MenuItemMap::GenerateMenuID() {
  const std::lock_guard lock(counter_mu_);
  return std::to_string(menu_id_counter_++);
}

std::optional<std::string> MenuItemMap::IdOf(const MenuItem* item) const {
  const auto it = menu_item_to_id_.find(item);
  if (it == menu_item_to_id_.end()) return std::nullopt;
  return it->second;
}

MenuItem* MenuItemMap::ItemOf(const std::string& id) const {
  const auto it = id_to_menu_item_.find(id);
  return it == id_to_menu_item_.end() ? nullptr : it->second;
}

namespace {

ProcessedMenu NewProcessedMenu(const MenuItemMap& map, const Menu* menu) {
  ProcessedMenu processed;
  if (menu == nullptr) return processed;
  for (const auto& item : menu->items) {
    ProcessedMenuItem p;
    p.id = map.IdOf(item.get()).value_or("");
    p.label = item->label;
    p.accelerator = item->accelerator;
    p.type = item->type;
    p.disabled = item->disabled;
    p.hidden = item->hidden;
    p.checked = item->checked;
    if (item->sub_menu != nullptr) p.sub_menu = NewProcessedMenu(map, item->sub_menu.get());
    processed.items.push_back(std::move(p));
  }
  return processed;
}

// Collects maximal runs of adjacent radio items of one menu.
class RadioCollector {
 public:
  explicit RadioCollector(std::vector<RadioGroup>& groups) : groups_(groups) {}
  void Walk(const ProcessedMenu& menu) {
    for (const ProcessedMenuItem& item : menu.items) {
      if (item.type == kRadio) {
        current_.push_back(item.id);
      } else if (item.type == kSubmenu) {
        Finish();
        if (item.sub_menu) Walk(*item.sub_menu);
        Finish();
      } else {
        Finish();
      }
    }
  }
  void Finish() {
    if (current_.empty()) return;
    const std::size_t length = current_.size();
    groups_.push_back({std::move(current_), length});
    current_.clear();
  }

 private:
  std::vector<RadioGroup>& groups_;
  std::vector<std::string> current_;
};

nlohmann::ordered_json MenuJSON(const ProcessedMenu& menu) {
  nlohmann::ordered_json items = nullptr;
  for (const ProcessedMenuItem& item : menu.items) {
    nlohmann::ordered_json entry = {{"ID", item.id}};
    if (!item.label.empty()) entry["Label"] = item.label;
    if (item.accelerator != nullptr) {
      nlohmann::ordered_json modifiers = nullptr;
      for (const std::string& m : item.accelerator->modifiers) modifiers.push_back(m);
      entry["Accelerator"] = {{"Key", item.accelerator->key}, {"Modifiers", std::move(modifiers)}};
    }
    entry["Type"] = item.type;
    if (item.disabled) entry["Disabled"] = true;
    if (item.hidden) entry["Hidden"] = true;
    if (item.checked) entry["Checked"] = true;
    if (item.sub_menu) entry["SubMenu"] = MenuJSON(*item.sub_menu);
    items.push_back(std::move(entry));
  }
  return {{"Items", std::move(items)}};
}

}  // namespace

PavixMenu NewPavixMenu(const MenuItemMap& map, const Menu* menu) {
  PavixMenu pavix;
  pavix.menu = NewProcessedMenu(map, menu);
  RadioCollector collector(pavix.radio_groups);
  collector.Walk(pavix.menu);
  collector.Finish();
  return pavix;
}

Result<std::string> PavixMenu::AsJSON() const {
  nlohmann::ordered_json groups = nullptr;
  for (const RadioGroup& group : radio_groups) {
    groups.push_back({{"Members", group.members}, {"Length", group.length}});
  }
  const nlohmann::ordered_json root = {{"Menu", MenuJSON(menu)}, {"RadioGroups", std::move(groups)}};
  return canonjson::Encode(root);
}

Result<void> Manager::SetApplicationMenu(std::shared_ptr<Menu> menu) {
  if (menu == nullptr) return Ok();
  application_menu_ = std::move(menu);
  application_menu_item_map_ = std::make_unique<MenuItemMap>();
  for (const auto& item : application_menu_->items) application_menu_item_map_->ProcessMenuItem(item);
  processed_application_menu_ = NewPavixMenu(*application_menu_item_map_, application_menu_.get());
  for (const RadioGroup& group : processed_application_menu_.radio_groups) {
    std::vector<MenuItem*> members;
    for (const std::string& id : group.members) members.push_back(application_menu_item_map_->ItemOf(id));
    for (MenuItem* member : members) radio_groups_[member] = members;
  }
  application_menu_json_ = TRY(processed_application_menu_.AsJSON());
  return Ok();
}

std::vector<MenuItem*> Manager::RadioGroupOf(const MenuItem* item) const {
  const auto it = radio_groups_.find(item);
  return it == radio_groups_.end() ? std::vector<MenuItem*>{} : it->second;
}

}  // namespace zolt::shell::menu
