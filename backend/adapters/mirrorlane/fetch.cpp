#include "backend/adapters/mirrorlane/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/httprange/httprange.h"
#include "backend/primitives/netproxy/transport.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/secretfile/secretfile.h"

namespace zolt::mirrorlane {
namespace {

// Bytes of an unwanted answer read before its connection is given back.
constexpr size_t kDrainBytes = 65536;
// Bytes a download reads and writes at a time.
constexpr size_t kCopyBuffer = 256 * 1024;

Error Fetch(std::string_view kind, Error err) { return errors::Make<FetchError>(std::string(kind), std::move(err)); }

void Drain(netproxy::Body* body) {
  if (body == nullptr) return;
  std::vector<char> buf(16 * 1024);
  size_t left = kDrainBytes;
  while (left > 0) {
    Result<size_t> n = body->Read(std::span<char>(buf.data(), std::min(buf.size(), left)));
    if (!n || *n == 0) break;
    left -= *n;
  }
  body->Close();
}

// Refuses every request outside one origin and lane before the inner
// transport sees it, redirect targets included.
class LaneTransport final : public netproxy::RoundTripper {
 public:
  LaneTransport(std::shared_ptr<netproxy::RoundTripper> inner, Origin origin, std::string lane)
      : inner_(std::move(inner)), origin_(std::move(origin)), lane_(std::move(lane)) {}

  Result<netproxy::Response> RoundTrip(netproxy::Request request) override {
    if (Result<void> ok = origin_.ValidateRequestURL(request.url, lane_); !ok) {
      return Fail(errors::WrapText(
          "mirrorlane: refusing request outside the approved origin/lane: " + ok.error().Text(), ok.error()));
    }
    return inner_->RoundTrip(std::move(request));
  }

 private:
  std::shared_ptr<netproxy::RoundTripper> inner_;
  Origin origin_;
  std::string lane_;
};

Result<netproxy::Request> LaneRequest(const ctx::Context& context, const std::string& url, std::string_view accept) {
  netproxy::Request request = TRY(netproxy::NewRequest(context, "GET", url));
  request.header.Set("Accept", std::string(accept));
  request.header.Set("Cache-Control", "no-cache");
  return request;
}

// The digest of `asset` in a SHA256SUMS text, or nothing.
std::optional<std::string> DigestFor(std::string_view doc, std::string_view asset) {
  while (!doc.empty()) {
    const size_t end = doc.find('\n');
    std::string_view line = ascii::TrimSpace(doc.substr(0, end));
    doc = end == std::string_view::npos ? std::string_view() : doc.substr(end + 1);
    const size_t gap = line.find("  ");
    if (line.empty() || gap == std::string_view::npos) continue;
    std::string_view name = ascii::TrimSpace(line.substr(gap + 2));
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name == asset) return std::string(line.substr(0, gap));
  }
  return std::nullopt;
}

// The total of an unsatisfied range, "bytes */<total>"; -1 for anything else.
int64_t UnsatisfiedTotal(std::string_view header) {
  header = ascii::TrimSpace(header);
  if (!header.starts_with("bytes */")) return -1;
  header.remove_prefix(8);
  int64_t total = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), total);
  return ec == std::errc() && end == header.data() + header.size() ? total : -1;
}

// Hashes the bytes already in `part`.
Result<void> SeedHash(const std::filesystem::path& part, sha256::Sha256& hash) {
  Result<sys::File> file = sys::Open(part, O_RDONLY);
  if (!file) return Fail(errors::WrapText("reopen partial: " + file.error().Text(), file.error()));
  std::vector<char> buf(kCopyBuffer);
  while (true) {
    Result<size_t> n = file->Read(std::span<char>(buf));
    if (!n) return Fail(errors::WrapText("seed digest: " + n.error().Text(), n.error()));
    if (*n == 0) return Ok();
    hash.Update(std::string_view(buf.data(), *n));
  }
}

// The part opened for writing: created anew (owner-only) at offset 0, else
// made owner-only and opened for appending.
Result<sys::File> OpenPrivatePart(const std::filesystem::path& part, int64_t offset) {
  if (offset <= 0) {
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return Fail(errors::PathErrno("remove", part.string(), errno));
    return secretfile::Create(part);
  }
  return secretfile::OpenAppend(part);
}

Result<int64_t> Stream(const ctx::Context& context, const netproxy::Client& client, const std::string& url,
                       const std::filesystem::path& part, sha256::Sha256& hash, std::chrono::nanoseconds timeout,
                       int64_t cap) {
  int64_t offset = 0;
  struct ::stat st {};
  if (::lstat(part.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      std::error_code ec;
      std::filesystem::remove_all(part, ec);
      if (ec) return Fail(fmt::format("remove non-regular partial: {}", ec.message()));
    } else if (st.st_size > 0) {
      offset = st.st_size;
      if (offset > cap) return Fail(errors::WrapText(fmt::format("{}: resumable part {} > {}", ErrDownloadCap.Text(), offset, cap), ErrDownloadCap));
      TRY(SeedHash(part, hash));
    }
  }
  const ctx::Cancelable scope = ctx::WithTimeout(context, timeout);
  struct Release {
    const ctx::Canceler& cancel;
    ~Release() { cancel(); }
  } release{scope.cancel};
  netproxy::Request request = TRY(LaneRequest(scope.context, url, "*/*"));
  if (offset > 0) request.header.Set("Range", fmt::format("bytes={}-", offset));
  netproxy::Response response = TRY(client.Do(std::move(request)));

  int64_t total = -1;
  switch (response.status) {
    case 200:
      if (offset > 0) {
        hash = sha256::Sha256();
        offset = 0;
      }
      total = response.content_length;
      break;
    case 206: {
      Result<httprange::ContentRange> range = httprange::ParseContentRange(response.header.Get("Content-Range"));
      if (!range) return Fail(errors::WrapText("206 response: " + range.error().Text(), range.error()));
      if (range->start != offset) {
        return Fail(fmt::format("206 response starts at byte {}, requested {}", range->start, offset));
      }
      if (response.content_length >= 0) total = response.content_length + offset;
      break;
    }
    case 416: {
      const std::string header = response.header.Get("Content-Range");
      response.body->Close();
      if (offset > 0 && UnsatisfiedTotal(header) == offset) return offset;
      (void)::unlink(part.c_str());
      return Fail(fmt::format(
          "416 response does not confirm the partial is complete (Content-Range {} vs {} bytes on disk); discarded it",
          quote::Quote(header), offset));
    }
    default:
      Drain(response.body.get());
      return Fail(fmt::format("HTTP {}", response.status));
  }
  if (total > cap) {
    return Fail(errors::WrapText(fmt::format("{}: Content-Length {} > {}", ErrDownloadCap.Text(), total, cap),
                                 ErrDownloadCap));
  }
  sys::File file = TRY([&]() -> Result<sys::File> {
    Result<sys::File> opened = OpenPrivatePart(part, offset);
    if (!opened) return Fail(errors::WrapText(fmt::format("open {}: {}", part.string(), opened.error().Text()), opened.error()));
    return opened;
  }());
  std::vector<char> buf(kCopyBuffer);
  int64_t count = offset;
  while (true) {
    Result<size_t> n = response.body->Read(std::span<char>(buf));
    if (!n) {
      (void)file.Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    if (count + static_cast<int64_t>(*n) > cap) {
      (void)file.Close();
      return Fail(errors::WrapText(fmt::format("{}: stream passed {} bytes", ErrDownloadCap.Text(), cap), ErrDownloadCap));
    }
    const std::string_view chunk(buf.data(), *n);
    if (Result<void> wrote = file.Write(chunk); !wrote) {
      (void)file.Close();
      return Fail(wrote.error());
    }
    hash.Update(chunk);
    count += static_cast<int64_t>(*n);
  }
  TRY(file.Close());
  return count;
}

}  // namespace

const Error ErrDownloadCap = errors::New("download exceeds the size hard cap");

Result<std::map<std::string, Origin>> ProductionOrigins() {
  const std::map<std::string, std::string> bases = {{"cn", ZOLT_MIRROR_CN_BASE}, {"global", ZOLT_MIRROR_GLOBAL_BASE}};
  std::map<std::string, Origin> out;
  for (const auto& [id, base] : bases) {
    Result<Origin> origin = ProductionOrigin(base);
    if (!origin) {
      return Fail(errors::WrapText(fmt::format("production origin {}: {}", quote::Quote(id), origin.error().Text()),
                                   origin.error()));
    }
    out.emplace(id, std::move(*origin));
  }
  return out;
}

std::string CDNForRegion(std::string_view region) {
  return ascii::Lower(ascii::TrimSpace(region)) == "cn" ? "cn" : "global";
}

Result<netproxy::Client> Client(std::shared_ptr<netproxy::RoundTripper> transport, const Origin& origin,
                                std::string_view lane, int max_redirects) {
  if (!transport) return Fail("mirrorlane: nil transport; pass the lane's round tripper explicitly");
  if (const auto* standard = dynamic_cast<const netproxy::Transport*>(transport.get());
      standard != nullptr && standard->options().response_header_timeout <= std::chrono::nanoseconds::zero()) {
    return Fail("mirrorlane: transport has no response header timeout; build it once per owner with OwnerTransport");
  }
  TRY(origin.ObjectURL(lane, {}));
  const std::string lane_id(lane);
  auto guarded = std::make_shared<LaneTransport>(std::move(transport), origin, lane_id);
  return netproxy::Client(
      std::move(guarded), std::chrono::nanoseconds{0},
      [origin, lane_id, max_redirects](netproxy::Request& next, std::span<const netproxy::Request> via) -> Result<void> {
        if (static_cast<int>(via.size()) > max_redirects) return Fail("too many redirects");
        return origin.ValidateRequestURL(next.url, lane_id);
      });
}

std::string FetchErrorKind(const Error& err) {
  const FetchError* found = errors::As<FetchError>(err);
  return found != nullptr ? found->kind : std::string();
}

Result<std::string> FetchSums(const ctx::Context& context, const netproxy::Client& client, const std::string& url,
                              std::string_view asset, std::chrono::nanoseconds timeout, int64_t cap) {
  const ctx::Cancelable scope = ctx::WithTimeout(context, timeout);
  struct Release {
    const ctx::Canceler& cancel;
    ~Release() { cancel(); }
  } release{scope.cancel};
  Result<netproxy::Request> request = LaneRequest(scope.context, url, "text/plain");
  if (!request) return Fail(Fetch(kFetchNetwork, request.error()));
  Result<netproxy::Response> response = client.Do(std::move(*request));
  if (!response) return Fail(Fetch(kFetchNetwork, response.error()));
  if (response->status != 200) {
    Drain(response->body.get());
    return Fail(Fetch(kFetchNetwork, errors::New(fmt::format("checksum doc {}: HTTP {}", url, response->status))));
  }
  if (response->content_length > cap) {
    return Fail(Fetch(kFetchIntegrity,
                      errors::New(fmt::format("checksum doc Content-Length {} exceeds {}", response->content_length, cap))));
  }
  std::string body;
  std::vector<char> buf(32 * 1024);
  while (static_cast<int64_t>(body.size()) <= cap) {
    const size_t want = std::min(buf.size(), static_cast<size_t>(cap + 1 - static_cast<int64_t>(body.size())));
    Result<size_t> n = response->body->Read(std::span<char>(buf.data(), want));
    if (!n) return Fail(Fetch(kFetchNetwork, n.error()));
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  if (static_cast<int64_t>(body.size()) > cap) {
    return Fail(Fetch(kFetchIntegrity, errors::New(fmt::format("checksum doc exceeds {} bytes", cap))));
  }
  std::optional<std::string> digest = DigestFor(body, asset);
  if (!digest) return Fail(Fetch(kFetchIntegrity, errors::New(fmt::format("asset {} not found in checksum doc", asset))));
  if (digest->size() != 64) {
    return Fail(Fetch(kFetchIntegrity, errors::New(fmt::format("checksum doc carries a non-sha256 digest for {}", asset))));
  }
  return *digest;
}

Result<int64_t> StreamToPart(const ctx::Context& context, const netproxy::Client& client, const std::string& url,
                             const std::filesystem::path& part, sha256::Sha256& hash, std::chrono::nanoseconds timeout,
                             int64_t cap) {
  Result<int64_t> got = Stream(context, client, url, part, hash, timeout, cap);
  if (got) return got;
  return Fail(Fetch(errors::Is(got.error(), ErrDownloadCap) ? kFetchIntegrity : kFetchNetwork, got.error()));
}

bool IsTimeoutErr(const Error& err) {
  return errors::Is(err, ctx::ErrDeadlineExceeded) || errors::Is(err, errors::ErrIOTimeout) ||
         err.Text().find("timeout awaiting response headers") != std::string::npos;
}

}  // namespace zolt::mirrorlane
