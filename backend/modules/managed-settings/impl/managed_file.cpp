#include <fmt/format.h>

#include "backend/adapters/fsio/budgets.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/state.h"
#include "backend/platform/managedtrust/managedtrust.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/auditport/auditport.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sys/env.h"

namespace zolt::managedsettings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOverrideVariable = "ZOLT_MANAGED_SETTINGS";

std::string Label(const fs::path& path) { return path.filename().string(); }

bool SameManagedPath(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty()) return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
  return a == b;
}

// The path gate of the machine-level value: absolute, and below /etc by at
// least one element once cleaned.
std::string OverrideGateRefusal(const std::string& value) {
  if (value.empty()) return std::string(kOverrideVariable) + " is empty";
  const fs::path clean = fs::path(value).lexically_normal();
  const std::string text = clean.string();
  if (clean.is_absolute() && text.starts_with("/etc/") && text.size() > 5 && text != "/etc/") return {};
  return fmt::format("{}=\"{}\" is outside the OS-managed policy location (/etc); deploy managed settings under it, "
                     "or use the default path",
                     kOverrideVariable, value);
}

// The last assignment of `name` in an environment file (NAME=value lines,
// value optionally in double or single quotes); none when absent.
std::optional<std::string> AssignmentIn(const std::string& text, std::string_view name) {
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = TrimText(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (line.starts_with("export ")) line = TrimText(line.substr(7));
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != '=') continue;
    std::string value = line.substr(name.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    found = value;
  }
  return found;
}

Result<std::string> ReadFrom(sys::File file, const fs::path& path, std::int64_t limit) {
  auto holder = std::make_shared<sys::File>(std::move(file));
  return boundedread::ReadBoundedFileWith([holder](const fs::path&) -> Result<sys::File> { return std::move(*holder); },
                                          path, limit, Label(path));
}

}  // namespace

const Error ErrNoJSONObject = errors::New("it holds no JSON object");

std::string UntrustedManagedSettingsError::Text() const {
  if (!fix.empty()) {
    return fmt::format("not a file administrators control, so it is ignored: {}. {}{}", reason,
                       "If administrators deployed it, run as root: ", fix);
  }
  return fmt::format("not a file administrators control, so it is ignored: {}; {}", reason,
                     "make it owned by root and writable by root alone, in folders only root can change");
}

std::string TrimText(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

void ManagedSettings::NoteAndAudit(const std::string& key, const std::string& condition,
                                   const std::function<void()>& log, std::string_view leg, std::string_view cause) {
  State& s = *state_;
  bool should_log = false;
  {
    const std::lock_guard lock(s.notes_mu);
    if (condition.empty()) {
      s.notes.erase(key);
    } else {
      auto [it, inserted] = s.notes.try_emplace(key, condition);
      should_log = inserted || it->second != condition;
      it->second = condition;
    }
  }
  if (should_log && log) log();
  if (leg.empty()) return;

  std::unique_lock lock(s.audit_mu);
  if (condition.empty()) {
    s.audits.erase(key);
    return;
  }
  State::AuditRow& row = s.audits[key];
  if (row.condition != condition) row = State::AuditRow{.condition = condition, .written = false, .tried = {}};
  const clock::SteadyTime now = clock_.Steady();
  if (row.written || (row.tried && now - *row.tried < options_.audit_retry)) return;
  row.tried = now;
  lock.unlock();
  std::vector<auditport::Field> fields = {auditport::Plain("leg", std::string(leg)),
                                          auditport::Plain("cause", std::string(cause))};
  const bool confirmed = auditport::EmitConfirmed("policy_refused", "core", std::move(fields));
  lock.lock();
  auto it = s.audits.find(key);
  if (confirmed && it != s.audits.end() && it->second.condition == condition) it->second.written = true;
}

std::string ManagedSettings::ManagedSettingsOverride() {
  State& s = *state_;
  const std::string process = TrimText(sys::EnvOr(kOverrideVariable, ""));
  if (!options_.release) return process;

  std::call_once(s.machine_once, [&] {
    const fs::path env_file = options_.machine_environment;
    std::string refusal;
    std::string value;
    auto opened = datafile::Open(env_file);
    if (!opened) {
      if (!errors::Is(opened.error(), errors::ErrNotExist)) {
        refusal = fmt::format("the machine-level {} could not be read as text ({})", kOverrideVariable,
                              opened.error().Text());
      }
    } else if (auto distrust = managedtrust::ManagedSettingsTrustRefusal(*opened, env_file)) {
      refusal = fmt::format("the machine-level {} could not be read as text ({})", kOverrideVariable,
                            UntrustedManagedSettingsError(distrust->reason, distrust->fix, distrust->acl).Text());
    } else if (auto text = ReadFrom(std::move(*opened), env_file, kManagedSettingsLimit); !text) {
      refusal = fmt::format("the machine-level {} could not be read as text ({})", kOverrideVariable,
                            text.error().Text());
    } else if (auto assigned = AssignmentIn(*text, kOverrideVariable)) {
      const std::string trimmed = TrimText(*assigned);
      if (!trimmed.empty()) {
        refusal = OverrideGateRefusal(trimmed);
        if (refusal.empty()) value = fs::path(trimmed).lexically_normal().string();
      }
    }
    if (!refusal.empty()) {
      s.log.Warn("machine-level managed settings override refused",
                 {{"reason", refusal}, {"disposition", "using the per-OS default path"}});
    }
    s.machine_refusal = refusal;
    s.machine_value = value;
    if (!SameManagedPath(value, options_.default_path.string())) s.machine_path = value;
  });

  NoteAndAudit("machine", s.machine_refusal, nullptr, "managedSettingsOverride", "machine_value_refused");
  if (process.empty() || !s.machine_refusal.empty() || SameManagedPath(process, s.machine_value)) {
    NoteAndAudit("process", "", nullptr, "managedSettingsOverride", "process_env_ignored");
  } else {
    const std::string machine = s.machine_value;
    NoteAndAudit(
        "process", process + std::string(1, '\0') + machine,
        [&] {
          s.log.Warn("ZOLT_MANAGED_SETTINGS from the process environment is ignored: a release build takes the "
                     "override only from /etc/environment, and nowhere elsewhere (DC-11)",
                     {{"process_value", process}, {"machine_value", machine}});
        },
        "managedSettingsOverride", "process_env_ignored");
  }
  return s.machine_path;
}

fs::path ManagedSettings::ResolveManagedSettingsPath() {
  const std::string override_path = ManagedSettingsOverride();
  // An enterprise installation names its own file; the override's notes and
  // audits above still run.
  if (auto identity = agenthome::SelectedEnterprise()) return identity->managed_settings_path;
  if (!override_path.empty()) return override_path;
  return options_.default_path;
}

Result<ManagedSettings::ManagedRead> ManagedSettings::ReadVouched(const fs::path& path, std::int64_t limit,
                                                                  bool require_object) {
  sys::File file = TRY(options_.opener(path));
  if (auto refusal = managedtrust::ManagedSettingsTrustRefusal(file, path)) {
    return Fail(errors::Make<UntrustedManagedSettingsError>(refusal->reason, refusal->fix, refusal->acl));
  }
  if (!require_object) return ManagedRead{TRY(ReadFrom(std::move(file), path, limit)), path};

  auto bytes = ReadFrom(std::move(file), path, kManagedSettingsLimit);
  if (!bytes) {
    if (errors::As<boundedread::TooLargeError>(bytes.error()) == nullptr) return Fail(bytes.error());
    return Fail(errors::WrapText(ErrNoJSONObject.Text() + ": " + bytes.error().Text(), ErrNoJSONObject));
  }
  const Json doc = Json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(ErrNoJSONObject);
  const std::int64_t limit_entries =
      std::max(512, fsio::IntBudgetFromEnv(512, {"ZOLT_MAX_CONFIG_STORE_ENTRIES", "ZOLT_CONFIG_STORE_MAX_ENTRIES"}));
  if (static_cast<std::int64_t>(doc.size()) > limit_entries) {
    const Error many = fsio::ErrTooManyEntries(Label(path), static_cast<std::int64_t>(doc.size()), limit_entries);
    return Fail(errors::WrapText(ErrNoJSONObject.Text() + ": " + many.Text(), ErrNoJSONObject));
  }
  if (static_cast<std::int64_t>(bytes->size()) > limit) {
    return Fail(errors::Make<boundedread::TooLargeError>(Label(path), limit));
  }
  return ManagedRead{std::move(*bytes), path};
}

void ManagedSettings::NoteManagedFileRefusal(const fs::path& path, const Result<ManagedRead>& outcome) {
  const std::string key = "file" + std::string(1, '\0') + path.string();
  const UntrustedManagedSettingsError* untrusted =
      outcome ? nullptr : errors::As<UntrustedManagedSettingsError>(outcome.error());
  if (untrusted == nullptr) {
    NoteAndAudit(key, "", nullptr, "managedSettingsFile", "untrusted");
    return;
  }
  const std::string text = outcome.error().Text();
  NoteAndAudit(
      key, text,
      [&] {
        state_->log.Warn("managed settings file ignored: administrators do not control it",
                         {{"path", path.string()},
                          {"cause", untrusted->acl ? "untrusted_acl" : "untrusted"},
                          {"reason", text},
                          {"disposition", "the managed scope contributes nothing (TC-13)"}});
      },
      "managedSettingsFile", "untrusted");
}

Result<ManagedSettings::ManagedRead> ManagedSettings::ReadManagedSettingsFile(const fs::path& path,
                                                                              std::int64_t limit) {
  if (!options_.release) {
    // A local build reads any file; a trust refusal is only logged.
    sys::File file = TRY(options_.opener(path));
    const std::string key = "file" + std::string(1, '\0') + path.string();
    std::string condition;
    if (auto refusal = managedtrust::ManagedSettingsTrustRefusal(file, path)) {
      condition = UntrustedManagedSettingsError(refusal->reason, refusal->fix, refusal->acl).Text();
    }
    NoteAndAudit(
        key, condition,
        [&] {
          state_->log.Warn("managed settings file would be ignored by a release build",
                           {{"path", path.string()}, {"reason", condition}});
        },
        "", "");
    return ManagedRead{TRY(ReadFrom(std::move(file), path, limit)), path};
  }

  ManagedSettingsOverride();
  const std::string override_path = state_->machine_path;
  if (!override_path.empty() && path.string() == override_path) {
    const std::string key = "override" + std::string(1, '\0') + override_path;
    auto read = ReadVouched(path, limit, /*require_object=*/true);
    if (read) {
      NoteAndAudit(key, "", nullptr, "managedSettingsOverride", "");
      return read;
    }
    const Error& err = read.error();
    std::string cause = "unreadable";
    const auto* untrusted = errors::As<UntrustedManagedSettingsError>(err);
    if (errors::Is(err, errors::ErrNotExist)) {
      cause = "missing";
    } else if (untrusted != nullptr) {
      cause = untrusted->acl ? "untrusted_acl" : "untrusted";
    } else if (errors::Is(err, ErrNoJSONObject)) {
      cause = "parse";
    }
    const std::string default_path = options_.default_path.string();
    NoteAndAudit(
        key, cause + std::string(1, '\0') + err.Text(),
        [&] {
          state_->log.Warn("managed settings override unusable: reading the per-OS default path instead",
                           {{"override", override_path}, {"cause", cause}, {"reason", err.Text()},
                            {"default", default_path}});
        },
        "managedSettingsOverride", cause == "untrusted_acl" ? "untrusted" : cause);
    auto fallback = ReadVouched(options_.default_path, limit, false);
    NoteManagedFileRefusal(options_.default_path, fallback);
    return fallback;
  }
  auto read = ReadVouched(path, limit, false);
  NoteManagedFileRefusal(path, read);
  return read;
}

}  // namespace zolt::managedsettings
