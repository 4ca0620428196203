#pragma once
// Makes text safe to show, log, export or upload: credentials, keys, tokens,
// e-mail addresses and the user's name in file-system paths become fixed
// markers. Every function is pure and never fails; the fixed patterns are
// compiled once at first use. Any thread.

#include <string>
#include <string_view>
#include <vector>

namespace zolt::redact {

inline constexpr std::string_view kMarker = "[redacted]";

// The user information of URLs, then every known kind of secret (private key
// blocks, provider API keys and tokens, authorization and bearer values,
// values of password-, token- and key-like fields, JSON Web Tokens, e-mail
// addresses) replaced with the marker. What most callers want.
std::string RedactFreeText(std::string_view text);

// The secrets of RedactFreeText without the URL step.
std::string RedactSecrets(std::string_view text);

// Only the URL step: "scheme://user:pass@host" keeps the scheme, "@" and what
// follows; the user information becomes the marker.
std::string RedactURLUserinfo(std::string_view text);

// Replaces, in this order: the home directory `home` (empty: unknown) with "~";
// the profile name under a drive's users folder and under a slash-rooted
// "users" or "home" directory with the marker; then each account name of
// `accounts` (names of at most one byte or holding a slash are ignored) where
// it is an element of a path. Compiles per call: meant for diagnostics.
std::string RedactLocalPaths(std::string_view text, std::string_view home,
                             const std::vector<std::string>& accounts);

// `text` cut to at most `n` bytes without splitting a character, trailing
// spaces removed, then "…" appended (so up to n + 3 bytes). Unchanged when n
// is below 1 or the text fits.
std::string ClampDisplayRunes(std::string_view text, int n);

// ClampDisplayRunes of RedactFreeText.
std::string RedactDisplayField(std::string_view text, int n);

// Whether a key of an error report or settings snapshot names a value that may
// hold a secret: with letters lowered and "_", "-", "." and blanks removed, it
// contains "auth", "apikey", "password", "passwd", "pwd", "secret" or "token".
bool IsSensitiveReportExtraKey(std::string_view key);

}  // namespace zolt::redact
