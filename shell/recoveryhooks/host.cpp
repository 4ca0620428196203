#include "shell/recoveryhooks/host.h"

#include <string>

#include "shell/recoveryhooks/recoveryhooks.h"

namespace zolt::shell::recoveryhooks {

Hooks::Hooks(NativeRendererHost* host, netproxy::URL start, Invoke invoke)
    : host_(host), start_(std::move(start)), invoke_(std::move(invoke)) {}

void Hooks::Attach() {
  if (host_ == nullptr) return;
  incarnation_ = host_->NativeRendererAttach(
      [this](std::uint64_t generation, NativeRendererHost::Authorized authorized, NativeRendererHost::Done done) {
        invoke_([this, generation, authorized = std::move(authorized), done = std::move(done)] {
          Recover(generation, authorized, done);
        });
      });
}

void Hooks::Recover(std::uint64_t generation, const NativeRendererHost::Authorized& authorized,
                    const NativeRendererHost::Done& done) {
  if (!authorized()) {
    done(Fail("native recovery authorization expired"));
    return;
  }
  const std::string target = MarkedStartURL(start_, generation);
  if (!view_) {
    done(Fail("native renderer is not attached"));
    return;
  }
  done(host_->NativeRendererCommit(incarnation_, generation, [this, generation, &target]() -> Result<void> {
    generation_ = generation;
    return view_(target);
  }));
}

bool Hooks::OfferFailure(int kind, NavigateView view, NativeRendererHost::Details details) {
  if (host_ == nullptr) return false;
  view_ = std::move(view);
  return host_->NativeRendererFailed(incarnation_, kind, std::move(details));
}

bool Hooks::OnMessage(std::string_view message, std::string_view sender_url, std::string_view source_url) {
  if (!message.starts_with(kReadyPrefix)) return false;
  if (host_ == nullptr) return true;
  if (const auto generation = ReadyGeneration(message, generation_, start_, sender_url, source_url)) {
    host_->NativeRendererReady(*generation);
  }
  return true;
}

void Hooks::Stop() {
  if (host_ != nullptr) host_->NativeRendererStop();
}

}  // namespace zolt::shell::recoveryhooks
