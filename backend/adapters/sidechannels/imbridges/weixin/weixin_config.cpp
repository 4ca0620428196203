#include "backend/adapters/sidechannels/imbridges/weixin/weixin_config.h"

#include <cstdint>
#include <exception>

#include <yaml-cpp/yaml.h>

#include "backend/primitives/sys/random.h"

namespace zolt::sidechannels::weixinbridge {

namespace {

using Json = nlohmann::ordered_json;

Json ScalarValue(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (node.Tag() == "!") return text;  // Quoted: always a text.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  std::int64_t integer = 0;
  if (YAML::convert<std::int64_t>::decode(node, integer)) return integer;
  double real = 0;
  if (YAML::convert<double>::decode(node, real)) return real;
  return text;
}

Json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& entry : node) out[entry.first.as<std::string>()] = ToJson(entry.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(ToJson(item));
      return out;
    }
    case YAML::NodeType::Scalar:
      return ScalarValue(node);
    default:
      return nullptr;
  }
}

}  // namespace

Result<Json> DecodeYAML(std::string_view text) {
  try {
    return ToJson(YAML::Load(std::string(text)));
  } catch (const std::exception& ex) {
    return Fail(ex.what());
  }
}

Json MergeConfigMaps(const Json& base, const Json& overlay) {
  Json out = base.is_object() ? base : Json::object();
  for (const auto& [key, value] : overlay.items()) {
    if (value.is_object() && out.contains(key) && out[key].is_object()) {
      out[key] = MergeConfigMaps(out[key], value);
    } else {
      out[key] = value;
    }
  }
  return out;
}

Result<std::string> GenWeixinSecret() { return sys::RandomHex(18); }

}  // namespace zolt::sidechannels::weixinbridge
