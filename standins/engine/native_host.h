#pragma once
// The engine's side of the native governance channel, for tests of the
// desktop host: with ZOLT_NATIVE_HOST_BOOTSTRAP=1 the stand-in reads one
// bootstrap frame from standard input, then signs its calls to the host's
// endpoint with the bootstrap key (and later with re-armed arm keys), checks
// the signatures of every answer and watch event, and runs a script of
// operations from the behaviour key "native_host_script" (default: ready,
// negotiate with every protocol it knows, "skill-load/v1" only when the launch
// has recursive governance on or does not say, and a watch kept open). Every
// exchange is appended to "native-host.jsonl" in the run's record directory.
//
// Script steps (JSON objects; "$name" in any text is replaced by a value saved
// earlier with "as"):
//   {"op":"ready"}                  acknowledge the current (or offered) arm
//   {"op":"negotiate","protocols":[...]}
//   {"op":"watch","events":N,"until":"<kind>","close":true|false,"background":true|false}
//                                   reads N events (0: all) or up to the first of that kind
//   {"op":"rearm","arm":N,"cause":"closed"}   on success the offered arm is used
//   {"op":"bind_scope","scope":{...},"as":"s"}     saves the scope handle
//   {"op":"check","check":{...},"as":"d","concurrent":N}  saves the decision id
//   {"op":"fact","fact":{...}}, {"op":"release_scope","releaseScope":{...}},
//   {"op":"end_recursive_scope","endRecursive":{...}},
//   {"op":"interruption","interruption":{...}}, {"op":"context_window_policy"}
//   {"op":"wait_file","path":"..."}  waits until the file exists (test pacing)
//   {"op":"sleep","ms":N}           waits N ms (a slow engine)
//   {"op":"import","request":{...},"concurrent":N}   a session import request
//                                   (version 1 and protocol "session-import/v1" unless given),
//                                   posted to "/native-host/v1/session-import"
// Fault fields on any request step: "fault": "replay" (send the previous
// request again verbatim), "bad_signature", "upper_hex", "host_localhost",
// "noncanonical_sequence", "big_body" (a body of "body_size" bytes, default
// 65537), "query", "origin"; "sequence": a fixed sequence number; "body": the
// raw body to send; "credentials": "root" to sign with the root arm;
// "until_status": repeat the step (bounded) until the host answers that status.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::standin::engine {

inline constexpr std::string_view kNativeHostBootstrapVar = "ZOLT_NATIVE_HOST_BOOTSTRAP";

// Checks that `script` is a JSON list of step objects with an "op" text each.
Result<void> ValidateNativeHostScript(std::string_view script);

// Reads the bootstrap frame from `fd`, then runs the client on a thread of its
// own; returns once the frame is read. With `record_stdin` (test runs) the
// frame's size and SHA-256 go to "native-host-stdin.json" of `record_dir`
// (never the frame itself: it holds the launch's secret).
struct NativeCallAnswer {
  int status = 0;  // -1: the host could not be reached.
  std::string body;
  bool verified = false;  // The answer's signature checked with the arm's key.
};
// Sends `request` (a JSON object; version 1 and protocol "session-import/v1"
// unless given) to the host's session import path, signed with the current
// arm's keys. Nullopt without a running client or for a request that is not
// an object.
std::optional<NativeCallAnswer> CallNativeHostImport(const std::string& request);

Result<void> StartNativeHostClient(int fd, const std::optional<std::string>& script,
                                   const std::filesystem::path& record_dir, bool record_stdin = false);

}  // namespace zolt::standin::engine
