#include "backend/adapters/nativehost/frames/frames.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/contract/errors/error.h"
#include "testsupport/child_process.h"

namespace zolt::nativehost {
namespace {

// HMAC-SHA256 of `data` computed by the openssl command, independently of the
// code under test. `key` is given as hex so binary keys work too.
std::string OpensslHmacHex(std::string_view key_hex, std::string_view data) {
  auto child = testsupport::SpawnProgram(
      "/usr/bin/openssl", {"dgst", "-sha256", "-mac", "HMAC", "-macopt", fmt::format("hexkey:{}", key_hex)},
      {.pipe_stdin = true, .capture_stdout = true});
  EXPECT_TRUE(child.has_value());
  if (!child) return "";
  EXPECT_TRUE(child->WriteStdin(data).has_value());
  child->CloseStdin();
  auto out = child->ReadStdout();
  EXPECT_TRUE(child->Wait().has_value());
  if (!out) return "";
  // "SHA2-256(stdin)= <hex>\n" (the label differs between versions).
  const auto eq = out->rfind("= ");
  if (eq == std::string::npos) return "";
  std::string hex = out->substr(eq + 2);
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  return hex;
}

std::string OpensslSha256Hex(std::string_view data) {
  auto child = testsupport::SpawnProgram("/usr/bin/openssl", {"dgst", "-sha256"},
                                         {.pipe_stdin = true, .capture_stdout = true});
  EXPECT_TRUE(child.has_value());
  if (!child) return "";
  EXPECT_TRUE(child->WriteStdin(data).has_value());
  child->CloseStdin();
  auto out = child->ReadStdout();
  EXPECT_TRUE(child->Wait().has_value());
  if (!out) return "";
  const auto eq = out->rfind("= ");
  if (eq == std::string::npos) return "";
  std::string hex = out->substr(eq + 2);
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  return hex;
}

constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kLaunch = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kListener = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kBody = R"({"version":1,"op":"watch"})";

TEST(Frames, VectorsMatchTheOpensslCommand) {
  const SecretBytes key = *SecretBytes::FromHex(kKeyHex);
  const std::string body_digest = OpensslSha256Hex(kBody);
  ASSERT_EQ(Digest(kBody), body_digest);

  const std::string request = RequestFrameForPath(kLaunch, kListener, 300, kRecursivePath, kBody);
  EXPECT_EQ(request, fmt::format("zolt-native-host/request/v1\n{}\n{}\n300\nPOST\n/native-host/v1/recursive\n{}",
                                 kLaunch, kListener, body_digest));
  const std::string request_sig = Sign(key, request);
  EXPECT_EQ(request_sig, OpensslHmacHex(kKeyHex, request));

  const std::string answer = R"({"version":1,"op":"ready"})";
  const std::string response = ResponseFrame(request_sig, 409, answer);
  EXPECT_EQ(response, fmt::format("zolt-native-host/response/v1\n{}\n409\n{}", request_sig, OpensslSha256Hex(answer)));
  EXPECT_EQ(Sign(key, response), OpensslHmacHex(kKeyHex, response));

  const std::string event_body = R"({"version":1,"sequence":2,"kind":"heartbeat"})";
  const std::string event = EventFrame(kLaunch, kListener, request_sig, 2, event_body);
  EXPECT_EQ(event, fmt::format("zolt-native-host/event/v1\n{}\n{}\n{}\n2\n{}", kLaunch, kListener, request_sig,
                               OpensslSha256Hex(event_body)));
  EXPECT_EQ(Sign(key, event), OpensslHmacHex(kKeyHex, event));

  const std::string kernel_nonce(64, 'a');
  const std::string desktop_nonce(64, 'b');
  const std::string new_launch = "11111111111111111111111111111111";
  const std::string arm_frame = ArmKeyFrame(kLaunch, 3, new_launch, kListener, kernel_nonce, desktop_nonce);
  EXPECT_EQ(arm_frame, fmt::format("zolt-native-host/arm-key/v1\n{}\n3\n{}\n{}\n{}\n{}", kLaunch, new_launch, kListener,
                                   kernel_nonce, desktop_nonce));
  const SecretBytes arm_key = ArmKey(key, arm_frame);
  const std::string arm_key_hex = OpensslHmacHex(kKeyHex, arm_frame);
  EXPECT_EQ(arm_key.RevealHex(), arm_key_hex);
  // Requests of the new arm are signed with the derived key.
  EXPECT_EQ(Sign(arm_key, request), OpensslHmacHex(arm_key_hex, request));
}

TEST(Frames, ArmKeyIsStableAndDependsOnEveryLine) {
  const SecretBytes root = *SecretBytes::FromHex(kKeyHex);
  const std::string n1(64, '1');
  const std::string n2(64, '2');
  const std::string base = ArmKeyFrame(kLaunch, 1, kListener, kListener, n1, n2);
  EXPECT_EQ(ArmKey(root, base).RevealHex(), ArmKey(root, base).RevealHex());
  EXPECT_EQ(ArmKey(root, base).bytes().size(), 32u);
  const std::string variants[] = {
      ArmKeyFrame(kListener, 1, kListener, kListener, n1, n2), ArmKeyFrame(kLaunch, 2, kListener, kListener, n1, n2),
      ArmKeyFrame(kLaunch, 1, kLaunch, kListener, n1, n2),     ArmKeyFrame(kLaunch, 1, kListener, kLaunch, n1, n2),
      ArmKeyFrame(kLaunch, 1, kListener, kListener, n2, n2),   ArmKeyFrame(kLaunch, 1, kListener, kListener, n1, n1),
  };
  for (const auto& frame : variants) EXPECT_NE(ArmKey(root, frame).RevealHex(), ArmKey(root, base).RevealHex());
}

TEST(Frames, SignatureCheck) {
  const SecretBytes key = *SecretBytes::FromHex(kKeyHex);
  const std::string frame = RequestFrameForPath(kLaunch, kListener, 7, kRecursivePath, kBody);
  const std::string good = Sign(key, frame);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, good);  // The vector has letters in it.
  std::string flipped = good;
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::string offered;
    bool want;
  } cases[] = {
      {"right", good, true},
      {"upper-case hex of the right value", upper, false},
      {"63 characters", good.substr(0, 63), false},
      {"65 characters", good + "0", false},
      {"non-hex character", good.substr(0, 63) + "g", false},
      {"one digit changed", flipped, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidSignature(key, frame, c.offered), c.want);
  }
  // A response signed over another request's signature does not verify.
  const std::string other = Sign(key, RequestFrameForPath(kLaunch, kListener, 8, kRecursivePath, kBody));
  const std::string response_sig = Sign(key, ResponseFrame(good, 200, "{}"));
  EXPECT_TRUE(ValidSignature(key, ResponseFrame(good, 200, "{}"), response_sig));
  EXPECT_FALSE(ValidSignature(key, ResponseFrame(other, 200, "{}"), response_sig));
}

Bootstrap SampleBootstrap(std::size_t dir_length) {
  Bootstrap b;
  b.launch_id = std::string(kLaunch);
  b.listener_id = std::string(kListener);
  b.agent_dir = "/" + std::string(dir_length, 'd');
  b.generation = 4;
  b.endpoint = "http://127.0.0.1:4567/native-host/v1/recursive";
  b.secret = *SecretBytes::FromHex(kKeyHex);
  b.recursive_enabled = true;
  return b;
}

TEST(Frames, BootstrapByteForm) {
  const std::size_t base = BootstrapBytes(SampleBootstrap(0))->size() - 4;
  const std::size_t fill = kBootstrapMaxJSON - base;
  auto exact = BootstrapBytes(SampleBootstrap(fill));
  ASSERT_TRUE(exact.has_value()) << exact.error().Text();
  ASSERT_EQ(exact->size(), 8196u);
  EXPECT_EQ(exact->substr(0, 4), std::string("\x00\x00\x20\x00", 4));
  EXPECT_EQ(exact->substr(4, 13), R"({"version":1,)");
  EXPECT_NE(exact->find(std::string(R"("secretHex":")") + std::string(kKeyHex) + R"(","recursiveEnabled":true})"),
            std::string::npos);
  EXPECT_NE(exact->back(), '\n');

  auto over = BootstrapBytes(SampleBootstrap(fill + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(errors::Is(over.error(), ErrBootstrapOversized));
  EXPECT_EQ(over.error().Text(), "native_bootstrap_oversized");

  auto back = ParseBootstrapBytes(*exact);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->secret.RevealHex(), kKeyHex);
  EXPECT_EQ(back->agent_dir, SampleBootstrap(fill).agent_dir);
  EXPECT_EQ(back->recursive_enabled, std::optional<bool>(true));

  const std::string redacted = SampleBootstrap(0).Redacted();
  EXPECT_EQ(redacted.find(kKeyHex), std::string::npos);
  EXPECT_NE(redacted.find(R"("secretHex":"[redacted]")"), std::string::npos);
}

TEST(Frames, StrictBodyDecoding) {
  const canonjson::Schema schema = canonjson::Schema::Object(
      {{"version"}, {"op"}, {"ready", canonjson::Schema::Object({{"launchId"}})},
       {"protocols", canonjson::Schema::Array(canonjson::Schema())}});
  const struct {
    const char* name;
    std::string body;
    const Error* want;  // Null: accepted.
  } cases[] = {
      {"plain", R"({"version":1,"op":"watch"})", nullptr},
      {"white space after", "{\"version\":1,\"op\":\"watch\"} \n", nullptr},
      {"case variant key", R"({"op":"watch","Op":"watch"})", &ErrUnknownOrDuplicate},
      {"duplicate key", R"({"op":"watch","op":"ready"})", &ErrUnknownOrDuplicate},
      {"unknown key", R"({"op":"watch","extra":1})", &ErrUnknownOrDuplicate},
      {"null record", R"({"op":"watch","ready":null})", &ErrInvalidJSONObject},
      {"null list", R"({"op":"negotiate","protocols":null})", &ErrInvalidJSONArray},
      {"null scalar", R"({"op":null})", &ErrInvalidJSONValue},
      {"list where record", R"({"ready":[]})", &ErrInvalidJSONObject},
      {"second object", R"({"op":"watch"}{})", &ErrTrailingJSON},
      {"stray character", R"({"op":"watch"}x)", &ErrTrailingJSON},
      {"invalid UTF-8 in a string", "{\"op\":\"w\xFF\"}", &ErrInvalidJSONUTF8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeStrictBody(c.body, schema);
    if (c.want == nullptr) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error().Text();
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_TRUE(errors::Is(decoded.error(), *c.want)) << decoded.error().Text();
    }
  }
  // A number where a string belongs passes the structure and fails the typed read.
  auto decoded = DecodeStrictBody(R"({"op":5})", schema);
  ASSERT_TRUE(decoded.has_value());
  std::string op;
  auto typed = ReadString(*decoded, "op", op);
  ASSERT_FALSE(typed.has_value());
  EXPECT_TRUE(errors::Is(typed.error(), ErrInvalidJSONType));
  std::uint32_t narrow = 0;
  EXPECT_FALSE(ReadU32(nlohmann::ordered_json{{"n", 4294967296ULL}}, "n", narrow).has_value());
  std::uint64_t wide = 0;
  EXPECT_FALSE(ReadU64(nlohmann::ordered_json{{"n", -1}}, "n", wide).has_value());
  EXPECT_FALSE(ReadU64(nlohmann::ordered_json{{"n", 1.5}}, "n", wide).has_value());
}

}  // namespace
}  // namespace zolt::nativehost
