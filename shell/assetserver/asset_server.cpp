#include "shell/assetserver/asset_server.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/utf8/utf8.h"
#include "shell/assetserver/html.h"
#include "shell/assetserver/mimetype.h"

namespace zolt::assetserver {

const Error ErrInvalidOptions = errors::New("AssetServer options invalid: either Assets, Handler or Middleware must be set");

namespace {

constexpr std::string_view kRuntimePath = "/pavix/runtime.js";
constexpr std::string_view kIpcPath = "/pavix/ipc.js";

// Printable as the escaping understands it: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t rune) {
  if (rune == U' ') return true;
  switch (u_charType(static_cast<UChar32>(rune))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

// Sits in front of the real writer while a start page is produced: records
// a 404, or a 200 whose type is HTML, and lets everything else through.
class BodyRecorder final : public ResponseWriter {
 public:
  explicit BodyRecorder(ResponseWriter& real) : real_(real) {}

  Header& header() override { return real_.header(); }

  void WriteHeader(int status) override { Decide(status, {}); }

  Result<void> Write(std::string_view bytes) override {
    Decide(200, bytes);
    if (recording_) {
      body_.append(bytes);
      return Ok();
    }
    return real_.Write(bytes);
  }

  bool recording() const { return recording_; }
  int code() const { return code_; }
  const std::string& body() const { return body_; }

 private:
  void Decide(int status, std::string_view first_bytes) {
    if (wrote_header_) return;
    wrote_header_ = true;
    if (!first_bytes.empty() && !real_.header().Has("Content-Type")) {
      real_.header().Set("Content-Type", DetectContentType(first_bytes));
    }
    code_ = status;
    recording_ = status == 404 ||
                 (status == 200 && real_.header().Get("Content-Type").find("text/html") != std::string::npos);
    if (!recording_) real_.WriteHeader(status);
  }

  ResponseWriter& real_;
  bool wrote_header_ = false;
  bool recording_ = false;
  int code_ = 0;
  std::string body_;
};

constexpr std::string_view kMissingIndexPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>index.html not found</title>
<style>
html, body { height: 100%; margin: 0; }
body { background: rgb(33, 37, 43); color: #fff; display: flex; align-items: center; justify-content: center;
  text-align: center; font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
img { width: 64px; height: 64px; }
</style>
</head>
<body>
<main>
<img alt="" src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAGklEQVR42mNIXP/+PyWYYdSAUQNGDRguBgAAQi3+H07f6oEAAAAASUVORK5CYII=">
<div>index.html not found</div>
<p>Please try reloading the page</p>
</main>
</body>
</html>
)";

}  // namespace

std::string EscapeForScriptString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::DecodedRune decoded = utf8::DecodeRune(text);
    const char32_t rune = decoded.rune;
    text.remove_prefix(decoded.length);
    switch (rune) {
      case U'\\': out += "\\\\"; continue;
      case U'\'': out += "\\'"; continue;
      case U'"': out += "\\\""; continue;
      case U'<': out += "\\u003C"; continue;
      case U'>': out += "\\u003E"; continue;
      case U'&': out += "\\u0026"; continue;
      case U'=': out += "\\u003D"; continue;
      default: break;
    }
    if (rune < 0x20) {
      out += fmt::format("\\u00{:02X}", static_cast<unsigned>(rune));
    } else if (rune >= 0x80 && !IsPrint(rune)) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(rune));
    } else {
      AppendUtf8(out, rune);
    }
  }
  return out;
}

std::string_view MissingIndexPage() { return kMissingIndexPage; }

AssetServer::AssetServer(Handler handler, std::string runtime_js, std::string ipc_js, bool serving_from_disk,
                         applog::Logger logger)
    : handler_(std::move(handler)),
      runtime_js_(std::move(runtime_js)),
      ipc_js_(std::move(ipc_js)),
      serving_from_disk_(serving_from_disk),
      logger_(std::move(logger)) {}

Result<std::unique_ptr<AssetServer>> AssetServer::New(std::string_view bindings_json, Options options,
                                                      bool serving_from_disk, applog::Logger logger,
                                                      RuntimeAssets runtime) {
  if (!options.assets && !options.handler && !options.middleware) return Fail(ErrInvalidOptions);
  Handler handler = TRY(NewAssetHandler(options.assets, logger));
  if (options.middleware) handler = options.middleware(std::move(handler));
  std::string runtime_js;
  if (!bindings_json.empty()) {
    runtime_js = "window.pavixbindings='" + EscapeForScriptString(bindings_json) + "';\n";
  }
  runtime_js += runtime.runtime_desktop_js;
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(handler), std::move(runtime_js),
                                                      std::move(runtime.desktop_ipc), serving_from_disk,
                                                      std::move(logger)));
}

void AssetServer::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (ascii::EqualFold(r.header.Get("Upgrade"), "websocket")) {
    w.WriteHeader(501);
    return;
  }
  if (serving_from_disk_) w.header().Add("Cache-Control", "no-cache");
  if (r.method != "GET") {
    handler_(w, r);
    return;
  }
  const std::string path = r.Path();
  if (path == kRuntimePath) {
    WriteBlob(w, path, runtime_js_);
  } else if (path == kIpcPath) {
    WriteBlob(w, path, ipc_js_);
  } else if (path.empty() || path.ends_with('/') || path.ends_with("/index.html")) {
    ServeStartPage(w, r);
  } else {
    handler_(w, r);
  }
}

void AssetServer::ServeStartPage(ResponseWriter& w, const Request& r) const {
  BodyRecorder recorder(w);
  handler_(recorder, r);
  if (!recorder.recording()) return;
  if (recorder.code() == 404) {
    WriteBlob(w, "index.html", kMissingIndexPage);
    return;
  }
  auto page = ProcessIndexHTML(recorder.body(), {std::string(kIpcPath), std::string(kRuntimePath)});
  if (!page) {
    ServeError(w, page.error(), "Unable to processIndexHTML");
    return;
  }
  WriteBlob(w, "index.html", *page);
}

void AssetServer::WriteBlob(ResponseWriter& w, std::string_view name, std::string_view data) const {
  w.header().Set("Content-Length", std::to_string(data.size()));
  if (w.header().Get("Content-Type").empty()) w.header().Set("Content-Type", GetMimetype(name, data));
  w.WriteHeader(200);
  if (auto written = w.Write(data); !written) {
    ServeError(w, written.error(), fmt::format("Unable to write content {}", name));
  }
}

void AssetServer::ServeError(ResponseWriter& w, const Error& err, std::string_view message) const {
  logger_.Error(fmt::format("[AssetServer] {}: {}", message, err.Text()));
  w.WriteHeader(500);
}

}  // namespace zolt::assetserver
