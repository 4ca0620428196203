#include "shell/assetserver/asset_handler.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/random.h"
#include "shell/assetserver/mimetype.h"

namespace zolt::assetserver {
namespace {

const Error ErrNotFound = errors::ErrNotExist;

// Lexical clean of a slash path: no empty, "." or ".." elements; "." when
// nothing is left.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

// Walk order: directory entries by name, a directory's content right after it.
bool WalkBefore(std::string_view a, std::string_view b) {
  for (;;) {
    const std::size_t ea = std::min(a.find('/'), a.size());
    const std::size_t eb = std::min(b.find('/'), b.size());
    const std::string_view pa = a.substr(0, ea), pb = b.substr(0, eb);
    if (pa != pb) return pa < pb;
    if (ea == a.size() || eb == b.size()) return ea == a.size() && eb != b.size();
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

bool IsDir(const Files& files, const std::string& name) {
  if (name == ".") return true;
  const std::string prefix = name + "/";
  auto it = files.lower_bound(prefix);
  return it != files.end() && it->first.starts_with(prefix);
}

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

enum class RangeOutcome { kNone, kRanges, kInvalid, kNoOverlap };

// "bytes=0-9,20-,-5" against a body of `size` bytes.
RangeOutcome ParseRanges(std::string_view header, std::int64_t size, std::vector<ByteRange>& out) {
  if (header.empty()) return RangeOutcome::kNone;
  if (!header.starts_with("bytes=")) return RangeOutcome::kInvalid;
  header.remove_prefix(6);
  bool overlap = false;
  std::size_t start = 0;
  while (start <= header.size()) {
    const std::size_t end = std::min(header.find(',', start), header.size());
    const std::string_view spec = ascii::TrimSpace(header.substr(start, end - start));
    start = end + 1;
    if (spec.empty()) continue;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::kInvalid;
    const std::string_view first = ascii::TrimSpace(spec.substr(0, dash));
    const std::string_view last = ascii::TrimSpace(spec.substr(dash + 1));
    auto number = [](std::string_view text, std::int64_t& value) {
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() && value >= 0;
    };
    ByteRange range;
    if (first.empty()) {
      std::int64_t suffix = 0;
      if (!number(last, suffix)) return RangeOutcome::kInvalid;
      if (suffix == 0) continue;
      suffix = std::min(suffix, size);
      range = {size - suffix, suffix};
    } else {
      std::int64_t from = 0;
      if (!number(first, from)) return RangeOutcome::kInvalid;
      if (from >= size) continue;  // Does not overlap the body.
      std::int64_t to = size - 1;
      if (!last.empty()) {
        if (!number(last, to) || to < from) return RangeOutcome::kInvalid;
        to = std::min(to, size - 1);
      }
      range = {from, to - from + 1};
    }
    overlap = true;
    out.push_back(range);
  }
  if (!overlap) return RangeOutcome::kNoOverlap;
  return RangeOutcome::kRanges;
}

std::string Boundary() {
  unsigned char bytes[15];
  if (!sys::RandomBytes(bytes)) return "3d6b6a416f9b5f1c";
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

class AssetHandler {
 public:
  AssetHandler(std::optional<Files> files, applog::Logger logger)
      : files_(std::move(files)), logger_(std::move(logger)) {}

  void Serve(ResponseWriter& w, const Request& r) const {
    const std::string path = r.Path();
    if (!ascii::EqualFold(r.method, "GET")) {
      w.WriteHeader(405);
      return;
    }
    std::string name = path.starts_with('/') ? path.substr(1) : path;
    name = CleanPath(name);
    logger_.Debug(fmt::format("[AssetHandler] Handling request '{}' (file='{}')", path, name));
    auto served = ServeFile(w, r, path, name);
    if (served) return;
    if (errors::Is(served.error(), ErrNotFound)) {
      w.WriteHeader(404);
      return;
    }
    logger_.Error(fmt::format("[AssetHandler] Unable to handle request '{}': {}", path, served.error().Text()));
    WriteError(w, served.error().Text(), 500);
  }

 private:
  Result<void> ServeFile(ResponseWriter& w, const Request& r, const std::string& path, std::string name) const {
    if (!files_) return Fail(ErrNotFound);
    const bool dir_path = path.empty() || path.ends_with('/');
    if (IsDir(*files_, name)) {
      if (!dir_path) {
        return Fail("a directory has been requested without a trailing slash, please add a trailing slash to your request");
      }
      name = name == "." ? "index.html" : name + "/index.html";
    } else if (dir_path && files_->contains(name)) {
      return Fail("a file has been requested with a trailing slash, please remove the trailing slash from your request");
    }
    auto it = files_->find(name);
    if (it == files_->end()) return Fail(ErrNotFound);
    if (!w.header().Has("Content-Type")) w.header().Set("Content-Type", GetMimetype(name, it->second));
    ServeContent(w, r, it->second);
    return Ok();
  }

  const std::optional<Files> files_;
  const applog::Logger logger_;
};

}  // namespace

Result<std::string> FindPathToFile(const Files& files, std::string_view name) {
  if (files.contains(std::string(name))) return std::string(".");
  std::vector<std::string_view> found;
  for (const auto& [path, content] : files) {
    if (path.ends_with(name)) found.push_back(path);
  }
  if (found.empty()) return Fail(errors::Wrap(errors::ErrNotExist, name));
  std::sort(found.begin(), found.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : WalkBefore(a, b);
  });
  const std::string_view best = found.front();
  return std::string(best.substr(0, best.rfind('/') + 1));
}

Result<Handler> NewAssetHandler(const std::optional<Files>& files, applog::Logger logger) {
  std::optional<Files> rooted;
  if (files) {
    auto dir = FindPathToFile(*files, "index.html");
    if (!dir) {
      if (errors::Is(dir.error(), errors::ErrNotExist)) return Fail("no `index.html` could be found in your Assets fs.FS");
      return Fail(dir.error());
    }
    const std::string root = CleanPath(*dir);
    if (root == ".") {
      rooted = *files;
    } else {
      rooted.emplace();
      for (const auto& [path, content] : *files) {
        if (path.starts_with(root + "/")) rooted->emplace(path.substr(root.size() + 1), content);
      }
    }
  }
  auto handler = std::make_shared<const AssetHandler>(std::move(rooted), std::move(logger));
  return Handler([handler](ResponseWriter& w, const Request& r) { handler->Serve(w, r); });
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view content) {
  const auto size = static_cast<std::int64_t>(content.size());
  // Without an entity tag nothing can match a precondition but "*".
  if (const std::string if_match = r.header.Get("If-Match"); !if_match.empty() && ascii::TrimSpace(if_match) != "*") {
    w.WriteHeader(412);
    return;
  }
  std::string range_header = r.header.Get("Range");
  // If-Range can only name a validator this content does not have.
  if (r.header.Has("If-Range")) range_header.clear();
  std::vector<ByteRange> ranges;
  const bool head = r.method == "HEAD";
  w.header().Set("Accept-Ranges", "bytes");
  switch (ParseRanges(range_header, size, ranges)) {
    case RangeOutcome::kInvalid:
    case RangeOutcome::kNoOverlap:
      w.header().Set("Content-Range", fmt::format("bytes */{}", size));
      WriteError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeOutcome::kNone:
      break;
    case RangeOutcome::kRanges: {
      std::int64_t total = 0;
      for (const ByteRange& range : ranges) total += range.length;
      // Ranges that ask for more than the whole are answered with the whole.
      if (total > size) break;
      if (ranges.size() == 1) {
        const ByteRange& range = ranges.front();
        w.header().Set("Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size));
        w.header().Set("Content-Length", std::to_string(range.length));
        w.WriteHeader(206);
        if (!head) (void)w.Write(content.substr(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.length)));
        return;
      }
      const std::string boundary = Boundary();
      const std::string type = w.header().Get("Content-Type");
      std::string body;
      for (const ByteRange& range : ranges) {
        body += fmt::format("\r\n--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", boundary,
                            range.start, range.start + range.length - 1, size, type);
        body += content.substr(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.length));
      }
      body += fmt::format("\r\n--{}--\r\n", boundary);
      w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      w.header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(206);
      if (!head) (void)w.Write(body);
      return;
    }
  }
  w.header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (!head) (void)w.Write(content);
}

}  // namespace zolt::assetserver
