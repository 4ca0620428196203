// The pure parts of the fetch tool: credential markers, media types, charset
// sniffing and conversion, torn characters and the HTML text extraction.

#include <gtest/gtest.h>

#include <string>

#include "backend/modules/sessionmcp/webfetch/charset.h"
#include "backend/modules/sessionmcp/webfetch/content_type.h"
#include "backend/modules/sessionmcp/webfetch/html_text.h"
#include "backend/modules/sessionmcp/webfetch/webfetch.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sessionmcp::webfetch {
namespace {

TEST(WebCredentialMarker, FoundBehindAnyLayerOfPercentEscapes) {
  const struct {
    const char* name;
    std::string text;
    bool found;
  } cases[] = {
      {"plain", "https://x.test/?k=webcred:api", true},
      {"upper case", "WebCred:KEY", true},
      {"one layer", "%77ebcred:", true},
      {"two layers", "%2577ebcred:", true},
      {"three layers, colon escaped", "%252577ebcred%253A", true},
      {"near miss", "webcred;", false},
      {"broken escape kept", "%zzwebcre%", false},
      {"no marker", "https://example.com/a%20b", false},
      {"over the budget", std::string(8 * 1024 * 1024 + 1, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContainsWebCredentialMarker(c.text), c.found);
  }
  EXPECT_TRUE(ContainsWebCredentialMarkerInArgs("https://x.test/", "GET", {{"X-Key", "%77ebcred:k"}}, ""));
  EXPECT_TRUE(ContainsWebCredentialMarkerInArgs("https://x.test/", "GET", {{"webcred:h", "v"}}, ""));
  EXPECT_TRUE(ContainsWebCredentialMarkerInArgs("https://x.test/", "webcred:", {}, ""));
  EXPECT_TRUE(ContainsWebCredentialMarkerInArgs("https://x.test/", "GET", {}, "a=webcred:b"));
  EXPECT_FALSE(ContainsWebCredentialMarkerInArgs("https://x.test/", "GET", {{"Accept", "text/html"}}, "a=b"));
}

TEST(WebCredentialMarker, PeelsOneLayerAtATime) {
  EXPECT_EQ(DecodeWebCredentialPercentEscapes("%2577%41%zz%4"), std::pair(std::string("%77A%zz%4"), true));
  EXPECT_EQ(DecodeWebCredentialPercentEscapes("no escapes"), std::pair(std::string("no escapes"), false));
  EXPECT_EQ(DecodeWebCredentialPercentEscapes("100% %g0"), std::pair(std::string("100% %g0"), false));
}

TEST(ContentType, RecognisesHTMLTypesOnly) {
  const struct {
    const char* value;
    bool html;
  } cases[] = {
      {"text/html", true},
      {"TEXT/HTML; charset=UTF-8", true},
      {"application/xhtml+xml", true},
      {"text/html; charset=\"gbk\"", true},
      {"text/plain", false},
      {"", false},
      {"text/html; charset", false},
      {"text/html; a=1; a=2", false},
      {"html", false},
      {"text/html;;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsHTMLContentType(c.value), c.html);
  }
}

TEST(Charset, SniffsLikeABrowser) {
  const struct {
    const char* name;
    std::string body;
    std::string content_type;
    std::string encoding;
  } cases[] = {
      {"byte-order mark beats the header", "\xEF\xBB\xBF<p>x", "text/html; charset=gbk", "UTF-8"},
      {"UTF-16LE mark", std::string("\xFF\xFE<\0", 4), "text/html", "UTF-16LE"},
      {"header charset", "<p>x", "text/html; charset=GBK", "GBK"},
      {"latin1 label means windows-1252", "<p>x", "text/html; charset=iso-8859-1", "windows-1252"},
      {"unknown header label falls through to meta", "<meta charset=gbk>", "text/html; charset=nonsense", "GBK"},
      {"meta charset", "<html><head><meta charset=\"gb2312\">", "text/html", "GBK"},
      {"meta pragma", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">", "text/html",
       "windows-1251"},
      {"meta content without the pragma is ignored", "<meta content=\"text/html; charset=gbk\">\xC3\xA9", "text/html",
       "UTF-8"},
      {"meta inside a comment is ignored", "<!-- <meta charset=gbk> --><p>plain", "text/html", "windows-1252"},
      {"meta declaring UTF-16 means UTF-8", "<meta charset=utf-16>", "text/html", "UTF-8"},
      {"non-ASCII UTF-8 without a declaration", "<p>caf\xC3\xA9", "text/html", "UTF-8"},
      {"ASCII only defaults to windows-1252", "<p>cafe", "text/html", "windows-1252"},
      {"invalid UTF-8 defaults to windows-1252", "<p>caf\xE9", "text/html", "windows-1252"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffEncoding(c.body, c.content_type), c.encoding);
  }
}

TEST(Charset, ConvertsToUTF8) {
  const struct {
    const char* name;
    std::string body;
    std::string content_type;
    std::string utf8;
  } cases[] = {
      {"windows-1252", "\x93quoted\x94 caf\xE9 \x80", "text/html; charset=windows-1252",
       "\xE2\x80\x9Cquoted\xE2\x80\x9D caf\xC3\xA9 \xE2\x82\xAC"},
      {"GBK from meta", "<meta charset=gbk>\xD6\xD0\xCE\xC4", "text/html",
       "<meta charset=gbk>\xE4\xB8\xAD\xE6\x96\x87"},
      {"UTF-8 mark dropped", "\xEF\xBB\xBFok", "text/html", "ok"},
      {"bad UTF-8 bytes become U+FFFD", "\xC3\xA9\xFF", "text/html; charset=utf-8", "\xC3\xA9\xEF\xBF\xBD"},
      {"empty stays empty", "", "text/html", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeToUTF8(c.body, c.content_type), c.utf8);
  }
}

TEST(Charset, DecodedHTMLIsCutOnACharacter) {
  // 300,000 two-byte characters in GBK become 900,000 bytes of UTF-8.
  std::string gbk = "<meta charset=gbk>";
  for (int i = 0; i < 300000; ++i) gbk += "\xD6\xD0";
  const std::string out = DecodeToUTF8(gbk, "text/html");
  EXPECT_LE(out.size(), kMaxDecodedBytes);
  EXPECT_GT(out.size(), kMaxDecodedBytes - 4);
  EXPECT_TRUE(utf8::ValidUTF8(out));
}

TEST(TrimTornTailRune, DropsOnlyABrokenLastCharacter) {
  const struct {
    const char* name;
    std::string text;
    std::string kept;
  } cases[] = {
      {"whole", "ab\xE4\xB8\xAD", "ab\xE4\xB8\xAD"},
      {"one of three bytes", "ab\xE4", "ab"},
      {"two of three bytes", "ab\xE4\xB8", "ab"},
      {"three of four bytes", "a\xF0\x9F\x98", "a"},
      {"genuine replacement character", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
      {"at most three bytes", "a\x80\x80\x80\x80", "a\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimTornTailRune(c.text), c.kept);
  }
}

TEST(HtmlToText, ReadsThePageAsText) {
  const struct {
    const char* name;
    std::string html;
    std::string text;
  } cases[] = {
      {"blocks on their own lines", "<h1>Title</h1><p>One <b>bold</b> word</p><div>Next</div>",
       "Title\nOne bold word\nNext"},
      {"scripts, styles and their kin dropped",
       "<p>a</p><script>var x = '<p>no</p>';</script><style>p{}</style><textarea>no</textarea><p>b</p>", "a\nb"},
      {"links followed by their target", "<p>see <a href=\" /guide \">docs</a> now</p>", "see docs (/guide) now"},
      {"in-page, script, data and mail links have no target",
       "<a href=\"#top\">t</a> <a href=\"JavaScript:x()\">j</a> <a href=\"data:x\">d</a> <a href=\"mailto:a@b\">m</a>",
       "t j d m"},
      {"the first href decides", "<a href=\"#x\" href=\"/y\">l</a>", "l"},
      {"an over-long target is left out", "<a href=\"/" + std::string(600, 'x') + "\">long</a>", "long"},
      {"entities decoded", "<p>fish &amp; chips &lt;3</p>", "fish & chips <3"},
      {"comments and doctype ignored", "<!DOCTYPE html><!-- hidden --><p>shown</p>", "shown"},
      {"list items", "<ul><li>one<li>two</ul>", "one\ntwo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExtractedText out = HtmlToText(c.html);
    EXPECT_EQ(out.text, c.text);
    EXPECT_FALSE(out.stopped_early);
  }
}

// A page of `paragraphs` numbered paragraphs of multi-byte text.
std::string LongPage(int paragraphs, std::string head = "") {
  std::string html = "<html><head><title>Long</title></head><body>" + std::move(head);
  for (int i = 0; i < paragraphs; ++i) html += "<p>paragraph " + std::to_string(i) + " \xE6\x97\xA5\xE6\x9C\xAC</p>";
  return html + "</body></html>";
}

TEST(HtmlToText, StopsNearTheTextLimitOnALongPage) {
  const std::string html = LongPage(60000);
  ASSERT_GT(html.size(), 1u << 20);
  const ExtractedText out = HtmlToText(html);
  EXPECT_TRUE(out.stopped_early);
  EXPECT_GT(out.text.size(), kMaxTextBytes);
  EXPECT_LT(out.text.size(), kMaxTextBytes + 64);
  EXPECT_TRUE(out.text.starts_with("Long\nparagraph 0 \xE6\x97\xA5\xE6\x9C\xAC\nparagraph 1 "));
  // Every paragraph up to the stop is whole: the last line is a complete one.
  const std::string last_line = out.text.substr(out.text.rfind('\n') + 1);
  EXPECT_TRUE(last_line.starts_with("paragraph ") && last_line.ends_with("\xE6\x97\xA5\xE6\x9C\xAC")) << last_line;
}

TEST(HtmlToText, ReadsOnWhenTheTextStartsLateInThePage) {
  // 300 KiB of script before any text: the first part parsed holds no text.
  const std::string script = "<script>" + std::string(300 * 1024, 'x') + "</script>";
  const ExtractedText late = HtmlToText(LongPage(60000, script));
  const ExtractedText early = HtmlToText(LongPage(60000));
  EXPECT_TRUE(late.stopped_early);
  EXPECT_EQ(late.text, early.text);
  // A page shorter than the limit is read whole.
  const ExtractedText whole = HtmlToText(LongPage(100, script));
  EXPECT_FALSE(whole.stopped_early);
  EXPECT_TRUE(whole.text.ends_with("paragraph 99 \xE6\x97\xA5\xE6\x9C\xAC"));
}

TEST(LooksLikeHTML, StartsWithMarkup) {
  EXPECT_TRUE(LooksLikeHTML("\xEF\xBB\xBF \n <html>"));
  EXPECT_TRUE(LooksLikeHTML("<p>"));
  EXPECT_FALSE(LooksLikeHTML("plain <p>"));
  EXPECT_FALSE(LooksLikeHTML("  "));
}

}  // namespace
}  // namespace zolt::sessionmcp::webfetch
