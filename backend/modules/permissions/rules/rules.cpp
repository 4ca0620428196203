#include "backend/modules/permissions/rules/rules.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "backend/primitives/utf8/utf8.h"

namespace zolt::permissions {
namespace {

bool IsTrimByte(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsTrimByte(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimByte(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ValidEffect(std::string_view effect) { return effect == "allow" || effect == "deny" || effect == "ask"; }

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NewRuleID() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fmt::format("r{}", NowMillis());
  std::string id = "r";
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

bool GlobMatchSegment(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const char p = pattern.front();
    if (p == '*') {
      const std::string_view rest = pattern.substr(1);
      for (std::size_t skip = 0; skip <= name.size(); ++skip) {
        if (GlobMatchSegment(rest, name.substr(skip))) return true;
        if (skip == name.size() || name[skip] == '/') break;
      }
      return false;
    }
    if (name.empty()) return false;
    if (p == '?' ? name.front() == '/' : name.front() != p) return false;
    pattern.remove_prefix(1);
    name.remove_prefix(1);
  }
  return name.empty();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return {};
  return std::filesystem::path(path).lexically_normal().generic_string();
}

bool ClimbsOut(std::string_view cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

bool ToolNamed(std::string_view tool) { return !tool.empty() && tool != "*"; }

int EffectRank(std::string_view effect) {
  if (effect == "deny") return 3;
  if (effect == "allow") return 2;
  return 1;
}

std::size_t Specificity(const PermissionRule& rule) {
  std::size_t literal = 0;
  std::string_view glob = rule.path_glob;
  while (!glob.empty()) {
    const utf8::DecodedRune d = utf8::DecodeRune(glob);
    if (d.rune != U'*' && d.rune != U'?') ++literal;
    glob.remove_prefix(d.length);
  }
  return (ToolNamed(rule.tool) ? 1000 : 0) + literal;
}

// `cleaned` is the path as CleanPath gives it, cleaned once per question.
bool CleanedPathMatches(std::string_view glob, std::string_view cleaned, bool allow_rule) {
  if (glob.empty()) return true;
  if (allow_rule && ClimbsOut(cleaned)) return false;
  return GlobMatch(glob, cleaned);
}

const PermissionRule* BestRuleMatch(const std::vector<PermissionRule>& rules, std::string_view tool,
                                    std::string_view cleaned) {
  const PermissionRule* best = nullptr;
  const auto key = [](const PermissionRule& r) {
    return std::make_tuple(Specificity(r), EffectRank(r.effect), r.created_at, std::string_view(r.id));
  };
  for (const PermissionRule& rule : rules) {
    const bool tool_applies = !ToolNamed(rule.tool) || rule.tool == tool;
    if (!tool_applies || !CleanedPathMatches(rule.path_glob, cleaned, rule.effect == "allow")) continue;
    if (best == nullptr || key(rule) > key(*best)) best = &rule;
  }
  return best;
}

}  // namespace

const std::vector<std::string>& ReadOnlyTools() {
  static const std::vector<std::string> kTools = {"Glob", "Grep", "LS", "NotebookRead", "Read", "TodoRead"};
  return kTools;
}

bool IsReadOnlyTool(std::string_view tool) {
  const auto& tools = ReadOnlyTools();
  return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

Result<PermissionRule> MakeRule(std::string_view tool, std::string_view path_glob, std::string_view effect,
                                std::string_view note) {
  const std::string lowered = Lower(Trim(effect));
  if (!ValidEffect(lowered)) return Fail(fmt::format("[permissions] invalid effect \"{}\" (want allow|deny|ask)", lowered));
  tool = Trim(tool);
  path_glob = Trim(path_glob);
  note = Trim(note);
  if (tool.empty() && path_glob.empty()) return Fail("[permissions] rule must constrain a tool or a path");
  if (tool.size() > kMaxToolBytes) return Fail(fmt::format("[permissions] tool exceeds {} byte limit", kMaxToolBytes));
  if (path_glob.size() > kMaxGlobBytes)
    return Fail(fmt::format("[permissions] path glob exceeds {} byte limit", kMaxGlobBytes));
  if (utf8::CharCount(note) > kMaxNoteChars)
    return Fail(fmt::format("[permissions] note exceeds {} chars", kMaxNoteChars));
  return PermissionRule{NewRuleID(),   std::string(tool), std::string(path_glob), lowered, std::string(note),
                        NowMillis()};
}

std::vector<PermissionRule> SanitizeRules(const std::vector<PermissionRule>& rules) {
  std::vector<PermissionRule> out;
  for (const PermissionRule& in : rules) {
    if (out.size() >= kMaxRules) break;
    PermissionRule rule = in;
    rule.effect = Lower(Trim(in.effect));
    if (!ValidEffect(rule.effect)) continue;
    rule.tool = std::string(Trim(in.tool));
    rule.path_glob = std::string(Trim(in.path_glob));
    if (rule.tool.empty() && rule.path_glob.empty()) continue;
    if (Trim(rule.id).empty()) rule.id = NewRuleID();
    if (rule.id.size() > kMaxIDBytes || rule.tool.size() > kMaxToolBytes || rule.path_glob.size() > kMaxGlobBytes ||
        utf8::CharCount(rule.note) > kMaxNoteChars)
      continue;
    out.push_back(std::move(rule));
  }
  return out;
}

std::map<std::string, WorkspacePolicyFile> SanitizeWorkspaces(const std::map<std::string, WorkspacePolicyFile>& in) {
  std::map<std::string, WorkspacePolicyFile> out;
  for (const auto& [raw_key, raw_entry] : in) {  // std::map visits keys in ascending byte order.
    const std::string key = NormalizeWorkspace(raw_key);
    if (key.empty() || key.size() > kMaxWorkspaceBytes) continue;
    WorkspacePolicyFile entry = raw_entry;
    entry.rules = SanitizeRules(raw_entry.rules);
    if (!entry.trusted && entry.trusted_at == 0 && entry.rules.empty()) continue;
    if (auto it = out.find(key); it != out.end()) {
      WorkspacePolicyFile& have = it->second;
      have.trusted = have.trusted || entry.trusted;
      have.trusted_at = std::max(have.trusted_at, entry.trusted_at);
      for (PermissionRule& rule : entry.rules) {
        if (have.rules.size() >= kMaxRules) break;
        have.rules.push_back(std::move(rule));
      }
      continue;
    }
    if (out.size() < kMaxWorkspaces) out.emplace(key, std::move(entry));
  }
  return out;
}

std::string NormalizeWorkspace(std::string_view path) {
  path = Trim(path);
  if (path.empty()) return {};
  std::string cleaned = CleanPath(path);
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

Result<std::string> NormalizeWorkspaceForWrite(std::string_view path) {
  std::string normalized = NormalizeWorkspace(path);
  if (normalized.empty()) return Fail("[permissions] missing workspace path");
  if (normalized.size() > kMaxWorkspaceBytes)
    return Fail(fmt::format("[permissions] workspace path exceeds {} byte limit", kMaxWorkspaceBytes));
  return normalized;
}

bool GlobMatch(std::string_view pattern, std::string_view name) {
  const auto star2 = pattern.find("**");
  if (star2 == std::string_view::npos) return GlobMatchSegment(pattern, name);
  const std::string_view prefix = pattern.substr(0, star2);
  const std::string_view rest = pattern.substr(star2 + 2);
  const bool between = !prefix.empty() && prefix.back() == '/' && rest.starts_with('/');
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (!GlobMatchSegment(prefix, name.substr(0, i))) continue;
    if (between && GlobMatch(rest.substr(1), name.substr(i))) return true;
    for (std::size_t j = i; j <= name.size(); ++j)
      if (GlobMatch(rest, name.substr(j))) return true;
  }
  return false;
}

bool PathMatches(std::string_view glob, std::string_view path, bool allow_rule) {
  return CleanedPathMatches(glob, CleanPath(path), allow_rule);
}

std::string DescribeRule(const PermissionRule& rule) {
  const std::string_view tool = rule.tool.empty() ? std::string_view("*") : std::string_view(rule.tool);
  if (rule.path_glob.empty()) return fmt::format("{} {} (any path)", rule.effect, tool);
  return fmt::format("{} {} on {}", rule.effect, tool, rule.path_glob);
}

EvalResult Evaluate(const StoreFile& store, const std::vector<PermissionRule>& managed, std::string_view managed_source,
                    std::string_view tool_in, std::string_view path_in, std::string_view workspace_in) {
  EvalResult result;
  result.tool = std::string(Trim(tool_in));
  result.path = std::string(Trim(path_in));
  result.workspace = NormalizeWorkspace(workspace_in);
  const WorkspacePolicyFile* entry = nullptr;
  if (!result.workspace.empty()) {
    if (auto it = store.workspaces.find(result.workspace); it != store.workspaces.end()) entry = &it->second;
  }
  result.trusted = entry != nullptr && entry->trusted;

  const std::string cleaned = CleanPath(result.path);
  if (const PermissionRule* rule = BestRuleMatch(managed, result.tool, cleaned)) {
    result.effect = rule->effect;
    result.scope = "managed";
    result.rule_id = rule->id;
    result.reason = (managed_source == "registry" ? "managed policy (MDM/org registry): " : "managed policy: ") +
                    DescribeRule(*rule);
    return result;
  }
  const PermissionRule* project = entry ? BestRuleMatch(entry->rules, result.tool, cleaned) : nullptr;
  const PermissionRule* deciding = project ? project : BestRuleMatch(store.user_rules, result.tool, cleaned);
  const char* scope = project ? "project" : "user";

  if (result.trusted) {
    if (deciding == nullptr) {
      result.effect = "ask";
      result.scope = "default";
      result.reason = "no matching rule; defer to per-request approval";
    } else {
      result.effect = deciding->effect;
      result.scope = scope;
      result.rule_id = deciding->id;
      result.reason = DescribeRule(*deciding);
    }
    return result;
  }
  if (deciding != nullptr && deciding->effect == "deny") {
    result.effect = "deny";
    result.scope = scope;
    result.rule_id = deciding->id;
    result.reason = "explicit deny rule (honored in untrusted workspace)";
    return result;
  }
  result.scope = "workspace-trust";
  if (IsReadOnlyTool(result.tool)) {
    result.effect = "ask";
    result.reason = "untrusted workspace: each request needs explicit approval";
  } else {
    result.effect = "deny";
    result.reason = "untrusted workspace: write/exec tools are blocked until you trust this folder";
  }
  return result;
}

SnapshotViewData SnapshotView(const StoreFile& store, const std::vector<PermissionRule>& managed, bool managed_loaded) {
  SnapshotViewData view;
  view.managed_loaded = managed_loaded;
  view.managed_rules = managed;
  view.user_rules = store.user_rules;
  for (const auto& [path, entry] : store.workspaces)  // Ascending byte order already.
    view.workspaces.push_back({path, entry.trusted, entry.trusted_at, entry.rules});
  return view;
}

}  // namespace zolt::permissions
