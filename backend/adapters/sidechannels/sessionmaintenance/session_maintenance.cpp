#include "backend/adapters/sidechannels/sessionmaintenance/session_maintenance.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/native_env.h"
#include "backend/adapters/sidecar/status.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/envcontract/envcontract.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/unique_fd.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/process_tree.h"

namespace zolt::sidechannels::sessionmaintenance {

const Error ErrGatewayTeardownUnverified = errors::New("gateway_teardown_unverified");
const Error ErrGatewayTeardownSuperseded = errors::New("gateway_teardown_superseded");
const Error ErrReceiptExceedsLimit = errors::New("maintenance receipt exceeds limit");
const Error ErrHistoryRetained = errors::New("history retained");

namespace {

using Json = nlohmann::json;

constexpr std::size_t kOutputLimit = 8192;
constexpr std::uint64_t kCountBound = 100000;
constexpr std::array<std::string_view, 6> kReceiptFields = {"version", "operationId", "completed",
                                                             "skippedActive", "failed", "incomplete"};

// Walks the first JSON value of a receipt and refuses, as soon as it is met,
// what the receipt's shape does not allow.
class ReceiptScan {
 public:
  bool null() { return Scalar(/*is_null=*/true); }
  bool boolean(bool) { return Scalar(false); }
  bool number_integer(Json::number_integer_t) { return Scalar(false); }
  bool number_unsigned(Json::number_unsigned_t) { return Scalar(false); }
  bool number_float(Json::number_float_t, const std::string&) { return Scalar(false); }
  bool string(std::string&) { return Scalar(false); }
  bool binary(Json::binary_t&) { return Scalar(false); }
  bool start_object(std::size_t) {
    if (!First(/*opens_object=*/true)) return false;
    ++depth_;
    return true;
  }
  bool end_object() {
    if (--depth_ == 0 && members_ != kReceiptFields.size()) return Refuse("missing receipt field");
    return true;
  }
  bool start_array(std::size_t) {
    if (!First(false)) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& name) {
    if (depth_ != 1) return true;
    if (!seen_.insert(name).second) return Refuse("duplicate receipt field");
    if (std::find(kReceiptFields.begin(), kReceiptFields.end(), name) == kReceiptFields.end()) {
      return Refuse("unknown receipt field");
    }
    ++members_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The reader's own text, without its "[json.exception...] " tag.
    std::string what = ex.what();
    if (const auto tag = what.find("] "); what.starts_with("[json.exception") && tag != std::string::npos) {
      what.erase(0, tag + 2);
    }
    error_ = Error(what);
    return false;
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  bool First(bool opens_object) {
    if (started_) return true;
    started_ = true;
    return opens_object || Refuse("expected object");
  }
  bool Scalar(bool is_null) {
    if (!First(false)) return false;
    if (depth_ == 1 && is_null) return Refuse("null receipt field");
    return true;
  }
  bool Refuse(std::string_view text) {
    error_ = Error(std::string(text));
    return false;
  }

  bool started_ = false;
  int depth_ = 0;
  std::size_t members_ = 0;
  std::set<std::string> seen_;
  std::optional<Error> error_;
};

Error WrongType(std::string_view field, std::string_view want) {
  return Error(fmt::format("json: receipt field {} is not {}", field, want));
}

Result<std::uint64_t> Count(const Json& doc, const char* field) {
  const Json& value = doc.at(field);
  if (!value.is_number_unsigned()) return Fail(WrongType(field, "an unsigned integer"));
  return value.get<std::uint64_t>();
}

Result<SessionMaintenanceResult> DecodeRecord(const Json& doc) {
  SessionMaintenanceResult result;
  const Json& version = doc.at("version");
  if (!version.is_number_integer() || (version.is_number_unsigned() && version.get<std::uint64_t>() > INT64_MAX)) {
    return Fail(WrongType("version", "an integer"));
  }
  result.version = version.get<std::int64_t>();
  if (!doc.at("operationId").is_string()) return Fail(WrongType("operationId", "a string"));
  result.operation_id = doc.at("operationId").get<std::string>();
  result.completed = TRY(Count(doc, "completed"));
  result.skipped_active = TRY(Count(doc, "skippedActive"));
  result.failed = TRY(Count(doc, "failed"));
  if (!doc.at("incomplete").is_boolean()) return Fail(WrongType("incomplete", "a boolean"));
  result.incomplete = doc.at("incomplete").get<bool>();
  return result;
}

// Collects the child's standard output, at most kOutputLimit bytes in all: a
// read that would go past the limit is refused whole and ends the collection.
// Owned by the reading task until it signals that it ended.
struct OutputPump {
  sys::UniqueFd pipe;
  std::string collected{};
  std::optional<Error> err{};

  void Run(const ctx::Context& abandon) {
    std::array<char, 2 * kOutputLimit> buffer{};
    for (;;) {
      std::array<pollfd, 2> fds = {pollfd{.fd = pipe.get(), .events = POLLIN, .revents = 0},
                                   pollfd{.fd = abandon.DoneFd(), .events = POLLIN, .revents = 0}};
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) break;
      const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (collected.size() + static_cast<std::size_t>(n) > kOutputLimit) {
        err = ErrReceiptExceedsLimit;
        break;
      }
      collected.append(buffer.data(), static_cast<std::size_t>(n));
    }
    (void)pipe.Close();
  }
};

SessionMaintenanceResult FailedRun(std::string_view operation_id) {
  return {.version = 1, .operation_id = std::string(operation_id), .incomplete = true};
}

}  // namespace

Result<SessionMaintenanceResult> DecodeMaintenanceResult(std::string_view output, std::string_view operation_id) {
  ReceiptScan scan;
  const bool scanned = Json::sax_parse(output.begin(), output.end(), &scan, Json::input_format_t::json,
                                       /*strict=*/false, /*ignore_comments=*/false);
  if (!scanned) return Fail(scan.error().value_or(Error("expected object")));
  if (!Json::accept(output)) return Fail("trailing receipt data");
  const SessionMaintenanceResult result = TRY(DecodeRecord(Json::parse(output)));
  if (result.version != 1 || result.operation_id != operation_id) return Fail("receipt identity mismatch");
  if (result.completed > kCountBound || result.skipped_active > kCountBound || result.failed > kCountBound) {
    return Fail("receipt count exceeds bound");
  }
  return result;
}

std::vector<std::string> MaintenanceEnvironment(const std::vector<std::string>& env,
                                                const std::filesystem::path& agent_home) {
  // No loader or interpreter hook of this program's environment reaches the engine.
  std::vector<std::string> out =
      envcontract::Build(envcontract::kLaneKernelSidecar, sidecar::SanitizeNativeLoaderEnv(env));
  std::erase_if(out, [](const std::string& entry) {
    const envcontract::KV kv = envcontract::SplitKV(entry);
    if (!kv.ok) return false;
    const std::string name = ascii::Lower(kv.key);
    return name == "zolt_agent_dir" || name == "zolt_coding_agent_dir" || name == "zolt_cell_name" ||
           name.starts_with("zolt_desktop_mcp_caller_");
  });
  out.push_back("ZOLT_CODING_AGENT_DIR=" + agent_home.native());
  return out;
}

Result<sidecar::StartHold> BeginSessionMaintenance(sidecar::Supervisor& supervisor) {
  // Taken first, so no start slips in between the stop and the run; every
  // failure below releases it with the hold.
  sidecar::StartHold hold = supervisor.HoldStarts();
  supervisor.Stop();
  const sidecar::SidecarStatus status = supervisor.Status();
  if (const auto* gave_up = std::get_if<sidecar::StatusGaveUp>(&status);
      gave_up != nullptr && gave_up->code == sidecar::kFailureTeardownBlocked) {
    return Fail(ErrGatewayTeardownUnverified);
  }
  // A stopped supervisor rests idle; any other state means a start came in
  // between.
  if (!std::holds_alternative<sidecar::StatusIdle>(status)) return Fail(ErrGatewayTeardownSuperseded);
  return hold;
}

MaintenanceRun RunSessionMaintenance(sidecar::Supervisor& supervisor, const ctx::Context& context,
                                     std::string_view operation_id, const RunOptions& options) {
  auto binary = supervisor.ResolveBinaryForCommand();
  if (!binary) return {.result = {}, .err = binary.error()};
  const std::string id(operation_id);
  const ctx::Cancelable limited = ctx::WithTimeout(context, options.time_limit);

  sysproc::Cmd cmd = sysproc::CommandContext(
      limited.context, *binary, {"session-maintenance", "soft-delete-all", "--json", "--operation-id", id});
  cmd.env = MaintenanceEnvironment(sysproc::Environ(), supervisor.AgentHome().string());
  auto pipe = cmd.StdoutPipe();
  if (!pipe) {
    limited.cancel();
    return {.result = FailedRun(id), .err = pipe.error()};
  }
  auto made = sysproc::NewProcessTree(&cmd, sysproc::EnergyTier{});
  if (!made) {
    limited.cancel();
    return {.result = FailedRun(id), .err = made.error()};
  }
  const std::shared_ptr<sysproc::ProcessTree> tree = *made;
  cmd.cancel = tree->KillFunc();
  if (auto started = cmd.Start(); !started) {
    tree->Release();
    limited.cancel();
    return {.result = FailedRun(id), .err = started.error()};
  }
  if (auto attached = tree->Attach(); !attached) {
    (void)tree->Kill();
    (void)cmd.Wait();
    tree->Release();
    limited.cancel();
    return {.result = FailedRun(id), .err = attached.error()};
  }

  auto pump = std::make_shared<OutputPump>(OutputPump{.pipe = std::move(*pipe)});
  const ctx::Cancelable pumped = ctx::WithCancel(ctx::Context::Background());
  const ctx::Cancelable abandon = ctx::WithCancel(ctx::Context::Background());
  safego::Go("session-maintenance-output", [pump, pumped, abandon] {
    pump->Run(abandon.context);
    pumped.cancel();
  });

  const Result<sysproc::ExitStatus> waited = cmd.Wait();
  std::optional<Error> process_err;
  if (!waited) {
    process_err = waited.error();
  } else if (!waited->Success()) {
    process_err = Error(waited->Text());
  }
  // A descendant may still hold the output open: it gets a short grace.
  if (!pumped.context.WaitFor(options.output_grace)) {
    abandon.cancel();
    pumped.context.Wait();
    if (!process_err) process_err = sysproc::ErrWaitDelay;
  }
  tree->Release();
  if (!process_err && pump->err) process_err = pump->err;
  const bool ended = limited.context.Done();
  const std::optional<Error> context_err = limited.context.Err();
  limited.cancel();

  if (ended) {
    const Error cause = context_err.value_or(ctx::ErrCanceled);
    return {.result = FailedRun(id),
            .err = errors::WrapText(
                fmt::format("native maintenance outcome uncertain; retry operation {}: {}", id, cause.Text()), cause)};
  }
  auto decoded = DecodeMaintenanceResult(pump->collected, id);
  if (!decoded) {
    return {.result = FailedRun(id),
            .err = errors::WrapText(fmt::format("native maintenance receipt invalid; retry operation {}: {}", id,
                                                decoded.error().Text()),
                                    decoded.error())};
  }
  SessionMaintenanceResult receipt = std::move(*decoded);
  if (!process_err && !receipt.incomplete && receipt.skipped_active == 0 && receipt.failed == 0) {
    return {.result = std::move(receipt), .err = std::nullopt};
  }
  receipt.incomplete = true;
  std::vector<Error> causes;
  if (process_err) causes.push_back(*process_err);
  causes.push_back(ErrHistoryRetained);
  const Error joined = errors::Join(std::move(causes));
  Error err = errors::WrapText(
      fmt::format("native maintenance incomplete; retry operation {} (completed={} skippedActive={} failed={}): {}",
                  id, receipt.completed, receipt.skipped_active, receipt.failed, joined.Text()),
      joined);
  return {.result = std::move(receipt), .err = std::move(err)};
}

}  // namespace zolt::sidechannels::sessionmaintenance
