#include "backend/appwiring/quitgate/payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace zolt::quitgate {
namespace {

using nlohmann::json;

TEST(QuitPayload, SnapshotForms) {
  const json full = {{"probeAttempt", 2}, {"generation", 5}, {"workingCount", 3}, {"hostId", "h"}, {"incarnation", "i"}};
  const auto with = [&](const char* key, json value) {
    json out = full;
    out[key] = std::move(value);
    return out;
  };
  json missing_count = full;
  missing_count.erase("workingCount");
  const struct {
    const char* name;
    json args;
    bool decodes;
    std::uint64_t generation = 0;
    std::optional<std::int64_t> working = std::nullopt;
  } cases[] = {
      {"object", json::array({full}), true, 5, 3},
      {"text", json::array({full.dump()}), true, 5, 3},
      {"only the first argument counts", json::array({full, "junk"}), true, 5, 3},
      {"unknown keys ignored", json::array({with("extra", json::object())}), true, 5, 3},
      {"signed integer value", json::array({with("generation", json(std::int64_t{5}))}), true, 5, 3},
      {"largest generation", json::array({with("generation", std::numeric_limits<std::uint64_t>::max())}), true,
       std::numeric_limits<std::uint64_t>::max(), 3},
      {"negative count decodes (the gate refuses it)", json::array({with("workingCount", -4)}), true, 5, -4},
      {"count absent", json::array({missing_count}), true, 5, std::nullopt},
      {"no argument", json::array(), false},
      {"text that is not JSON", json::array({"{\"generation\":"}), false},
      {"text of a list", json::array({"[1,2]"}), false},
      {"a number", json::array({7}), false},
      {"negative generation", json::array({with("generation", -1)}), false},
      {"fractional generation", json::array({with("generation", 1.5)}), false},
      {"generation as text", json::array({with("generation", "5")}), false},
      {"generation beyond 64 bits", json::array({R"({"generation":18446744073709551616})"}), false},
      {"count beyond the signed range",
       json::array({with("workingCount", std::numeric_limits<std::uint64_t>::max())}), false},
      {"fractional count", json::array({with("workingCount", 0.5)}), false},
      {"numeric host id", json::array({with("hostId", 1)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SnapshotPayload> got = DecodePayload<SnapshotPayload>(c.args);
    ASSERT_EQ(got.has_value(), c.decodes);
    if (!got) continue;
    EXPECT_EQ(got->generation, c.generation);
    EXPECT_EQ(got->probe_attempt, 2u);
    EXPECT_EQ(got->working_count, c.working);
    EXPECT_EQ(got->host_id, "h");
    EXPECT_EQ(got->incarnation, "i");
  }
}

TEST(QuitPayload, HostAndReceiptForms) {
  const std::optional<HostPayload> host =
      DecodePayload<HostPayload>(json::array({R"({"hostId":"h","incarnation":"i","generation":4})"}));
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->host_id, "h");
  EXPECT_EQ(host->incarnation, "i");
  EXPECT_EQ(host->generation, 4u);
  const std::optional<HostPayload> bare = DecodePayload<HostPayload>(json::array({{{"hostId", "h"}}}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->incarnation, "");
  EXPECT_FALSE(bare->generation.has_value());
  EXPECT_FALSE(DecodePayload<HostPayload>(json::array({{{"hostId", "h"}, {"generation", -1}}})).has_value());

  const std::optional<ConfirmationReceipt> receipt = DecodePayload<ConfirmationReceipt>(
      json::array({{{"generation", 3}, {"attempt", 9}, {"hostId", "h"}, {"incarnation", "i"}}}));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->generation, 3u);
  EXPECT_EQ(receipt->attempt, 9u);
  EXPECT_FALSE(DecodePayload<ConfirmationReceipt>(json::array({{{"attempt", 0.25}}})).has_value());
  EXPECT_FALSE(DecodePayload<ConfirmationReceipt>(json::array({{{"incarnation", false}}})).has_value());
}

}  // namespace
}  // namespace zolt::quitgate
