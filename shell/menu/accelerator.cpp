#include "shell/menu/accelerator.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>

namespace zolt::shell::menu {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Accelerator key names (upper case) to key codes.
const std::map<std::string, std::uint16_t, std::less<>>& KeyTable() {
  static const auto table = [] {
    std::map<std::string, std::uint16_t, std::less<>> t;
    for (int i = 0; i <= 9; ++i) t[std::string(1, static_cast<char>('0' + i))] = static_cast<std::uint16_t>(0x30 + i);
    for (int i = 0; i < 26; ++i) t[std::string(1, static_cast<char>('A' + i))] = static_cast<std::uint16_t>(0x41 + i);
    for (int i = 1; i <= 24; ++i) t["F" + std::to_string(i)] = static_cast<std::uint16_t>(0x70 + i - 1);
    for (int i = 0; i <= 9; ++i) t["NUM" + std::to_string(i)] = static_cast<std::uint16_t>(0x60 + i);
    const std::pair<const char*, std::uint16_t> named[] = {
        {"`", 0xC0}, {",", 0xBC}, {".", 0xBE}, {"/", 0xBF}, {";", 0xBA}, {"'", 0xDE}, {"[", 0xDB}, {"]", 0xDD},
        {"\\", 0xDC}, {"~", 0xC0}, {")", 0x30}, {"!", 0x31}, {"@", 0x32}, {"#", 0x33}, {"$", 0x34}, {"%", 0x35},
        {"^", 0x36}, {"&", 0x37}, {"*", 0x38}, {"(", 0x39}, {"_", 0xBD}, {"PLUS", 0xBB}, {"<", 0xBC}, {">", 0xBE},
        {"?", 0xBF}, {":", 0xBA}, {"\"", 0xDE}, {"{", 0xDB}, {"}", 0xDD}, {"|", 0xDC}, {"SPACE", 0x20},
        {"TAB", 0x09}, {"CAPSLOCK", 0x14}, {"NUMLOCK", 0x90}, {"SCROLLLOCK", 0x91}, {"BACKSPACE", 0x08},
        {"DELETE", 0x2E}, {"INSERT", 0x2D}, {"RETURN", 0x0D}, {"ENTER", 0x0D}, {"UP", 0x26}, {"DOWN", 0x28},
        {"LEFT", 0x25}, {"RIGHT", 0x27}, {"HOME", 0x24}, {"END", 0x23}, {"PAGEUP", 0x21}, {"PAGEDOWN", 0x22},
        {"ESCAPE", 0x1B}, {"ESC", 0x1B}, {"VOLUMEUP", 0xAF}, {"VOLUMEDOWN", 0xAE}, {"VOLUMEMUTE", 0xAD},
        {"MEDIANEXTTRACK", 0xB0}, {"MEDIAPREVIOUSTRACK", 0xB1}, {"MEDIASTOP", 0xB2}, {"MEDIAPLAYPAUSE", 0xB3},
        {"PRINTSCREEN", 0x2A}, {"NUMMULT", 0x6A}, {"NUMADD", 0x6B}, {"NUMSUB", 0x6D}, {"NUMDEC", 0x6E},
        {"NUMDIV", 0x6F},
    };
    for (const auto& [name, code] : named) t[name] = code;
    return t;
  }();
  return table;
}

constexpr std::string_view kShifted[] = {"~", ")", "!", "@", "#", "$", "%", "^", "&", "*", "(",
                                         "_", "PLUS", "<", ">", "?", ":", "\"", "{", "}", "|"};

// Key codes to display names.
const std::array<std::string_view, 256>& KeyNames() {
  static const auto names = [] {
    std::array<std::string_view, 256> n{};
    static const std::string digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    static std::string letters[26];
    static std::string functions[24];
    static std::string numpad[10];
    for (int i = 0; i < 10; ++i) {
      n[0x30 + i] = digits[i];
      numpad[i] = "Numpad" + digits[i];
      n[0x60 + i] = numpad[i];
    }
    for (int i = 0; i < 26; ++i) {
      letters[i] = std::string(1, static_cast<char>('A' + i));
      n[0x41 + i] = letters[i];
    }
    for (int i = 0; i < 24; ++i) {
      functions[i] = "F" + std::to_string(i + 1);
      n[0x70 + i] = functions[i];
    }
    const std::pair<int, std::string_view> named[] = {
        {0x01, "LButton"}, {0x02, "RButton"}, {0x03, "Cancel"}, {0x04, "MButton"}, {0x05, "XButton1"},
        {0x06, "XButton2"}, {0x08, "Back"}, {0x09, "Tab"}, {0x0C, "Clear"}, {0x0D, "Return"}, {0x10, "Shift"},
        {0x11, "Control"}, {0x12, "Alt / Menu"}, {0x13, "Pause"}, {0x14, "Capital"}, {0x15, "Kana / Hangul"},
        {0x17, "Junja"}, {0x18, "Final"}, {0x19, "Hanja / Kanji"}, {0x1B, "Escape"}, {0x1C, "Convert"},
        {0x1D, "Nonconvert"}, {0x1E, "Accept"}, {0x1F, "ModeChange"}, {0x20, "Space"}, {0x21, "Prior"},
        {0x22, "Next"}, {0x23, "End"}, {0x24, "Home"}, {0x25, "Left"}, {0x26, "Up"}, {0x27, "Right"},
        {0x28, "Down"}, {0x29, "Select"}, {0x2A, "Print"}, {0x2B, "Execute"}, {0x2C, "Snapshot"},
        {0x2D, "Insert"}, {0x2E, "Delete"}, {0x2F, "Help"}, {0x5B, "LWIN"}, {0x5C, "RWIN"}, {0x5D, "Apps"},
        {0x5F, "Sleep"}, {0x6A, "Multiply"}, {0x6B, "Add"}, {0x6C, "Separator"}, {0x6D, "Subtract"},
        {0x6E, "Decimal"}, {0x6F, "Divide"}, {0x90, "Numlock"}, {0x91, "Scroll"}, {0xA0, "LShift"},
        {0xA1, "RShift"}, {0xA2, "LControl"}, {0xA3, "RControl"}, {0xA4, "LMenu"}, {0xA5, "RMenu"},
        {0xA6, "BrowserBack"}, {0xA7, "BrowserForward"}, {0xA8, "BrowserRefresh"}, {0xA9, "BrowserStop"},
        {0xAA, "BrowserSearch"}, {0xAB, "BrowserFavorites"}, {0xAC, "BrowserHome"}, {0xAD, "VolumeMute"},
        {0xAE, "VolumeDown"}, {0xAF, "VolumeUp"}, {0xB0, "MediaNextTrack"}, {0xB1, "MediaPrevTrack"},
        {0xB2, "MediaStop"}, {0xB3, "MediaPlayPause"}, {0xB4, "LaunchMail"}, {0xB5, "LaunchMediaSelect"},
        {0xB6, "LaunchApp1"}, {0xB7, "LaunchApp2"}, {0xBA, "OEM1"}, {0xBB, "OEMPlus"}, {0xBC, "OEMComma"},
        {0xBD, "OEMMinus"}, {0xBE, "OEMPeriod"}, {0xBF, "OEM2"}, {0xC0, "OEM3"}, {0xDB, "OEM4"}, {0xDC, "OEM5"},
        {0xDD, "OEM6"}, {0xDE, "OEM7"}, {0xDF, "OEM8"}, {0xE2, "OEM102"}, {0xE5, "ProcessKey"}, {0xE7, "Packet"},
        {0xF6, "Attn"}, {0xF7, "CRSel"}, {0xF8, "EXSel"}, {0xF9, "ErEOF"}, {0xFA, "Play"}, {0xFB, "Zoom"},
        {0xFC, "NoName"}, {0xFD, "PA1"}, {0xFE, "OEMClear"},
    };
    for (const auto& [code, name] : named) n[code] = name;
    return n;
  }();
  return names;
}

}  // namespace

Shortcut AcceleratorToShortcut(const Accelerator* accelerator) {
  if (accelerator == nullptr) return {};
  const std::string key = Upper(accelerator->key);
  const auto it = KeyTable().find(key);
  if (it == KeyTable().end()) return {};
  Shortcut shortcut{0, it->second};
  if (std::find(std::begin(kShifted), std::end(kShifted), key) != std::end(kShifted)) shortcut.modifiers |= kShift;
  for (const std::string& modifier : accelerator->modifiers) {
    if (modifier == "shift") shortcut.modifiers |= kShift;
    else if (modifier == "ctrl" || modifier == "cmdorctrl") shortcut.modifiers |= kCtrl;
    else if (modifier == "optionoralt") shortcut.modifiers |= kAlt;
  }
  return shortcut;
}

std::string_view KeyName(std::uint16_t key) { return key < 256 ? KeyNames()[key] : std::string_view(); }

std::string_view ModifiersName(std::uint8_t modifiers) {
  switch (modifiers) {
    case 1: return "Shift";
    case 2: return "Ctrl";
    case 3: return "Ctrl+Shift";
    case 4: return "Alt";
    case 5: return "Alt+Shift";
    case 7: return "Alt+Ctrl+Shift";
    default: return "";
  }
}

std::string ShortcutText(const Shortcut& shortcut) {
  const std::string_view modifiers = ModifiersName(shortcut.modifiers);
  const std::string_view key = KeyName(shortcut.key);
  if (modifiers.empty()) return std::string(key);
  return std::string(modifiers) + "+" + std::string(key);
}

}  // namespace zolt::shell::menu
