#include "shell/assetserver/html.h"

#include <gumbo.h>

#include <memory>

namespace zolt::assetserver {
namespace {

bool IsVoid(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_BR:
    case GUMBO_TAG_COL: case GUMBO_TAG_EMBED: case GUMBO_TAG_FRAME: case GUMBO_TAG_HR: case GUMBO_TAG_IMG:
    case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM:
    case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// Text inside these elements is written as it stands.
bool IsRawText(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME: case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT: case GUMBO_TAG_NOSCRIPT:
      return true;
    default:
      return false;
  }
}

void Escape(std::string& out, std::string_view text, bool attribute) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else if (attribute && c == '"') {
      out += "&quot;";
    } else if (!attribute && c == '<') {
      out += "&lt;";
    } else if (!attribute && c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
}

std::string TagName(const GumboElement& element) {
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
    // SVG keeps its mixed-case names (foreignObject).
    if (const char* svg = gumbo_normalize_svg_tagname(&piece); svg != nullptr) return svg;
  }
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  std::string name(piece.data, piece.length);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

class Writer {
 public:
  explicit Writer(const std::vector<std::string>& scripts) : scripts_(scripts) {}

  void Children(const GumboVector& children, bool raw) {
    for (unsigned i = 0; i < children.length; ++i) Node(*static_cast<const GumboNode*>(children.data[i]), raw);
  }

  void Node(const GumboNode& node, bool raw) {
    switch (node.type) {
      case GUMBO_NODE_DOCUMENT:
        Children(node.v.document.children, false);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        Element(node.v.element);
        break;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        if (raw) {
          out_ += node.v.text.text;
        } else {
          Escape(out_, node.v.text.text, false);
        }
        break;
      case GUMBO_NODE_CDATA:
        out_ += "<![CDATA[";
        out_ += node.v.text.text;
        out_ += "]]>";
        break;
      case GUMBO_NODE_COMMENT:
        out_ += "<!--";
        out_ += node.v.text.text;
        out_ += "-->";
        break;
    }
  }

  void Element(const GumboElement& element) {
    const std::string name = TagName(element);
    out_ += '<';
    out_ += name;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      out_ += ' ';
      out_ += attr->name;
      out_ += "=\"";
      Escape(out_, attr->value, true);
      out_ += '"';
    }
    out_ += '>';
    if (IsVoid(element.tag)) return;
    if (element.tag == GUMBO_TAG_HEAD && !head_done_) {
      head_done_ = true;
      for (const std::string& src : scripts_) {
        out_ += "<script src=\"";
        Escape(out_, src, true);
        out_ += "\"></script>";
      }
    }
    Children(element.children, IsRawText(element.tag));
    out_ += "</";
    out_ += name;
    out_ += '>';
  }

  std::string& out() { return out_; }
  bool head_done() const { return head_done_; }

 private:
  const std::vector<std::string>& scripts_;
  std::string out_;
  bool head_done_ = false;
};

struct OutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

}  // namespace

Result<std::string> ProcessIndexHTML(std::string_view html, const std::vector<std::string>& script_srcs) {
  std::unique_ptr<GumboOutput, OutputDeleter> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  if (!output) return Fail("cannot find head in HTML");
  Writer writer(script_srcs);
  const GumboDocument& document = output->document->v.document;
  if (document.has_doctype) {
    writer.out() += "<!DOCTYPE ";
    writer.out() += document.name;
    writer.out() += '>';
  }
  writer.Node(*output->document, false);
  if (!writer.head_done()) return Fail("cannot find head in HTML");
  return std::move(writer.out());
}

}  // namespace zolt::assetserver
