#include "shell/window/colorscheme.h"

#include <gio/gio.h>

#include <string>

namespace zolt::shell::window {

Result<ColorScheme> ReadPortalColorScheme() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string cause = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return Fail("color-scheme: " + cause);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string cause = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
    return Fail("color-scheme: " + cause);
  }
  // Read answers a variant that older portals wrap once more.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    if (value != nullptr) g_variant_unref(value);
    return Fail("color-scheme: the portal answered no number");
  }
  const std::uint32_t scheme = g_variant_get_uint32(value);
  g_variant_unref(value);
  switch (scheme) {
    case 1:
      return ColorScheme::kPreferDark;
    case 2:
      return ColorScheme::kPreferLight;
    default:
      return ColorScheme::kNoPreference;
  }
}

}  // namespace zolt::shell::window
