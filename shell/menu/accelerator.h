#pragma once
// Keyboard shortcuts of menu items: an accelerator converted to a key code
// and a modifier set (the key codes of a US layout), and the text a menu entry
// shows for it. The window layer's shortcut table is keyed by Shortcut.
//
// Thread-safety: pure functions over constant tables; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/menu/menu.h"

namespace zolt::shell::menu {

// Modifier bits.
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kCtrl = 2;
inline constexpr std::uint8_t kAlt = 4;

struct Shortcut {
  std::uint8_t modifiers = 0;
  std::uint16_t key = 0;  // 0 with no modifiers: no shortcut.

  bool operator==(const Shortcut&) const = default;
  auto operator<=>(const Shortcut&) const = default;
};

// The accelerator's key looked up without regard to case; Shift for the
// shifted symbols ("~", "!", "PLUS", ...), then the modifiers ("shift",
// "ctrl", "optionoralt" as Alt, "cmdorctrl" as Ctrl; others add nothing). No
// accelerator or an unknown key gives the empty shortcut.
Shortcut AcceleratorToShortcut(const Accelerator* accelerator);

// The key's display name ("OEMPlus", "F5", "Numpad3"); empty for codes without one.
std::string_view KeyName(std::uint16_t key);
// "Shift", "Ctrl", "Ctrl+Shift", "Alt", "Alt+Shift", "Alt+Ctrl+Shift"; empty otherwise.
std::string_view ModifiersName(std::uint8_t modifiers);
// The key name alone when the modifier name is empty, else "<modifiers>+<key>".
std::string ShortcutText(const Shortcut& shortcut);

}  // namespace zolt::shell::menu
