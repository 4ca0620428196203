#include "backend/modules/sessionmcp/catalogue/catalogue.h"

#include <fmt/format.h>

#include "backend/modules/sessionmcp/catalogue/schema.h"

namespace zolt::sessionmcp::catalogue {
namespace {

using nlohmann::json;
using server::ToolDescriptor;

ToolDescriptor Tool(std::string name, std::string title, std::string description, const json& schema,
                    bool read_only, bool destructive, bool open_world) {
  return {.name = std::move(name),
          .description = std::move(description),
          .input_schema = schema.dump(),
          .title = std::move(title),
          .read_only = read_only,
          .destructive = destructive,
          .open_world = open_world};
}

json Enum(std::string_view description, std::vector<std::string> values) {
  json property = Property("string", description);
  property["enum"] = std::move(values);
  return property;
}

constexpr std::string_view kIMTargetID =
    "The IM targetId from dispatch_targets, for example feishu:default:group:oc_xxx.";
constexpr std::string_view kIMLimit =
    "Maximum recent messages to return, oldest-to-newest. Defaults to 50; max 100. Feishu/Lark remote refresh fetches "
    "up to 50 per call.";

std::string WebSourceFetchDescription() {
  return fmt::format(
      "Fetch a web data source configured for this scenario's web-search source. Retrieval only: the desktop "
      "performs the request. Only public http(s) hosts are allowed; internal, loopback and private addresses are "
      "refused. HTML is reduced to readable text with link targets kept inline after their labels in parentheses "
      "(extracted=true); every returned body is capped at {} KiB and truncated=true marks a partial result. A "
      "truncated JSON body is not parseable, so fetch specific pages rather than large index pages.",
      kWebSourceBodyCap / 1024);
}

}  // namespace

std::vector<ToolDescriptor> McpToolDescriptors() {
  std::vector<ToolDescriptor> tools;
  tools.push_back(Tool(
      "zolt_runtime_config", "Read runtime configuration",
      "Read this desktop's real runtime configuration: which Tollan account is signed in (email and user name), the "
      "deployment it talks to, the effective Tollan hub with the precedence chain that produced it, which model "
      "credentials the device holds (gateway key and built-in model, separately), whether a local node is "
      "configured, and whether the background service still runs on the hub it was launched with. All local, "
      "already redacted. Call it before answering any question about how this machine is set up, always after a "
      "tool fails in a way that looks configuration-related, and whenever asked who is signed in: that identity is "
      "kept out of the per-turn context. The result carries the rules for reporting it.",
      ObjectSchema(json::object()), true, false, false));
  tools.push_back(Tool(
      "zolt_list_nodes", "List Tollan nodes",
      "List the Tollan nodes of the signed-in account (id, alias, status, version, last-seen time, online) with the "
      "total, online and offline roll-up. The per-turn context carries only counts, never names or ids, so this is "
      "the only way to answer which nodes exist. The roster is the account's machines as the hub holds them, not the "
      "swarm mesh, which zolt_swarm_status reads.",
      ObjectSchema(json::object()), true, false, false));
  tools.push_back(Tool(
      "list_sessions", "List sessions",
      "List the user's other sessions (never the current one) with id, title, working directory, last-modified time "
      "and archived flag, to find a session to message. \"surface\" (chat, code, vuruva) is the mode the session "
      "lives in; \"birth_surface\" is present only when the session was moved from the mode it started in; "
      "\"im_channel\" (feishu, weixin and others) marks a session shared with a real person over that IM app, whose "
      "replies reach that person.",
      ObjectSchema({{"include_archived", Property("boolean", "Include archived sessions. Defaults to false.")},
                    {"limit", Property("integer", "Maximum sessions to return (newest first). Defaults to 50.")}}),
      true, false, false));
  tools.push_back(Tool(
      "search_transcripts", "Search transcripts",
      "Full-text search over the transcripts of the user's other sessions (never the current one). Returns one hit "
      "per matching session with id, title and a snippet around the match.",
      ObjectSchema({{"query", Property("string", "Text to search for (case-insensitive substring).")},
                    {"limit", Property("integer", "Maximum matching sessions to return. Defaults to 20.")},
                    {"include_archived",
                     Property("boolean", "Include archived sessions in the search. Defaults to false.")}},
                   {"query"}),
      true, false, false));
  tools.push_back(Tool(
      "read_im_target_history", "Read IM history",
      "Read recent messages of an IM target attached to the current prompt, by the target_id from the prompt's "
      "dispatch targets. For Feishu/Lark it refreshes recent history through the provider's open API when the read "
      "scope is configured. Returns the history source, counts, warnings and any permission hint.",
      ObjectSchema({{"target_id", Property("string", kIMTargetID)}, {"limit", Property("integer", kIMLimit)}},
                   {"target_id"}),
      true, false, false));
  tools.push_back(Tool(
      "search_group_chat_history", "Search group chat archive",
      "Search the complete local archive that group-chat monitoring keeps for a monitored Feishu/Lark group (every "
      "message type, mentions resolved, the bot's own turns). Prefer it over read_im_target_history for summaries. "
      "Filters by keyword and date range; returns matches oldest to newest with coverage counts.",
      ObjectSchema(
          {{"target_id", Property("string", kIMTargetID)},
           {"query", Property("string",
                              "Optional case-insensitive keyword matched in message text, sender name, or an "
                              "@-mention. Omit to return everything in the date range.")},
           {"since", Property("string",
                              "Optional inclusive start of the range. Accepts YYYY-MM-DD (the local day), an ISO-8601 "
                              "instant (2026-07-31T04:57:16Z, or 2026-07-31T12:57:16 for local time), or epoch "
                              "milliseconds. A window shorter than a day needs an instant or epoch milliseconds. Omit "
                              "for no lower bound.")},
           {"until", Property("string",
                              "Optional inclusive end of the range, same formats as since. A bare YYYY-MM-DD covers "
                              "the whole local day; an instant is used verbatim. Omit for no upper bound.")},
           {"limit", Property("integer",
                              "Maximum messages to return (most-recent within the filters), oldest-to-newest. "
                              "Defaults to 100; max 500.")}},
          {"target_id"}),
      true, false, false));
  tools.push_back(Tool("list_monitored_groups", "List monitored groups",
                       "The discovery entry point for monitored groups. Each item carries a ready target_id for "
                       "read_im_target_history and search_group_chat_history.",
                       ObjectSchema(json::object()), true, false, false));
  tools.push_back(Tool(
      "feishu_im_read", "Read Feishu history",
      "Compatibility alias of read_im_target_history for Feishu group targets. Falls back to desktop-synced history "
      "with coverage metadata.",
      ObjectSchema({{"target_id", Property("string",
                                           "The Feishu targetId from dispatch_targets, for example "
                                           "feishu:default:group:oc_xxx.")},
                    {"limit", Property("integer", kIMLimit)}},
                   {"target_id"}),
      true, false, false));
  tools.push_back(Tool(
      "send_message", "Send message",
      "Cross-session messaging only, not delegation. Never send to the current session; for a session that does not "
      "exist yet use create_session. The message arrives in the target as a user turn labelled with this session's "
      "title; an offline target is resumed in the background. The call returns a collect_result handle instead of "
      "waiting for a reply. A target whose list_sessions row has im_channel is shared with a real person, who "
      "receives the reply the message triggers.",
      ObjectSchema({{"session_id", Property("string",
                                            "The id of the target session (from list_sessions). Must not be the "
                                            "current session.")},
                    {"message", Property("string", "The message body to deliver to the target session.")}},
                   {"session_id", "message"}),
      false, true, true));
  tools.push_back(Tool(
      "create_session", "Create session",
      "Create a new desktop session (a new conversation card) seeded with a first message. For repository work pass "
      "surface \"code\" with the absolute workspace directory in cwd. Choose it when the work should be its own "
      "user-visible, resumable session; use local sub-agent tools for delegated work inside this conversation and "
      "send_message for an existing session. Sessions are a bounded resource: prefer a handful of well-scoped ones "
      "over one per micro-step.",
      ObjectSchema(
          {{"surface", Enum("Which surface owns the new session: \"code\" for repository and engineering work (needs "
                            "cwd), \"chat\" for general conversation, \"vuruva\" for computer-use style tasks. "
                            "Defaults to the current session's surface.",
                            {"chat", "code", "vuruva"})},
           {"cwd", Property("string",
                            "Absolute workspace directory for a code session, typically a git worktree: one "
                            "independent worktree per parallel session. Required for surface \"code\", ignored "
                            "otherwise.")},
           {"title", Property("string", "Optional short human-readable title for the new session card.")},
           {"first_message", Property("string",
                                      "The first user-turn message the new session starts working on. Make it "
                                      "self-contained: the new session shares no context with this one.")}},
          {"first_message"}),
      false, true, true));
  tools.push_back(Tool(
      "collect_result", "Collect result",
      "Read the result of a prior send_message by its handle: a redacted excerpt of the target's next completed "
      "turn. It does not block and answers at once with a status (pending / ready / blocked_on_user / error / "
      "expired) and a detail line. The excerpt is returned only to the caller.",
      ObjectSchema({{"handle", Property("string", "The collect handle returned by send_message.")}}, {"handle"}),
      true, false, false));
  tools.push_back(Tool(
      "archive_session", "Archive session",
      "Move a session out of the active recents (it can be reopened). The current session may archive itself.",
      ObjectSchema({{"session_id", Property("string",
                                            "The id of the session to archive (from list_sessions). May be the "
                                            "current session itself.")}},
                   {"session_id"}),
      false, true, false));
  json headers = Property("object",
                          "Optional non-secret request headers as a string→string map. Credential placeholders are "
                          "rejected.");
  headers["additionalProperties"] = {{"type", "string"}};
  tools.push_back(Tool(
      "web_source_fetch", "Fetch web source", WebSourceFetchDescription(),
      ObjectSchema({{"url", Property("string", "The absolute http(s) URL to fetch, exactly as configured for the "
                                               "source.")},
                    {"method", Enum("HTTP method. Retrieval only — GET (default) or HEAD.", {"GET", "HEAD"})},
                    {"headers", std::move(headers)}},
                   {"url"}),
      true, false, true));
  tools.push_back(Tool(
      "prepare_im_message", "Propose a Feishu message for review",
      "Propose a Feishu/Lark message for the user to review and send, to close a read-then-deliver request instead of "
      "saying you cannot send. Fills the desktop's message review panel with the text and an optional file addressed "
      "to one named conversation; the call blocks until the user sends or cancels, then reports what happened. "
      "target_id is the only recipient; there is no broadcast form. For Slack use slack_send.",
      ObjectSchema(
          {{"target_id", Property("string",
                                  "The Feishu/Lark conversation to address, as the four-segment target id "
                                  "(feishu:<instance>:<type>:<native id>). Must be an id you were given — never "
                                  "guessed.")},
           {"text", Property("string",
                             "The message body to put in the review panel. The user can edit it there before "
                             "sending.")},
           {"file_path", Property("string",
                                  "Optional absolute path to a local file to attach (for example a document you just "
                                  "produced). When given, text becomes its accompanying message.")}},
          {"target_id", "text"}),
      false, false, false));
  tools.push_back(Tool(
      "slack_send", "Send to Slack",
      "Send a message and/or a file to a Slack conversation through the workspace the user connected. The desktop "
      "appends a short provenance line \"本消息来自 Zolt\" to every message. Sends only to the named target. For "
      "Feishu/Lark use prepare_im_message.",
      ObjectSchema(
          {{"target", Property("string",
                               "The recipient: a Slack conversation id (D… for a direct message, C… a channel, G… a "
                               "private group), a user id (U…, opened as a direct message), or \"self\" for the "
                               "installing user's direct message.")},
           {"text", Property("string", "Message text. Optional if file_path is given (then it becomes the file's "
                                       "comment).")},
           {"file_path", Property("string", "Absolute path to a local file to upload (max 50 MiB). Optional if text "
                                            "is given.")},
           {"file_title", Property("string", "Optional display title for the uploaded file (defaults to the file "
                                             "name).")},
           {"instance_id", Property("string",
                                    "Optional Slack workspace instance id when more than one is connected. Defaults "
                                    "to the primary workspace.")}},
          {"target"}),
      false, false, true));
  return tools;
}

std::vector<ToolDescriptor> ComputerUseToolDescriptors() {
  std::vector<ToolDescriptor> tools;
  tools.push_back(Tool(
      "computer_use_status", "Computer Use status",
      "Report the Computer Use readiness of this desktop. Host acknowledgement is historical readiness only: native "
      "control needs the gateway's request_computer_use and on-demand authorization in the task's own conversation. "
      "macOS needs the Screen Recording and Accessibility grants; Windows cannot control elevated (UAC) or secure "
      "desktop surfaces; browser and sandbox readiness are independent. Readiness does not grant control.",
      ObjectSchema(json::object()), true, false, false));
  tools.push_back(Tool(
      "computer_use_start", "Start Computer Use",
      "Start browser mode for the active desktop conversation through its controlled mode path. Native host and "
      "sandbox activation are refused: use request_computer_use, or a Zolt conversation that offers it; this broker "
      "grants no native control. Check computer_use_status first, then observe the browser target before acting.",
      ObjectSchema({{"mode", Enum("Use browser. Legacy host/sandbox values (including the default host) are refused "
                                  "with on-demand authorization guidance.",
                                  {"host", "sandbox", "browser"})},
                    {"confirmation",
                     Enum("Per-action confirmation level. Defaults to tool_kind.", {"always", "tool_kind", "off"})}}),
      false, true, true));
  tools.push_back(Tool(
      "computer_use_stop", "Stop Computer Use",
      "Release Computer Use resources for the verified local caller and the current turn, waiting for the engine's "
      "release receipt and keeping the model turn and approval level. A foreground switch cannot retarget the stop. "
      "When caller verification fails, tell the user to use Zolt's Stop or the emergency shortcut.",
      ObjectSchema(json::object()), false, true, true));
  tools.push_back(Tool(
      "computer_use_open_permissions", "Open Computer Use permissions",
      "Open the macOS privacy pane that host Computer Use needs, only after computer_use_status reports a missing "
      "grant.",
      ObjectSchema({{"kind", Enum("The macOS permission pane to open.", {"screen_recording", "accessibility"})}},
                   {"kind"}),
      false, true, true));
  return tools;
}

}  // namespace zolt::sessionmcp::catalogue
