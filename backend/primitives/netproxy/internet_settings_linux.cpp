// The session's proxy settings on Linux: GNOME's org.gnome.system.proxy
// schema read through `gsettings`, else KDE's kioslaverc, mapped onto the
// classic Internet Settings values so that the rules above them stay the same.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/system_proxy.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::netproxy {
namespace {

constexpr auto kReaderTimeout = std::chrono::seconds(2);
constexpr size_t kMaxListing = 256 * 1024;

std::string Trim(std::string_view s) { return std::string(ascii::TrimSpace(s)); }

// The first `name` found in an absolute PATH entry; relative entries are skipped.
std::optional<std::string> FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Runs `argv` with standard input and error on /dev/null and returns what it
// wrote to standard output when it exits with status 0 within the timeout.
// Output is read here rather than captured, so that a runaway listing is cut
// off at kMaxListing.
std::optional<std::string> RunForOutput(const std::vector<std::string>& argv) {
  const ctx::Cancelable timeout = ctx::WithTimeout(ctx::Context::Background(), kReaderTimeout);
  sysproc::Cmd cmd =
      sysproc::CommandContext(timeout.context, argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto out = cmd.StdoutPipe();
  if (!out || !cmd.Start()) {
    timeout.cancel();
    return std::nullopt;
  }
  std::string text;
  bool ok = true;
  const auto deadline = std::chrono::steady_clock::now() + kReaderTimeout;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd pfd{out->get(), POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    const ssize_t got = ::read(out->get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
    if (text.size() > kMaxListing) {
      ok = false;
      break;
    }
  }
  (void)out->Close();
  // Ending the context kills the process through the command's cancel hook.
  if (!ok) timeout.cancel();
  const auto status = cmd.Wait();
  timeout.cancel();
  if (!ok || !status || !status->Success()) return std::nullopt;
  return text;
}

// Reads one GVariant text value as gsettings prints it: a quoted string, an
// array of strings, a number or a boolean. Returns the strings it holds (one
// for a scalar) or nullopt when it is something else.
std::optional<std::vector<std::string>> ParseGVariant(std::string_view v) {
  v = ascii::TrimSpace(v);
  if (v.starts_with("@as ")) v = ascii::TrimSpace(v.substr(4));
  std::vector<std::string> out;
  auto parse_string = [&](std::string_view& s) -> std::optional<std::string> {
    if (s.empty() || (s[0] != '\'' && s[0] != '"')) return std::nullopt;
    const char quote = s[0];
    std::string text;
    size_t i = 1;
    for (; i < s.size() && s[i] != quote; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        ++i;
        switch (s[i]) {
          case 'n': text += '\n'; break;
          case 't': text += '\t'; break;
          case 'r': text += '\r'; break;
          default: text += s[i]; break;
        }
      } else {
        text += s[i];
      }
    }
    if (i >= s.size()) return std::nullopt;
    s.remove_prefix(i + 1);
    return text;
  };
  if (!v.empty() && v[0] == '[') {
    v.remove_prefix(1);
    while (true) {
      v = ascii::TrimSpace(v);
      if (v.starts_with(']')) return out;
      auto item = parse_string(v);
      if (!item) return std::nullopt;
      out.push_back(std::move(*item));
      v = ascii::TrimSpace(v);
      if (v.starts_with(',')) v.remove_prefix(1);
    }
  }
  if (!v.empty() && (v[0] == '\'' || v[0] == '"')) {
    auto item = parse_string(v);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
    return out;
  }
  // Numbers may carry a type word ("uint32 8080").
  if (const size_t space = v.rfind(' '); space != std::string_view::npos) v = v.substr(space + 1);
  out.emplace_back(v);
  return out;
}

std::string JoinSemicolon(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    const std::string t = Trim(item);
    if (t.empty()) continue;
    if (!out.empty()) out += ';';
    out += t;
  }
  return out;
}

// "host:port", an IPv6 host in brackets; a host typed with a scheme keeps it.
std::string Endpoint(std::string host, std::string_view port) {
  host = Trim(host);
  if (host.find("://") == std::string::npos && host.find(':') != std::string::npos && !host.starts_with('[')) {
    host = "[" + host + "]";
  }
  while (host.ends_with('/')) host.pop_back();
  return host + ":" + std::string(port);
}

}  // namespace

std::optional<InternetSettings> GnomeProxySettingsFromListing(std::string_view listing) {
  // "<schema> <key> <value>" per line.
  std::map<std::string, std::vector<std::string>> values;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = listing.substr(pos, end - pos);
    pos = end + 1;
    const size_t s1 = line.find(' ');
    if (s1 == std::string_view::npos) continue;
    const size_t s2 = line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) continue;
    const std::string schema(line.substr(0, s1));
    const std::string key(line.substr(s1 + 1, s2 - s1 - 1));
    if (auto parsed = ParseGVariant(line.substr(s2 + 1))) values[schema + " " + key] = std::move(*parsed);
  }
  auto scalar = [&](const std::string& name) -> std::string {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return "";
    return it->second.front();
  };
  if (values.find("org.gnome.system.proxy mode") == values.end()) return std::nullopt;
  InternetSettings settings;
  const std::string mode = scalar("org.gnome.system.proxy mode");
  if (auto it = values.find("org.gnome.system.proxy ignore-hosts"); it != values.end()) {
    settings.ProxyOverride = JoinSemicolon(it->second);
  }
  if (mode == "manual") {
    settings.ProxyEnable = 1;
    std::vector<std::string> pieces;
    for (const char* scheme : {"http", "https", "socks"}) {
      const std::string prefix = std::string("org.gnome.system.proxy.") + scheme;
      const std::string host = Trim(scalar(prefix + " host"));
      const std::string port = Trim(scalar(prefix + " port"));
      if (host.empty() || port.empty() || port == "0") continue;
      pieces.push_back(std::string(scheme) + "=" + Endpoint(host, port));
    }
    settings.ProxyServer = JoinSemicolon(pieces);
  } else if (mode == "auto") {
    settings.AutoConfigURL = Trim(scalar("org.gnome.system.proxy autoconfig-url"));
    // An automatic mode without a script address means detection (WPAD).
    if (settings.AutoConfigURL.empty()) settings.AutoDetect = 1;
  }
  return settings;
}

std::optional<InternetSettings> ReadGnomeProxySettings() {
  const auto gsettings = FindOnPath("gsettings");
  if (!gsettings) return std::nullopt;
  const auto listing = RunForOutput({*gsettings, "list-recursively", "org.gnome.system.proxy"});
  if (!listing) return std::nullopt;
  return GnomeProxySettingsFromListing(*listing);
}

std::optional<InternetSettings> KdeProxySettingsFromConfig(std::string_view config) {
  std::map<std::string, std::string> values;
  bool in_group = false;
  bool found_group = false;
  size_t pos = 0;
  while (pos < config.size()) {
    size_t end = config.find('\n', pos);
    if (end == std::string_view::npos) end = config.size();
    const std::string line = Trim(config.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_group = line == "[Proxy Settings]";
      found_group = found_group || in_group;
      continue;
    }
    if (!in_group) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    // Flags such as "[$e]" after a key do not change its meaning here.
    if (const size_t flag = key.find('['); flag != std::string::npos) key = Trim(key.substr(0, flag));
    values[key] = Trim(line.substr(eq + 1));
  }
  if (!found_group) return std::nullopt;
  auto value = [&](const char* key) -> std::string {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  };
  // KDE writes "http://host 8080" as often as "http://host:8080".
  auto endpoint = [](std::string text) {
    const size_t space = text.find_last_of(" \t");
    if (space != std::string::npos) {
      text = Trim(text.substr(0, space)) + ":" + Trim(text.substr(space + 1));
    }
    return text;
  };
  InternetSettings settings;
  if (value("ReversedException") != "true") {
    std::vector<std::string> entries;
    std::string current;
    for (const char c : value("NoProxyFor") + ",") {
      if (c == ',' || c == ' ' || c == '\t') {
        if (!current.empty()) {
          // ".example.org" names the subdomains, as "*.example.org" does here.
          entries.push_back(current.starts_with('.') ? "*" + current : current);
        }
        current.clear();
      } else {
        current += c;
      }
    }
    settings.ProxyOverride = JoinSemicolon(entries);
  }
  const std::string type = value("ProxyType");
  if (type == "1") {
    settings.ProxyEnable = 1;
    std::vector<std::string> pieces;
    for (const auto& [scheme, key] : {std::pair{"http", "httpProxy"}, {"https", "httpsProxy"}, {"socks", "socksProxy"}}) {
      const std::string text = value(key);
      if (text.empty()) continue;
      pieces.push_back(std::string(scheme) + "=" + endpoint(text));
    }
    settings.ProxyServer = JoinSemicolon(pieces);
  } else if (type == "2") {
    settings.AutoConfigURL = value("Proxy Config Script");
  } else if (type == "3") {
    settings.AutoDetect = 1;
  }
  return settings;
}

std::optional<InternetSettings> ReadKdeProxySettings() {
  std::filesystem::path dir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    dir = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    dir = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  std::ifstream in(dir / "kioslaverc", std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(kMaxListing, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(in.gcount()));
  return KdeProxySettingsFromConfig(content);
}

}  // namespace zolt::netproxy
