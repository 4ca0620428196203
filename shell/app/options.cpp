#include "shell/app/options.h"

#include <string_view>

namespace zolt::shell::app {
namespace {

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

void SetIfEmpty(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

// A maximum below the minimum wins; then the size is brought inside both.
void Limit(int& size, int& min, int max) {
  if (min > 0 && max > 0 && max < min) min = max;
  if (size < min) size = min;
  if (max > 0 && max < size) size = max;
}

}  // namespace

void MergeDefaults(App& options) {
  if (options.width < 1) options.width = 1024;
  if (options.height < 1) options.height = 768;
  if (!options.logger) options.logger = std::make_shared<shelllog::DefaultOutput>();
  if (options.log_level == shelllog::LogLevel{}) options.log_level = shelllog::LogLevel::kInfo;
  if (options.log_level_production == shelllog::LogLevel{}) options.log_level_production = shelllog::LogLevel::kError;
  SetIfEmpty(options.css_drag_property, "--pavix-draggable");
  SetIfEmpty(options.css_drag_value, "drag");
  if (!options.drag_and_drop) options.drag_and_drop.emplace();
  SetIfEmpty(options.drag_and_drop->css_drop_property, "--pavix-drop-target");
  SetIfEmpty(options.drag_and_drop->css_drop_value, "drop");
  if (!options.background_colour) options.background_colour = runtime::RGBA{255, 255, 255, 255};
  Limit(options.width, options.min_width, options.max_width);
  Limit(options.height, options.min_height, options.max_height);
  options.css_drag_property = EscapeHTML(options.css_drag_property);
  options.css_drag_value = EscapeHTML(options.css_drag_value);
}

}  // namespace zolt::shell::app
