#include "backend/modules/sessionmcp/webfetch/html_text.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gumbo.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sessionmcp::webfetch {
namespace {

// The first part of a page parsed; doubled until the text is complete.
constexpr size_t kFirstPart = 64 * 1024;
// Nodes this close to the end of a part may read differently once the rest
// of the page follows, so the extraction does not rely on them.
constexpr size_t kPartMargin = 1024;

bool IsSkipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_XMP:
      return true;
    default:
      return false;
  }
}

bool IsBlock(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD: case GUMBO_TAG_BODY: case GUMBO_TAG_TITLE:
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_BR: case GUMBO_TAG_HR: case GUMBO_TAG_PRE:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_LI: case GUMBO_TAG_DL:
    case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_TABLE: case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
      return true;
    default:
      return false;
  }
}

// The link target of an anchor's attributes: the first "href" decides; a
// blank, over-long, in-page, script, data or mail target gives none.
std::string AnchorHrefAttr(const GumboVector& attributes) {
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
    if (std::string_view(attribute->name) != "href") continue;
    const std::string_view target = ascii::TrimSpace(attribute->value);
    if (target.empty() || target.size() > kMaxLinkTargetBytes || target.starts_with('#')) return "";
    const std::string lower = ascii::Lower(target);
    if (lower.starts_with("javascript:") || lower.starts_with("data:") || lower.starts_with("mailto:")) return "";
    return std::string(target);
  }
  return "";
}

struct ParsedPart {
  explicit ParsedPart(std::string_view html) {
    options.max_errors = 0;  // Parse errors are not needed; recording them costs time.
    output = gumbo_parse_with_options(&options, html.data(), html.size());
  }
  ~ParsedPart() { gumbo_destroy_output(&options, output); }
  ParsedPart(const ParsedPart&) = delete;
  ParsedPart& operator=(const ParsedPart&) = delete;

  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = nullptr;
};

// Builds the text from the parsed page, read as the stream of start tags,
// texts and end tags it was written as.
class TextWalk {
 public:
  // `reliable_end`: nodes from this offset on may still change with more of
  // the page; nullopt when the whole page was parsed.
  explicit TextWalk(std::optional<size_t> reliable_end) : reliable_end_(reliable_end) {}

  // The text, or nullopt when it needs more of the page than was parsed.
  std::optional<ExtractedText> Run(const GumboNode* root) {
    struct Frame {
      const GumboNode* node;
      unsigned next_child;
    };
    std::vector<Frame> stack{{root, 0}};
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const GumboNode* node = frame.node;
      const GumboVector* children = Children(node);
      if (frame.next_child == 0 && node->type != GUMBO_NODE_DOCUMENT) {
        if (text_.size() > kMaxTextBytes) return Finish(true);
        if (!Reliable(node)) return std::nullopt;
        Open(node);
        if (children == nullptr) {
          stack.pop_back();
          continue;
        }
      }
      if (children != nullptr && frame.next_child < children->length) {
        const auto* child = static_cast<const GumboNode*>(children->data[frame.next_child++]);
        stack.push_back({child, 0});
        continue;
      }
      if (IsElement(node) && node->v.element.original_end_tag.length > 0) {
        if (text_.size() > kMaxTextBytes) return Finish(true);
        if (reliable_end_ && node->v.element.end_pos.offset >= *reliable_end_) return std::nullopt;
        Close(node->v.element.tag);
      }
      stack.pop_back();
    }
    return Finish(false);
  }

 private:
  static bool IsElement(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
  }
  static const GumboVector* Children(const GumboNode* node) {
    if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
    if (IsElement(node)) return &node->v.element.children;
    return nullptr;
  }

  bool Reliable(const GumboNode* node) const {
    if (!reliable_end_) return true;
    if (IsElement(node)) return node->v.element.start_pos.offset < *reliable_end_;
    if (node->type == GUMBO_NODE_COMMENT) return true;
    const GumboText& text = node->v.text;
    return text.start_pos.offset + text.original_text.length < *reliable_end_;
  }

  void Open(const GumboNode* node) {
    if (IsElement(node)) {
      const GumboElement& element = node->v.element;
      if (IsBlock(element.tag)) pending_break_ = true;
      if (IsSkipped(element.tag)) skipping_ = true;
      if (element.tag == GUMBO_TAG_A && element.attributes.length > 0) link_ = AnchorHrefAttr(element.attributes);
      return;
    }
    if (node->type == GUMBO_NODE_COMMENT || skipping_) return;
    const std::string_view text = utf8::TrimUnicodeSpace(node->v.text.text);
    if (text.empty()) return;
    if (!text_.empty()) text_ += pending_break_ ? '\n' : ' ';
    text_ += text;
    pending_break_ = false;
  }

  void Close(GumboTag tag) {
    if (IsBlock(tag)) pending_break_ = true;
    if (tag == GUMBO_TAG_A && !link_.empty()) {
      text_ += " (" + link_ + ")";
      link_.clear();
    }
    skipping_ = false;
  }

  ExtractedText Finish(bool stopped_early) {
    return {.text = std::string(utf8::TrimUnicodeSpace(text_)), .stopped_early = stopped_early};
  }

  std::optional<size_t> reliable_end_;
  std::string text_;
  bool pending_break_ = false;
  bool skipping_ = false;
  std::string link_;
};

}  // namespace

bool LooksLikeHTML(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  bytes = ascii::TrimSpace(bytes);
  return bytes.starts_with('<');
}

ExtractedText HtmlToText(std::string_view html) {
  size_t part = std::min(html.size(), kFirstPart);
  while (true) {
    const bool whole = part == html.size();
    const ParsedPart parsed(html.substr(0, part));
    const std::optional<size_t> reliable_end =
        whole ? std::nullopt : std::optional<size_t>(part > kPartMargin ? part - kPartMargin : 0);
    if (auto text = TextWalk(reliable_end).Run(parsed.output->document)) return std::move(*text);
    part = std::min(html.size(), part * 2);
  }
}

}  // namespace zolt::sessionmcp::webfetch
