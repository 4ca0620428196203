#include "backend/modules/sessionmcp/productbridge/confirm.h"

#include <set>

#include <nlohmann/json.hpp>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/random.h"

namespace zolt::sessionmcp::productbridge {

namespace {

constexpr std::size_t kSummaryCap = 280;

bool AutoTool(std::string_view tool) {
  static const std::set<std::string_view> kAuto = {
      "zolt_runtime_config",    "zolt_list_nodes",         "zolt_swarm_status",     "list_sessions",
      "search_transcripts",     "read_im_target_history",  "search_group_chat_history",
      "list_monitored_groups",  "feishu_im_read",          "get_session_manifest",  "search_session_manifests",
      "collect_result",         "collect_finding_result",  "web_source_fetch",      "prepare_im_message",
      "create_session",         "upsert_session_manifest", "send_finding",          "computer_use_status",
      "computer_use_stop",      "list_voices",             "generate_chart_svg"};
  return kAuto.contains(tool);
}

}  // namespace

std::string_view Privilege(std::string_view tool) { return AutoTool(tool) ? "auto" : "confirm"; }

std::string_view ProfileOf(std::string_view tool) {
  static const std::map<std::string_view, std::string_view> kProfiles = {
      {"generate_image", "image-generation"},     {"transform_image", "image-generation"},
      {"edit_image", "image-generation"},         {"list_voices", "speech-generation"},
      {"preview_voice", "speech-generation"},     {"clone_voice", "speech-generation"},
      {"forget_voice", "speech-generation"},      {"synthesize_speech", "speech-generation"},
      {"transcribe_audio", "speech-generation"},  {"computer_use_start", "computer-use"},
      {"computer_use_stop", "computer-use"},      {"computer_use_status", "computer-use"},
      {"computer_use_open_permissions", "computer-use"}, {"generate_chart_svg", "chart-generation"}};
  const auto it = kProfiles.find(tool);
  return it == kProfiles.end() ? "sessions" : it->second;
}

std::string ConfirmSummary(std::string_view tool, std::string_view arguments) {
  const std::string_view text = ascii::TrimSpace(arguments);
  if (text.empty() || text == "null" || text == "{}") return std::string(tool);
  if (text.size() <= kSummaryCap) return std::string(tool) + " " + std::string(text);
  return std::string(tool) + " " + std::string(text.substr(0, kSummaryCap - 3)) + "...";
}

Confirmations::Confirmations(std::function<PageEmit()> window, std::chrono::milliseconds wait)
    : window_(std::move(window)), wait_(wait) {}

bool Confirmations::HasSurface() const { return window_ && window_(); }

Result<void> Confirmations::Confirm(const ctx::Context& call, std::string_view tool, std::string_view arguments) {
  const PageEmit emit = window_ ? window_() : PageEmit();
  if (!emit) return Fail(std::string(kNoSurface));
  auto id = sys::RandomHex(16);
  if (!id) return Fail(errors::Wrap(id.error(), "could not create the product-bridge confirmation"));
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(mu_);
    if (!pending_.empty()) return Fail("another product-bridge confirmation is already waiting");
    pending_.emplace(*id, pending);
  }
  emit(nlohmann::json{{"req_id", *id},
                      {"tool_name", tool},
                      {"summary", ConfirmSummary(tool, arguments)},
                      {"expires_in_ms", wait_.count()}});
  const auto until = std::chrono::steady_clock::now() + wait_;
  std::unique_lock lock(mu_);
  while (!pending->answer && !call.Done() && std::chrono::steady_clock::now() < until) {
    answered_.wait_for(lock, std::chrono::milliseconds(20));
  }
  std::optional<bool> answer = pending->answer;
  const auto it = pending_.find(*id);
  if (it != pending_.end() && it->second == pending) pending_.erase(it);
  lock.unlock();
  if (answer) {
    if (*answer) return Ok();
    return Fail("the user declined this product-bridge action");
  }
  if (call.Done()) {
    return Fail(errors::Wrap(call.Err().value_or(Error("context ended")),
                             "product-bridge confirmation ended before dispatch"));
  }
  return Fail("product-bridge confirmation timed out");
}

bool Confirmations::ResolveProductBridgeConfirmation(std::string request_id, bool approved) {
  const std::string id(ascii::TrimSpace(request_id));
  std::lock_guard lock(mu_);
  const auto it = pending_.find(id);
  if (it == pending_.end() || it->second->answer) return false;
  it->second->answer = approved;
  pending_.erase(it);
  answered_.notify_all();
  return true;
}

}  // namespace zolt::sessionmcp::productbridge
