// Smoke commands: the quick runner, the contained smoke process, the full
// smoke run with its process scope and release commands, and the validate
// stage that runs them from a private verified snapshot.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/genstore/store.h"
#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/adapters/cliinstall/ledger/ledger.h"
#include "backend/primitives/envcontract/envcontract.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sys/unique_fd.h"
#include "backend/primitives/sysproc/process_tree.h"

namespace zolt::cliinstall::installtask {

using installresult::NewCodedError;

namespace {

constexpr std::chrono::seconds kDefaultSmokeTimeout{30};
constexpr std::chrono::seconds kReleaseBudget{10};
// How long output is still read after the command exited: a process the
// command left running may hold the output open for good.
constexpr std::chrono::milliseconds kOutputGrace{200};

// Process trees kept alive for one full smoke run, so that what a command
// leaves running stays reachable for later vectors and the release commands.
class SmokeProcessScope {
 public:
  void Hold(std::function<void()> release) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_) {
        releases_.push_back(std::move(release));
        return;
      }
    }
    release();
  }
  void Close() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard<std::mutex> lock(mu_);
      taken.swap(releases_);
      closed_ = true;
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) (*it)();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::function<void()>> releases_;
};

const int kSmokeScopeKey = 0;

std::shared_ptr<SmokeProcessScope> ScopeOf(const ctx::Context& context) {
  const std::any* value = context.Value(&kSmokeScopeKey);
  if (value == nullptr) return nullptr;
  return std::any_cast<std::shared_ptr<SmokeProcessScope>>(*value);
}

std::string ListText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

std::string Cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "… (truncated)";
}

// The last occurrence of each key wins: duplicates are removed before exec,
// since the C library would take the first.
std::vector<std::string> Deduplicated(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string key = it->substr(0, it->find('='));
    if (seen.insert(key).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

struct ContainedOutput {
  std::string output;
  std::optional<Error> err;
};

// Runs one prepared command inside a process tree of its own, its standard
// output and error combined in arrival order.
ContainedOutput RunContainedSmoke(const ctx::Context& context, sysproc::Cmd cmd) {
  ContainedOutput out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.err = errors::Errno(errno);
    return out;
  }
  sys::UniqueFd read_end(fds[0]);
  sys::UniqueFd write_end(fds[1]);
  cmd.stdout_stream = sysproc::Stdio::Fd(write_end.get());
  cmd.stderr_stream = sysproc::Stdio::Fd(write_end.get());
  if (cmd.env) cmd.env = Deduplicated(*cmd.env);

  Result<std::shared_ptr<sysproc::ProcessTree>> made = sysproc::NewProcessTree(&cmd, sysproc::EnergyTier{});
  if (!made.has_value()) {
    out.err = made.error();
    return out;
  }
  std::shared_ptr<sysproc::ProcessTree> tree = *made;
  cmd.cancel = tree->KillFunc();
  if (Result<void> started = cmd.Start(); !started.has_value()) {
    tree->Release();
    out.err = started.error();
    return out;
  }
  (void)write_end.Close();  // The child holds its own copy; only end of output matters.

  std::atomic<bool> exited{false};
  std::thread reader([&] {
    char buf[65536];
    std::optional<std::chrono::steady_clock::time_point> stop_at;
    for (;;) {
      if (exited.load() && !stop_at) stop_at = std::chrono::steady_clock::now() + kOutputGrace;
      if (stop_at && std::chrono::steady_clock::now() >= *stop_at) return;
      pollfd p{read_end.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      out.output.append(buf, static_cast<std::size_t>(n));
    }
  });

  std::optional<Error> run_err;
  if (Result<void> attached = tree->Attach(); !attached.has_value()) {
    (void)tree->Kill();  // The attach error is what the caller learns.
    (void)cmd.Wait();
    run_err = attached.error();
  } else {
    Result<sysproc::ExitStatus> status = cmd.Wait();
    if (!status.has_value()) {
      run_err = status.error();
    } else if (!status->Success()) {
      run_err = Error(status->Text());
    }
  }
  exited = true;
  reader.join();
  if (std::shared_ptr<SmokeProcessScope> scope = ScopeOf(context)) {
    scope->Hold(tree->ReleaseFunc());
  } else {
    tree->Release();
  }
  out.err = run_err;
  return out;
}

bool NeedsSmokeDir(const std::vector<profiles::SmokeVector>& vectors) {
  const auto has = [](const std::vector<std::string>& items) {
    for (const std::string& item : items) {
      if (item.find("{smoke_dir}") != std::string::npos) return true;
    }
    return false;
  };
  for (const profiles::SmokeVector& v : vectors) {
    if (has(v.args) || has(v.produces) || has(v.release)) return true;
  }
  return false;
}

std::string ExpandSmokePath(const std::string& text, const std::string& dir) {
  std::string out = text;
  const std::string needle = "{smoke_dir}";
  for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + dir.size())) {
    out.replace(at, needle.size(), dir);
  }
  return out;
}

std::vector<std::string> ExpandSmokeArgs(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& arg : args) out.push_back(ExpandSmokePath(arg, dir));
  return out;
}

Result<void> AssertSmokeProduces(std::size_t index, const std::vector<std::string>& produces, const std::string& dir) {
  for (const std::string& item : produces) {
    const std::string path = ExpandSmokePath(item, dir);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      const Error cause = errors::PathErrno("stat", path, errno);
      return Fail(NewCodedError(installresult::kCodeSmokeFail, installresult::kStageValidate,
                                errors::WrapText(fmt::format("smoke.full[{}] did not produce {}: {}", index, item,
                                                             cause.Text()),
                                                 cause)));
    }
    if (!S_ISDIR(status.st_mode) && status.st_size == 0) {
      return Fail(NewCodedError(installresult::kCodeSmokeFail, installresult::kStageValidate,
                                Error(fmt::format("smoke.full[{}] produced empty {}", index, item))));
    }
  }
  return Ok();
}

}  // namespace

std::vector<std::string> Task::SmokeEnv() const {
  if (opts_.child_env) {
    return envcontract::Build(envcontract::kLaneManagedCLI, MergeEnv(*opts_.child_env, profile_.env));
  }
  return MergeEnv(ManagedCLIBaseEnv(), profile_.env);
}

Result<void> Task::RunSmokeExpect(const ctx::Context& context, const std::string& executable,
                                  const std::vector<std::string>& args, const profiles::RegexpYAML& pattern) {
  if (args.empty()) return Fail(fmt::format("smoke argv empty for {}", executable));
  const std::chrono::nanoseconds timeout =
      profile_.smoke.timeout > std::chrono::nanoseconds::zero() ? profile_.smoke.timeout
                                                                : std::chrono::nanoseconds(kDefaultSmokeTimeout);
  ctx::Cancelable child = ctx::WithTimeout(context, timeout);
  sysproc::Cmd cmd = sysproc::CommandContext(child.context, executable, args);
  cmd.env = SmokeEnv();
  ContainedOutput ran = RunContainedSmoke(child.context, std::move(cmd));
  const bool timed_out = child.context.Done() && errors::Is(*child.context.Err(), ctx::ErrDeadlineExceeded);
  child.cancel();

  const auto smoke_fail = [&](Error cause) {
    return Fail(NewCodedError(installresult::kCodeSmokeFail, installresult::kStageValidate, std::move(cause)));
  };
  if (context.Done()) {
    return Fail(NewCodedError(installresult::kCodeCancelled, installresult::kStageValidate, *context.Err()));
  }
  if (timed_out) return smoke_fail(Error(fmt::format("smoke {} {} timed out", executable, ListText(args))));
  if (!ran.err) {
    if (pattern.empty() || pattern.Matches(ran.output)) return Ok();
    return smoke_fail(Error(fmt::format("smoke output did not match {}: {}", quote::Quote(pattern.source()),
                                        Cut(ran.output, 256))));
  }
  return smoke_fail(errors::WrapText(
      fmt::format("smoke {} {}: {}: {}", executable, ListText(args), ran.err->Text(), Cut(ran.output, 512)),
      *ran.err));
}

Result<void> Task::RunFullSmokeBin(const ctx::Context& context, const std::string& executable) {
  return RunFullSmoke(context, [&](const ctx::Context& c, const std::vector<std::string>& args,
                                   const profiles::RegexpYAML& pattern) {
    return RunSmokeExpect(c, executable, args, pattern);
  });
}

Result<std::string> Task::MakeSmokeDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cliinstall-smoke-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;
  const Error first = errors::PathErrno("mkdtemp", tmpl, errno);
  if (dest_root_.empty()) return Fail(first);
  const std::filesystem::path parent = dest_root_ / ".smoke-tmp";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (!ec) ::chmod(parent.c_str(), 0700);
  std::string fallback = (parent / "cliinstall-smoke-XXXXXX").string();
  if (!ec && ::mkdtemp(fallback.data()) != nullptr) return fallback;
  return Fail(errors::Join({first, ec ? Error(ec.message()) : errors::PathErrno("mkdtemp", fallback, errno)}));
}

Result<void> Task::RunFullSmoke(const ctx::Context& context, const SmokeRunner& runner) {
  const std::vector<profiles::SmokeVector>& vectors = profile_.smoke.full;
  if (vectors.empty()) return Ok();
  ctx::Cancelable run = profile_.smoke.full_timeout > std::chrono::nanoseconds::zero()
                            ? ctx::WithTimeout(context, profile_.smoke.full_timeout)
                            : ctx::WithCancel(context);
  std::string dir;
  if (NeedsSmokeDir(vectors)) {
    Result<std::string> made = MakeSmokeDir();
    if (!made.has_value()) {
      run.cancel();
      return Fail(NewCodedError(installresult::kCodeSmokeFail, installresult::kStageValidate,
                                errors::Wrap(made.error(), "create smoke dir")));
    }
    dir = *made;
  }
  auto scope = std::make_shared<SmokeProcessScope>();
  const ctx::Context run_context = ctx::WithValue(run.context, &kSmokeScopeKey, scope);
  std::vector<std::vector<std::string>> releases;

  Result<void> outcome = [&]() -> Result<void> {
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      const profiles::SmokeVector& v = vectors[i];
      const std::vector<std::string> args = ExpandSmokeArgs(v.args, dir);
      const profiles::RegexpYAML& pattern =
          !v.expect.empty() ? v.expect : (v.produces.empty() ? profile_.smoke.expect_match : profiles::RegexpYAML{});
      TRY(runner(run_context, args, pattern));
      if (!v.release.empty()) releases.push_back(ExpandSmokeArgs(v.release, dir));
      TRY(AssertSmokeProduces(i, v.produces, dir));
    }
    return Ok();
  }();

  if (!releases.empty()) {
    // The releases keep the scope but not the run's cancellation or deadline.
    ctx::Cancelable budget = ctx::WithTimeout(ctx::WithValue(ctx::Context::Background(), &kSmokeScopeKey, scope),
                                              kReleaseBudget);
    for (auto it = releases.rbegin(); it != releases.rend(); ++it) {
      if (Result<void> released = runner(budget.context, *it, profiles::RegexpYAML{}); !released.has_value()) {
        if (ledger_) {
          ledger_->Append(installresult::kStageValidate, installresult::kTierWarn, "smoke teardown failed",
                          nlohmann::json{{"argv", *it}, {"err", released.error().Text()}});
        }
      }
    }
    budget.cancel();
  }
  scope->Close();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec && ledger_) {
      ledger_->Append(installresult::kStageValidate, installresult::kTierWarn, "smoke dir not removed",
                      nlohmann::json{{"dir", dir}, {"err", ec.message()}});
    }
  }
  run.cancel();
  return outcome;
}

Result<void> Task::StageValidate(const ctx::Context& context) {
  const auto smoke_fail = [](Error cause) {
    return NewCodedError(installresult::kCodeSmokeFail, installresult::kStageValidate, std::move(cause));
  };
  if (placed_bin_.empty()) return Fail(smoke_fail(Error("no placed bin (place stage was skipped)")));
  Result<genstore::ValidatedGeneration> opened = store_->OpenValidated(generation_id_);
  if (!opened.has_value()) return Fail(smoke_fail(opened.error()));
  auto generation = std::make_unique<genstore::ValidatedGeneration>(std::move(*opened));

  Result<void> outcome = [&]() -> Result<void> {
    Result<genstore::ValidatedSnapshot> made = generation->CreateSnapshot(work_dir_);
    if (!made.has_value()) return Fail(smoke_fail(made.error()));
    genstore::ValidatedSnapshot snapshot = std::move(*made);
    bool closed = false;
    Result<void> ran = [&]() -> Result<void> {
      if (Result<void> ok = snapshot.Confirm(); !ok.has_value()) return Fail(smoke_fail(ok.error()));
      TRY(RunSmokeExpect(context, snapshot.path(), profile_.smoke.quick, profile_.smoke.expect_match));
      if (Result<void> ok = snapshot.Confirm(); !ok.has_value()) return Fail(smoke_fail(ok.error()));
      if (!profile_.smoke.full.empty()) {
        TRY(RunFullSmokeBin(context, snapshot.path()));
        if (Result<void> ok = snapshot.Confirm(); !ok.has_value()) return Fail(smoke_fail(ok.error()));
      }
      if (Result<void> ok = generation->Confirm(); !ok.has_value()) return Fail(smoke_fail(ok.error()));
      if (Result<void> ok = snapshot.Close(); !ok.has_value()) return Fail(smoke_fail(ok.error()));
      closed = true;
      return Ok();
    }();
    if (!closed) {
      if (Result<void> ok = snapshot.Close(); !ok.has_value() && !ran.has_value()) {
        return Fail(errors::Join({ran.error(), ok.error()}));
      }
    }
    return ran;
  }();
  if (!outcome.has_value()) {
    if (Result<void> ok = generation->Close(); !ok.has_value()) {
      return Fail(errors::Join({outcome.error(), smoke_fail(ok.error())}));
    }
    return outcome;
  }
  validated_generation_ = std::move(generation);
  ledger_->Append(installresult::kStageValidate, installresult::kTierInfo, "smoke ok",
                  nlohmann::json{{"bin", placed_bin_}});
  return Ok();
}

}  // namespace zolt::cliinstall::installtask
