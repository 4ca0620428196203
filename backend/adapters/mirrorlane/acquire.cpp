#include "backend/adapters/mirrorlane/acquire.h"

#include <unistd.h>

#include <cerrno>

#include "backend/adapters/mirrorlane/fetch.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::mirrorlane {

Error Coded(std::string_view code, Error err) { return errors::Make<CodedError>(std::string(code), std::move(err)); }
Error Coded(std::string_view code, std::string text) { return Coded(code, errors::New(std::move(text))); }

std::string CodeOf(const Error& err) {
  const CodedError* found = errors::As<CodedError>(err);
  return found != nullptr ? found->Code : std::string();
}

StoreTimeouts StoreTimeouts::WithDefaults() const {
  const auto pick = [](std::chrono::nanoseconds given, std::chrono::nanoseconds fallback) {
    return given > std::chrono::nanoseconds::zero() ? given : fallback;
  };
  return {pick(Sums, std::chrono::seconds(30)), pick(Acquire, std::chrono::minutes(10)),
          pick(Operation, std::chrono::minutes(15))};
}

std::vector<std::string> LaneOrder(std::string_view region, bool fresh) {
  if (fresh && CDNForRegion(region) == "cn") return {"cn", "global"};
  return {"global", "cn"};
}

Result<Acquired> AcquireVerified(const ctx::Context& context, const netproxy::Client& client, const AcquireSpec& spec) {
  const std::string integrity = spec.prefix + "_VERIFY_INTEGRITY";
  const std::string network = spec.prefix + "_ACQUIRE_NETWORK";
  Result<std::string> expected = FetchSums(context, client, spec.sums_url, spec.asset, spec.sums_timeout, spec.sums_cap);
  if (!expected) {
    return Fail(Coded(FetchErrorKind(expected.error()) == kFetchIntegrity ? integrity : network, expected.error()));
  }
  // A retry of the same URL finds and resumes the part.
  const std::string key = sha256::Sha256Hex(spec.asset_url).substr(0, 16);
  const std::filesystem::path part = spec.staging / (key + ".part");
  Acquired out{spec.staging / (key + spec.payload_ext), ""};
  sha256::Sha256 hash;
  Result<int64_t> streamed =
      StreamToPart(context, client, spec.asset_url, part, hash, spec.acquire_timeout, spec.download_cap);
  if (!streamed) {
    if (FetchErrorKind(streamed.error()) == kFetchIntegrity) {
      (void)::unlink(part.c_str());
      return Fail(Coded(integrity, streamed.error()));
    }
    const char* what = IsTimeoutErr(streamed.error()) ? "acquire timeout" : "acquire";
    return Fail(Coded(network, errors::WrapText(fmt::format("{} {}: {}", what, spec.asset_url, streamed.error().Text()),
                                                streamed.error())));
  }
  out.digest = hash.HexDigest();
  if (::rename(part.c_str(), out.payload.c_str()) != 0) {
    return Fail(Coded(spec.prefix + "_STORE_IO", errors::PathErrno("rename", part.string(), errno)));
  }
  if (ascii::Lower(*expected) != out.digest) {
    (void)::unlink(out.payload.c_str());
    return Fail(Coded(integrity, fmt::format("mirror-consistent sha256 mismatch for {}: SHA256SUMS endorses {}, "
                                             "delivered bytes hash to {}",
                                             spec.asset, *expected, out.digest)));
  }
  return out;
}

}  // namespace zolt::mirrorlane
