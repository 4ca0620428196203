#include <fmt/format.h>

#include "backend/adapters/cfgyaml/config_store.h"
#include "backend/adapters/cfgyaml/internal.h"
#include "backend/adapters/fsio/budgets.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/settingslock/settingslock.h"

namespace zolt::cfgyaml {

const Error ErrInvalidJSON = errors::New("invalid JSON");

namespace internal {
namespace {

using Json = nlohmann::json;
constexpr std::int64_t kDefaultByteBudget = 1024 * 1024;

// Builds the document like the library's own DOM parser, except that every
// number becomes a double (settings values pass through doubles), and keeps
// the parser's message when the text is not JSON.
class DoubleNumberSax {
 public:
  explicit DoubleNumberSax(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_float(static_cast<double>(value), ""); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_float(static_cast<double>(value), ""); }
  bool number_float(Json::number_float_t value, const std::string& text) { return dom_.number_float(value, text); }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return dom_.start_object(size); }
  bool key(std::string& value) { return dom_.key(value); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t size) { return dom_.start_array(size); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    message_ = ex.what();
    return dom_.parse_error(position, token, ex);
  }

  const std::string& message() const { return message_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::string message_;
};

Error DecodeError(std::string_view detail) {
  return errors::WrapText(fmt::format("{}: {}", ErrInvalidJSON.Text(), detail), ErrInvalidJSON);
}

canonjson::EncodeOptions Options() {
  return canonjson::EncodeOptions{.key_order = canonjson::KeyOrder::kSorted,
                                  .escape_html = true,
                                  .escape_line_separators = true,
                                  .indent = std::nullopt};
}

}  // namespace

std::int64_t ByteBudget() { return fsio::Int64BudgetFromEnv("ZOLT_CONFIG_STORE_MAX_BYTES", kDefaultByteBudget); }

bool Blank(std::string_view text) { return ascii::TrimSpace(text).empty(); }

Result<Json> DecodeRoot(std::string_view body) {
  if (Blank(body)) return Json::object();
  Json root;
  DoubleNumberSax sax(root);
  const bool ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return Fail(DecodeError(sax.message().empty() ? "malformed document" : sax.message()));
  if (root.is_null()) return Json::object();
  if (!root.is_object()) return Fail(DecodeError(fmt::format("the document is a {}, not an object", root.type_name())));
  return root;
}

Result<std::string> EncodeCompact(const Json& value) { return canonjson::Encode(value, Options()); }

Result<std::string> EncodeIndented(const Json& value) {
  canonjson::EncodeOptions options = Options();
  options.indent = canonjson::Indent{.prefix = "", .unit = "  "};
  std::string text = TRY(canonjson::Encode(value, options));
  text += '\n';
  return text;
}

}  // namespace internal

Result<void> MutateSettingsRoot(const std::filesystem::path& agent_home, const MutateFunc& mutate) {
  return settingslock::Rewrite(
      agent_home / "settings.json", internal::ByteBudget(),
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        const std::string_view body = current ? std::string_view(*current) : std::string_view();
        nlohmann::json root = TRY_CTX(internal::DecodeRoot(body), "parse settings.json");
        TRY(fsio::ValidateConfigStoreEntries("settings.json", static_cast<std::int64_t>(root.size())));
        const std::string before = TRY(internal::EncodeCompact(root));
        TRY(mutate(root));
        const std::string after = TRY(internal::EncodeCompact(root));
        if (before == after && !internal::Blank(body)) return std::nullopt;
        return TRY(internal::EncodeIndented(root));
      });
}

}  // namespace zolt::cfgyaml
