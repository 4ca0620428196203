#include "backend/adapters/redact/redact.h"

#include <string>

#include <gtest/gtest.h>

namespace zolt::redact {
namespace {

// 64 base64 characters, as one line of a key body.
const std::string kBodyLine = "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun";

TEST(RedactFreeText, ReplacesSecretsAndKeepsTheirSurroundings) {
  const std::string pem_escaped = "-----BEGIN RSA PRIVATE KEY-----\\n" + kBodyLine + "\\n" + kBodyLine +
                                  "\\nVw==\\n-----END RSA PRIVATE KEY-----";
  const std::string pem_lines = "-----BEGIN ENCRYPTED PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\n"
                                "DEK-Info: AES-128-CBC,0123\r\n\r\n" +
                                kBodyLine + "\r\n" + kBodyLine + "\r\n-----END ENCRYPTED PRIVATE KEY-----";
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"authorization header with a bearer token", "Authorization: Bearer abc.DEF-123_x~y+z/w==",
       "Authorization: [redacted]"},
      {"quoted authorization field stops at its closing quote", R"({"Authorization": "Basic dXNlcjpwdw==", "n": 1})",
       R"({"Authorization": [redacted], "n": 1})"},
      {"bearer outside a header keeps the word", "retry with bearer abcDEF123== now",
       "retry with bearer [redacted] now"},
      {"private key block joined by escaped line breaks", R"({"key":")" + pem_escaped + R"(\n","x":1})",
       R"({"key":"[redacted]\n","x":1})"},
      {"private key block with headers and real line breaks", "key:\n" + pem_lines + "\nnext",
       "key:\n[redacted]\nnext"},
      {"private key block without its end line", "-----BEGIN PRIVATE KEY-----\n" + kBodyLine + "\ntail end",
       "[redacted]\ntail end"},
      {"public key block stays", "-----BEGIN PUBLIC KEY-----\n" + kBodyLine,
       "-----BEGIN PUBLIC KEY-----\n" + kBodyLine},
      {"password in a query keeps the next pair", "GET /login?user=bob&password=hunter2&x=1",
       "GET /login?user=bob&password=[redacted]&x=1"},
      {"quoted token value in JSON", R"({"access_token": "abc\"123", "ok": true})",
       R"({"access_token": [redacted], "ok": true})"},
      {"quoted value open to the end of the line", "api-key = 'abc def\nnext", "api-key = [redacted]\nnext"},
      {"e-mail address", "mail jane.doe+x@example.org today", "mail [redacted] today"},
      {"URL user information", "clone https://alice:s3cret@git.example.com/r.git ok",
       "clone https://[redacted]@git.example.com/r.git ok"},
      {"OpenAI key", "key sk-proj-abcdefghijkl1234 used", "key [redacted] used"},
      {"Slack bot token", "xoxb-1234-5678-abcdefghij12-x9", "[redacted]"},
      {"Slack app token", "xapp-1-A0123-abcdefghij1234", "[redacted]"},
      {"GitHub token", "(ghp_abcdefghij0123456789)", "([redacted])"},
      {"GitHub fine-grained token", "github_pat_11ABCDEFG0123456789_abcdefghij", "[redacted]"},
      {"GitLab token", "glpat-abcdefghij0123456789", "[redacted]"},
      {"Google API key", "AIzaSyA-abcdefghij0123456789", "[redacted]"},
      {"AWS access key id", "id=AKIAABCDEFGHIJKLMNOP.", "id=[redacted]."},
      {"AWS-like id of the wrong length stays", "AKIAABCDEFGHIJKLMNOPQ", "AKIAABCDEFGHIJKLMNOPQ"},
      {"Groq key", "gsk_abcdefghij0123456789", "[redacted]"},
      {"Hugging Face token", "hf_abcdefghij0123456789", "[redacted]"},
      {"Lark tenant token", "t-g1044ab0cdefghijklmnopqrstuv", "[redacted]"},
      {"JSON Web Token", "jwt eyJhbGciOi.eyJzdWIiOjEy.c2lnbmF0dXJl end", "jwt [redacted] end"},
      {"secret next to bytes that are not UTF-8", "password=ab\xff" "cd rest", "password=[redacted] rest"},
      {"plain text stays", "\xe4\xbd\xa0\xe5\xa5\xbd, nothing to hide: 42", "\xe4\xbd\xa0\xe5\xa5\xbd, nothing to hide: 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactFreeText(c.in), c.out);
  }
}

TEST(RedactFreeText, StepsCanBeTakenApart) {
  const std::string url = "https://alice:pw@example.com/x";
  EXPECT_EQ(RedactURLUserinfo(url), "https://[redacted]@example.com/x");
  // Without the URL step the password and host read as an e-mail address.
  EXPECT_EQ(RedactSecrets(url), "https://alice:[redacted]/x");
  EXPECT_EQ(RedactFreeText(url), "https://[redacted]@example.com/x");
  EXPECT_EQ(RedactURLUserinfo("token=abc"), "token=abc");
}

TEST(RedactLocalPaths, ReplacesHomeProfileNamesAndAccounts) {
  const struct {
    const char* name;
    std::string text;
    std::string home;
    std::vector<std::string> accounts;
    std::string out;
  } cases[] = {
      {"home holding a space", R"(open C:\Users\John Smith\Documents\a.txt failed)", R"(C:\Users\John Smith)", {},
       R"(open ~\Documents\a.txt failed)"},
      {"home matched in any letter case", R"(c:/users/john smith/x)", R"(C:\Users\John Smith)", {}, "~/x"},
      {"profile under another drive", "D:/Users/Jane Doe/x.txt", R"(C:\Users\John Smith)", {},
       "D:/Users/[redacted]/x.txt"},
      {"profile name before a comma", R"(saved to E:\Users\kim, done)", "", {}, R"(saved to E:\Users\[redacted], done)"},
      {"home directory of another system", "log at /home/jane/project/x.log", "", {},
       "log at /home/[redacted]/project/x.log"},
      {"slash-rooted users folder after a quote", R"(path="/Users/Ann Lee/a")", "", {}, R"(path="/Users/[redacted]/a")"},
      {"slash-rooted home path", "cd /home/john doe/src", "/home/john doe", {}, "cd ~/src"},
      {"home at the end of the text", "HOME=/home/john doe", "/home/john doe", {}, "HOME=~"},
      {"account name as a path element", "/srv/bob/data and /srv/bob/bob/x", "", {"bob"},
       "/srv/[redacted]/data and /srv/[redacted]/[redacted]/x"},
      {"account name inside a longer element stays", "/srv/bobby/data", "", {"bob"}, "/srv/bobby/data"},
      {"bare drive root has no home pattern", R"(C:\tmp\x)", R"(C:\)", {}, R"(C:\tmp\x)"},
      {"one-character and slashed account names are ignored", "/srv/b/x /srv/a/b/y", "", {"b", "a/b", " "},
       "/srv/b/x /srv/a/b/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactLocalPaths(c.text, c.home, c.accounts), c.out);
  }
}

TEST(ClampDisplayRunes, CutsWithoutSplittingACharacter) {
  const struct {
    std::string text;
    int n;
    std::string out;
  } cases[] = {
      {"hello world", 5, "hello\xe2\x80\xa6"},
      {"hello world", 6, "hello\xe2\x80\xa6"},  // The trailing space goes.
      {"hello world", 11, "hello world"},
      {"hello world", 0, "hello world"},
      {"hello world", -3, "hello world"},
      {"\xc3\xa9", 1, "\xe2\x80\xa6"},
      {"a\xe4\xb8\xad\xe6\x96\x87", 3, "a\xe2\x80\xa6"},
      {"a\xe4\xb8\xad\xe6\x96\x87", 4, "a\xe4\xb8\xad\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.n));
    EXPECT_EQ(ClampDisplayRunes(c.text, c.n), c.out);
  }
  EXPECT_EQ(RedactDisplayField("mail a.b@example.com please", 10), "mail [reda\xe2\x80\xa6");
}

TEST(IsSensitiveReportExtraKey, MatchesSecretLikeKeyNames) {
  const struct {
    std::string key;
    bool sensitive;
  } cases[] = {
      {"api_key", true}, {"Access-Token", true}, {"user.pwd", true}, {"author", true},
      {"AUTH", true}, {"client secret", true}, {"db.Pass_Wd", true}, {"Authorization", true},
      {"TO\xe2\x84\xaa" "EN", true},  // KELVIN SIGN lowers to "k".
      {"count", false}, {"path", false}, {"api", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IsSensitiveReportExtraKey(c.key), c.sensitive);
  }
}

}  // namespace
}  // namespace zolt::redact
