#include "backend/adapters/redact/redact.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>
#include <memory>
#include <optional>

#include "backend/adapters/redact/replace_all.h"
#include "backend/contract/errors/panic.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::redact {
namespace {

using internal::ReplaceAll;

struct Rule {
  std::unique_ptr<re2::RE2> re;
  std::string_view rewrite;
};

std::unique_ptr<re2::RE2> Compile(std::string_view pattern) {
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), re2::RE2::Quiet);
  ZOLT_CHECK(re->ok());
  return re;
}

// A private key block; a block cut before its end line is taken as far as
// its body reaches. Separators are white space or the two characters of an
// escaped line break, as inside JSON text.
std::string PrivateKeyBlockPattern() {
  const std::string sep = R"((?:\s|\\[nr]))";
  const std::string label = R"((?:[A-Z0-9]+ )*PRIVATE KEY)";
  const std::string b64 = "[A-Za-z0-9+/=]";
  return "-----BEGIN " + label + "-----" +
         "(?:" + sep + "+(?:" + b64 + R"({16,}|(?:Proc-Type|DEK-Info):[^\r\n\\]*))*)" +
         "(?:(?:" + sep + "+" + b64 + "{1,15})?" + sep + "+-----END " + label + "-----)?";
}

// In order, after the key block: a pattern may rely on an earlier one having taken its part (the
// authorization value goes before the bare bearer credential inside it).
constexpr std::array<std::string_view, 16> kTokenPatterns = {
    R"(\bsk-[A-Za-z0-9_-]{12,})",
    R"((?i)(["']?authorization["']?\s*[:=]\s*)("(?:\\.|[^"\\\n])+"|'(?:\\.|[^'\\\n])+'|["'][^\n]+|[^"'\n][^\n]*))",
    R"((?i)(\bbearer\s+)[A-Za-z0-9\-._~+/]+=*)",
    R"((?im)(["']?(?:api[_-]?key|auth(?:entication)?|token|password|passwd|pwd|secret)["']?\s*[:=]\s*)("(?:\\.|[^"\\\n])+"|'(?:\\.|[^'\\\n])+'|"(?:\\.?|[^"\\\n])*$|'(?:\\.?|[^'\\\n])*$|[^\s"',&]+))",
    R"(\bxox[abeprs]-(?:[A-Za-z0-9]+-)*[A-Za-z0-9]{10,}(?:-[A-Za-z0-9]+)*)",
    R"(\bxapp-(?:[A-Za-z0-9]+-)*[A-Za-z0-9]{10,}(?:-[A-Za-z0-9]+)*)",
    R"(\bgh[pousr]_[A-Za-z0-9_]{10,}\b)",
    R"(\bgithub_pat_[A-Za-z0-9_]{20,}\b)",
    R"(\bglpat-[A-Za-z0-9_-]{20,}\b)",
    R"(\bAIza[A-Za-z0-9_-]{20,}\b)",
    R"(\bAKIA[A-Z0-9]{16}\b)",
    R"(\bgsk_[A-Za-z0-9]{20,})",
    R"(\bhf_[A-Za-z0-9]{20,})",
    R"(\b[tu]-[A-Za-z0-9_]{24,})",
    R"(\beyJ[A-Za-z0-9_-]{7,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)",
    R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})",
};

constexpr std::string_view kSecretRewrite = "${1}[redacted]";

constexpr std::string_view kURLUserinfoPattern =
    R"((?i)\b([a-z][a-z0-9+.-]*://)([^/\s"'<>),;]+@)([^\s"'<>),;]+))";
constexpr std::string_view kURLUserinfoRewrite = "${1}[redacted]@${3}";

constexpr std::string_view kWindowsProfilePattern =
    R"((?im)(\b[a-z]:[\\/]+users[\\/]+)(?:[^\\/\s"'<>|:*?\[\],;)]+(?: [^\\/\s"'<>|:*?\[\],;)]+)*([\\/"'<>|,;)\]]|:(?:\s|$)|\.(?:\s|$)|$)|[^\\/\s"'<>|:*?\[\],;)]+))";
constexpr std::string_view kOtherHomePattern =
    R"((?im)((?:^|[\s"'=(,:\[])/+(?:users|home)/+)(?:[^/\s"'<>:\[\],;)]+(?: [^/\s"'<>:\[\],;)]+)*([\\/"'<>|,;)\]]|:(?:\s|$)|\.(?:\s|$)|$)|[^/\s"'<>:\[\],;)]+))";
constexpr std::string_view kPathRewrite = "${1}[redacted]${2}";

constexpr std::string_view kHomeTerminator = R"(([\\/"'<>|,;:)\]]|\.(?:\s|$)|$))";
constexpr std::string_view kAccountTerminator = R"(([\\/"'\s<>|,;:)\]]|\.(?:\s|$)|$))";

struct Patterns {
  Rule url_userinfo;
  std::vector<Rule> secrets;
  Rule windows_profile;
  Rule other_home;

  Patterns() {
    url_userinfo = {Compile(kURLUserinfoPattern), kURLUserinfoRewrite};
    secrets.push_back({Compile(PrivateKeyBlockPattern()), kSecretRewrite});
    for (const std::string_view pattern : kTokenPatterns) secrets.push_back({Compile(pattern), kSecretRewrite});
    windows_profile = {Compile(kWindowsProfilePattern), kPathRewrite};
    other_home = {Compile(kOtherHomePattern), kPathRewrite};
  }
};

// Compiled once, then only read.
const Patterns& Fixed() {
  static const Patterns patterns;
  return patterns;
}

std::string Apply(const Rule& rule, std::string_view text) { return ReplaceAll(*rule.re, text, rule.rewrite); }

std::string ApplySecrets(std::string text) {
  for (const Rule& rule : Fixed().secrets) text = Apply(rule, text);
  return text;
}

std::string Quoted(std::string_view literal) {
  return re2::RE2::QuoteMeta(re2::StringPiece(literal.data(), literal.size()));
}

// Built per call: the home directory as a path prefix in either separator.
std::optional<std::string> HomePattern(std::string_view home) {
  std::vector<std::string_view> elements;
  std::size_t at = 0;
  while (at < home.size()) {
    const std::size_t next = std::min(home.find_first_of("\\/", at), home.size());
    if (next > at) elements.push_back(home.substr(at, next - at));
    at = next + 1;
  }
  if (elements.size() < 2) return std::nullopt;
  std::string pattern = "(?im)";
  if (home.front() == '\\' || home.front() == '/') pattern += R"([\\/]+)";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) pattern += R"([\\/]+)";
    pattern += Quoted(elements[i]);
  }
  pattern += kHomeTerminator;
  return pattern;
}

std::optional<std::string> AccountPattern(std::string_view account) {
  account = utf8::TrimUnicodeSpace(account);
  if (account.size() <= 1 || account.find_first_of("\\/") != std::string_view::npos) return std::nullopt;
  return std::string(R"((?i)([\\/]))") + Quoted(account) + std::string(kAccountTerminator);
}

std::string ReplaceWith(std::string_view pattern, std::string_view text, std::string_view rewrite) {
  const re2::RE2 re(re2::StringPiece(pattern.data(), pattern.size()), re2::RE2::Quiet);
  // Quoted literals always compile; a name too long for the engine's memory
  // budget is left in place rather than failing the whole diagnostic.
  if (!re.ok()) return std::string(text);
  return ReplaceAll(re, text, rewrite);
}

}  // namespace

std::string RedactURLUserinfo(std::string_view text) { return Apply(Fixed().url_userinfo, text); }

std::string RedactSecrets(std::string_view text) { return ApplySecrets(std::string(text)); }

std::string RedactFreeText(std::string_view text) { return ApplySecrets(RedactURLUserinfo(text)); }

std::string RedactLocalPaths(std::string_view text, std::string_view home,
                             const std::vector<std::string>& accounts) {
  std::string out(text);
  if (const std::optional<std::string> pattern = HomePattern(home)) out = ReplaceWith(*pattern, out, "~${1}");
  out = Apply(Fixed().windows_profile, out);
  out = Apply(Fixed().other_home, out);
  for (const std::string& account : accounts) {
    const std::optional<std::string> pattern = AccountPattern(account);
    if (!pattern) continue;
    // A second pass catches a name right after a match of the first, whose
    // separator the first match consumed ("/bob/bob/").
    for (int pass = 0; pass < 2; ++pass) out = ReplaceWith(*pattern, out, kPathRewrite);
  }
  return out;
}

std::string ClampDisplayRunes(std::string_view text, int n) {
  if (n < 1 || text.size() <= static_cast<std::size_t>(n)) return std::string(text);
  auto cut = static_cast<std::size_t>(n);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string_view kept = text.substr(0, cut);
  while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
  std::string out(kept);
  out += "\xE2\x80\xA6";  // …
  return out;
}

std::string RedactDisplayField(std::string_view text, int n) { return ClampDisplayRunes(RedactFreeText(text), n); }

bool IsSensitiveReportExtraKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  while (!key.empty()) {
    const utf8::DecodedRune r = utf8::DecodeRune(key);
    if (r.valid && r.rune >= 0x80) {
      // Some letters lower to ASCII (KELVIN SIGN to "k"): fold them the same way.
      const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.rune)));
      if (lower < 0x80) {
        folded += static_cast<char>(lower);
      } else {
        folded.append(key.substr(0, r.length));
      }
    } else if (r.valid) {
      const char c = static_cast<char>(r.rune);
      if (c != '_' && c != '-' && c != '.' && c != ' ') folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    } else {
      folded += key.front();
    }
    key.remove_prefix(r.length);
  }
  // "auth" alone already covers "authentication" and "authorization".
  static constexpr std::array<std::string_view, 7> kFragments = {"apikey", "auth",   "password", "passwd",
                                                                  "pwd",    "secret", "token"};
  for (const std::string_view fragment : kFragments) {
    if (folded.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zolt::redact
