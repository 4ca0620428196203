#include "backend/adapters/cliinstall/installtask/mirror_engine.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/netproxy/http.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/secretfile/secretfile.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::cliinstall::installtask {
namespace {

// Redirects a fetch may follow; the fourth is refused.
constexpr size_t kMaxMirrorRedirects = 3;

const Error& ErrArchiveIdle() {
  static const Error err = errors::New("archive idle timeout");  // One identity for the whole process.
  return err;
}

// Wraps a body so that each read must deliver within `idle`. The read runs on
// a named task; when the limit passes or the context ends first, the request
// is cancelled (which ends the read promptly) and its outcome awaited, so no
// read outlives the call and the caller's buffer.
class IdleReader {
 public:
  IdleReader(netproxy::Body& body, ctx::Context context, ctx::Canceler cancel_request, std::chrono::nanoseconds idle)
      : body_(body), context_(std::move(context)), cancel_request_(std::move(cancel_request)), idle_(idle) {}

  Result<size_t> Read(std::span<char> out) {
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Result<size_t>> outcome;
    };
    auto slot = std::make_shared<Slot>();
    safego::Go("cliinstall-idle-read", [slot, out, body = &body_] {
      Result<size_t> got = body->Read(out);
      std::lock_guard lock(slot->mu);
      slot->outcome = std::move(got);
      slot->cv.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + idle_;
    std::optional<Error> stop;
    std::unique_lock lock(slot->mu);
    while (!slot->outcome) {
      if (std::chrono::steady_clock::now() >= deadline) {
        stop = ErrArchiveIdle();
        break;
      }
      if (auto err = context_.Err()) {
        stop = *err;
        break;
      }
      // Short slices so the end of the context is seen without a waker of its own.
      slot->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
    if (!stop) return std::move(*slot->outcome);
    lock.unlock();
    cancel_request_();
    lock.lock();
    slot->cv.wait(lock, [&] { return slot->outcome.has_value(); });
    return Fail(*stop);
  }

 private:
  netproxy::Body& body_;
  ctx::Context context_;
  ctx::Canceler cancel_request_;
  std::chrono::nanoseconds idle_;
};

netproxy::Client MirrorClient(std::shared_ptr<netproxy::RoundTripper> transport, const mirrorlane::Origin& origin,
                              const std::string& lane) {
  return netproxy::Client(std::move(transport), std::chrono::nanoseconds{0},
                          [origin, lane](netproxy::Request& next, std::span<const netproxy::Request> via) -> Result<void> {
                            if (via.size() > kMaxMirrorRedirects) return Fail("too many redirects");
                            return origin.ValidateRequestURL(next.url, lane);
                          });
}

Result<netproxy::Request> MirrorRequest(const ctx::Context& context, const std::string& url, std::string_view accept) {
  netproxy::Request request = TRY(netproxy::NewRequest(context, "GET", url));
  request.header.Set("Accept", std::string(accept));
  request.header.Set("Cache-Control", "no-cache");
  return request;
}

// --- Lane file decoding ------------------------------------------------------

Result<std::string> TextOf(const nlohmann::json& object, const char* key) {
  if (!object.contains(key) || object[key].is_null()) return std::string();
  if (!object[key].is_string()) return Fail(fmt::format("{}: want a string", key));
  return object[key].get<std::string>();
}

Result<int64_t> IntOf(const nlohmann::json& object, const char* key) {
  if (!object.contains(key) || object[key].is_null()) return int64_t{0};
  if (!object[key].is_number_integer()) return Fail(fmt::format("{}: want an integer", key));
  return object[key].get<int64_t>();
}

Result<nlohmann::json> ParseObject(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail("invalid JSON");
  if (!doc.is_object()) return Fail("want a JSON object");
  return doc;
}

Result<lanes::MirrorState> DecodeState(std::string_view text) {
  const nlohmann::json doc = TRY(ParseObject(text));
  lanes::MirrorState state;
  state.schema = TRY(IntOf(doc, "schema"));
  state.lane = TRY(TextOf(doc, "lane"));
  state.latest = TRY(TextOf(doc, "latest"));
  if (doc.contains("versions") && !doc["versions"].is_null()) {
    if (!doc["versions"].is_array()) return Fail("versions: want an array");
    for (const nlohmann::json& v : doc["versions"]) {
      if (!v.is_object()) return Fail("versions: want objects");
      lanes::MirrorVersion version;
      version.tag = TRY(TextOf(v, "tag"));
      version.recorded_at = TRY(TextOf(v, "recordedAt"));
      if (v.contains("forceUpdate") && !v["forceUpdate"].is_null()) {
        if (!v["forceUpdate"].is_boolean()) return Fail("forceUpdate: want a bool");
        version.force_update = v["forceUpdate"].get<bool>();
      }
      if (v.contains("assets") && !v["assets"].is_null()) {
        if (!v["assets"].is_object()) return Fail("assets: want an object");
        for (const auto& [name, a] : v["assets"].items()) {
          if (!a.is_object()) return Fail("assets: want objects");
          version.assets[name] = lanes::MirrorAsset{TRY(TextOf(a, "sha256")), TRY(IntOf(a, "size"))};
        }
      }
      state.versions.push_back(std::move(version));
    }
  }
  return state;
}

Result<lanes::MirrorMarker> DecodeMarker(std::string_view text) {
  const nlohmann::json doc = TRY(ParseObject(text));
  lanes::MirrorMarker marker;
  const auto optional_text = [&](const char* key) -> Result<std::optional<std::string>> {
    if (!doc.contains(key) || doc[key].is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(TextOf(doc, key)));
  };
  marker.lane = TRY(optional_text("lane"));
  marker.tag = TRY(optional_text("tag"));
  marker.promoted_at = TRY(optional_text("promotedAt"));
  if (doc.contains("promoted") && !doc["promoted"].is_null()) {
    if (!doc["promoted"].is_array()) return Fail("promoted: want an array");
    for (const nlohmann::json& key : doc["promoted"]) {
      if (!key.is_string()) return Fail("promoted: want strings");
      marker.promoted.push_back(key.get<std::string>());
    }
  }
  return marker;
}

std::string WithoutLeadingV(std::string_view tag) {
  if (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(tag);
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

MirrorEngine::MirrorEngine(lanes::LaneContract contract, std::map<std::string, mirrorlane::Origin> origins,
                           std::shared_ptr<netproxy::RoundTripper> transport, MirrorTimeouts timeouts,
                           TempFactory new_archive_temp)
    : contract_(std::move(contract)),
      origins_(std::move(origins)),
      transport_(std::move(transport)),
      timeouts_(timeouts),
      new_archive_temp_(std::move(new_archive_temp)) {}

Result<std::string> MirrorEngine::Fetch(const ctx::Context& context, const mirrorlane::Origin& origin,
                                        const std::string& url, std::string_view accept, int64_t cap) const {
  const netproxy::Client client = MirrorClient(transport_, origin, contract_.LaneID());
  netproxy::Response response = TRY(client.Do(TRY(MirrorRequest(context, url, accept))));
  if (response.status != 200) {
    netproxy::DrainAndClose(response.body.get());
    return Fail(fmt::format("HTTP {}", response.status));
  }
  if (response.content_length > cap) return Fail(fmt::format("Content-Length {} exceeds {}", response.content_length, cap));
  std::string body;
  char buf[32 * 1024];
  while (true) {
    const size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(cap + 1) - body.size());
    const size_t n = TRY(response.body->Read(std::span<char>(buf, want)));
    if (n == 0) break;
    body.append(buf, n);
    if (static_cast<int64_t>(body.size()) > cap) return Fail(fmt::format("chunked body exceeds {}", cap));
  }
  return body;
}

Result<MirrorEngine::Archive> MirrorEngine::FetchArchive(const ctx::Context& context, const mirrorlane::Origin& origin,
                                                         const std::string& url, int64_t expected, int64_t cap) const {
  if (expected < 1 || expected > cap) return Fail("archive expected size exceeds hard cap");
  if (!new_archive_temp_) return Fail("archive temp factory is not configured");
  Result<sys::File> made = new_archive_temp_();
  if (!made) return Fail(errors::WrapText(fmt::format("create archive temp: {}", made.error().Text()), made.error()));
  sys::File file = std::move(*made);
  const std::string path = file.name();
  bool keep = false;
  struct Cleanup {
    sys::File& file;
    const std::string& path;
    bool& keep;
    ~Cleanup() {
      if (file.valid()) (void)file.Close();
      if (!keep) (void)::unlink(path.c_str());
    }
  } cleanup{file, path, keep};

  // The idle limit ends a stalled read by cancelling this request.
  const ctx::Cancelable request_scope = ctx::WithCancel(context);
  const netproxy::Client client = MirrorClient(transport_, origin, contract_.LaneID());
  netproxy::Response response = TRY(client.Do(TRY(MirrorRequest(request_scope.context, url, "*/*"))));
  if (response.status != 200) {
    netproxy::DrainAndClose(response.body.get());
    return Fail(fmt::format("HTTP {}", response.status));
  }
  if (response.content_length > expected) return Fail("archive Content-Length exceeds boundary");

  std::optional<IdleReader> idle;
  if (timeouts_.archive_idle > std::chrono::nanoseconds::zero()) {
    idle.emplace(*response.body, context, request_scope.cancel, timeouts_.archive_idle);
  }
  sha256::Sha256 hasher;
  const int64_t limit = std::min(expected, cap) + 1;
  int64_t copied = 0;
  std::vector<char> buf(256 * 1024);
  while (copied < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - copied));
    const std::span<char> out(buf.data(), want);
    Result<size_t> n = idle ? idle->Read(out) : response.body->Read(out);
    if (!n) {
      // A read cut short by the archive's own deadline reports that deadline.
      if (auto err = context.Err(); err && !errors::Is(n.error(), ErrArchiveIdle())) return Fail(*err);
      return Fail(n.error());
    }
    if (*n == 0) break;
    const std::string_view chunk(buf.data(), *n);
    TRY(file.Write(chunk));
    hasher.Update(chunk);
    copied += static_cast<int64_t>(*n);
  }
  if (copied != expected) return Fail(fmt::format("archive actual size {}: want {}", copied, expected));
  if (Result<void> closed = file.Close(); !closed) {
    return Fail(errors::WrapText(fmt::format("close archive temp: {}", closed.error().Text()), closed.error()));
  }
  keep = true;
  return Archive{path, copied, hasher.HexDigest()};
}

const mirrorlane::Origin& MirrorEngine::OriginOf(std::string_view cdn_id) const {
  static const mirrorlane::Origin kNoOrigin;  // Shared, immutable: the zero origin.
  const auto found = origins_.find(std::string(cdn_id));
  return found != origins_.end() ? found->second : kNoOrigin;
}

Result<std::string> MirrorEngine::LaneURL(std::string_view cdn_id, const std::vector<std::string>& segments) const {
  return OriginOf(cdn_id).ObjectURL(contract_.LaneID(), segments);
}

Result<MirrorTransaction> MirrorEngine::Attempt(const ctx::Context& context, std::string_view cdn_id,
                                                std::string_view asset_name, bool download) const {
  const mirrorlane::Origin& origin = OriginOf(cdn_id);
  const std::string& lane = contract_.LaneID();

  MirrorTransaction tx;
  lanes::MirrorRelease release;
  {
    // The three small fetches share one budget, released before the archive.
    const ctx::Cancelable meta = ctx::WithTimeout(context, timeouts_.metadata_transaction);
    struct Release {
      const ctx::Canceler& cancel;
      ~Release() { cancel(); }
    } release_meta{meta.cancel};

    const std::string state_url = TRY(origin.ObjectURL(lane, {"metadata.json"}));
    Result<std::string> state_text = Fetch(meta.context, origin, state_url, "application/json", kMirrorMetadataCap);
    if (!state_text) return Fail(errors::WrapText("metadata: " + state_text.error().Text(), state_text.error()));
    Result<lanes::MirrorState> state = DecodeState(*state_text);
    if (!state) return Fail(errors::WrapText("metadata decode: " + state.error().Text(), state.error()));
    release = TRY(lanes::ValidateMirrorState(contract_, *state));

    std::string asset(asset_name);
    if (asset.find("{version}") != std::string::npos) asset = ReplaceAll(asset, "{version}", WithoutLeadingV(release.tag));
    if (asset.empty() && !release.contract_assets.empty()) asset = release.contract_assets.front();
    const auto selected = release.assets.find(asset);
    if (selected == release.assets.end()) {
      return Fail(fmt::format("selected asset {} outside lane contract", quote::Quote(asset)));
    }

    Result<std::string> marker_url = origin.ObjectURL(lane, {"releases", release.tag, "_complete"});
    if (!marker_url) return Fail(errors::WrapText("marker URL: " + marker_url.error().Text(), marker_url.error()));
    Result<std::string> marker_text = Fetch(meta.context, origin, *marker_url, "application/json", kMirrorMarkerCap);
    if (!marker_text) return Fail(errors::WrapText("marker: " + marker_text.error().Text(), marker_text.error()));
    Result<lanes::MirrorMarker> marker = DecodeMarker(*marker_text);
    if (!marker) return Fail(errors::WrapText("marker decode: " + marker.error().Text(), marker.error()));
    TRY(lanes::ValidateMirrorMarker(contract_, release.tag, *marker));

    Result<std::string> sums_url = origin.ObjectURL(lane, {"releases", release.tag, "SHA256SUMS"});
    if (!sums_url) return Fail(errors::WrapText("sums URL: " + sums_url.error().Text(), sums_url.error()));
    Result<std::string> sums = Fetch(meta.context, origin, *sums_url, "text/plain", kMirrorSumsCap);
    if (!sums) return Fail(errors::WrapText("sums: " + sums.error().Text(), sums.error()));
    TRY(lanes::ValidateMirrorSums(contract_.SumsPolicy(), release.contract_assets, release.assets, *sums));

    tx.lane = lane;
    tx.tag = release.tag;
    tx.asset = asset;
    tx.size = selected->second.size;
    tx.sha256 = selected->second.sha256;
    tx.source_used = contract_.SourceUsed(cdn_id);
    tx.force_update = release.force_update;
  }
  if (!download) return tx;

  Result<std::string> archive_url = origin.ObjectURL(lane, {"releases", tx.tag, tx.asset});
  if (!archive_url) return Fail(errors::WrapText("archive URL: " + archive_url.error().Text(), archive_url.error()));
  const ctx::Cancelable archive_scope = ctx::WithTimeout(context, timeouts_.archive_operation);
  Result<Archive> archive = FetchArchive(archive_scope.context, origin, *archive_url, tx.size,
                                         std::min(tx.size, contract_.ArchiveHardCap(tx.asset)));
  archive_scope.cancel();
  if (!archive) return Fail(archive.error());
  if (archive->bytes != tx.size || archive->sha256 != tx.sha256) {
    (void)::unlink(archive->path.c_str());
    return Fail("actual archive bytes disagree with metadata");
  }
  tx.archive_path = archive->path;
  return tx;
}

MirrorEngine::TempFactory SystemTempArchiveFactory() {
  return [] { return secretfile::CreateTemp("", kMirrorArchiveTempPrefix); };
}

MirrorEngine NewProductionMirrorEngine(lanes::LaneContract contract, MirrorTimeouts timeouts) {
  std::map<std::string, mirrorlane::Origin> origins;
  for (const auto& [id, url] : contract.ApprovedOrigins()) {
    Result<mirrorlane::Origin> origin = mirrorlane::ProductionOrigin(url);
    origins.emplace(id, origin ? std::move(*origin) : mirrorlane::Origin());
  }
  return MirrorEngine(std::move(contract), std::move(origins), mirrorlane::OwnerTransport(), timeouts,
                      SystemTempArchiveFactory());
}

}  // namespace zolt::cliinstall::installtask
