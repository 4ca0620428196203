#include <string>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/opjournal/journal.h"
#include "backend/adapters/cliinstall/opjournal/journal_testing.h"
#include "backend/adapters/cliinstall/opjournal/journal_v1.h"
#include "backend/adapters/cliinstall/opjournal/recovery.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::opjournal {
namespace {

using namespace testing;
using testsupport::TempHome;

timetext::TimePoint At(std::string_view text) { return timetext::ParseRFC3339(text).value().time; }

// The snapshot text below, written by hand in the writer's form.
const std::string kSnapshotText =
    R"({"operation_id":"0123456789abcdef0123456789abcdef","seq":4,"state":"RUNNING","stage":"acquire",)"
    R"("tier":"info","percent":40,"bytes":1024,"total":4096,"eta_ms":1500,"code":"ACQUIRE_TIMEOUT",)"
    R"("rollback_restored":false,"committed":false,"updated_at":"2024-05-01T10:00:00.25Z"})";

OperationSnapshot GoldenSnapshot() {
  return OperationSnapshot{.operation_id = "0123456789abcdef0123456789abcdef", .seq = 4, .state = "RUNNING",
                           .stage = "acquire", .tier = "info", .percent = 40, .bytes = 1024, .total = 4096,
                           .eta_ms = 1500, .code = "ACQUIRE_TIMEOUT",
                           .updated_at = At("2024-05-01T10:00:00.25Z")};
}

// A schema-2 line around `snapshot_text`, its checksum computed by sha256sum
// over exactly the bytes the format names.
std::string HandLine(const TempHome& home, const std::string& snapshot_text,
                     const std::string& key_hash = kKeyHash) {
  const std::string checksum =
      Sha256sum(home.root(), std::string("2") + '\0' + key_hash + '\0' + snapshot_text);
  return R"({"schema":2,"key_hash":")" + key_hash + R"(","snapshot":)" + snapshot_text +
         R"(,"checksum":")" + checksum + R"("})";
}

TEST(JournalFormat, WriterLineMatchesTheHandWrittenGolden) {
  TempHome home;
  const std::string golden = HandLine(home, kSnapshotText);
  auto line = EncodeOperationJournalLine(kKeyHash, GoldenSnapshot());
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, golden);
  EXPECT_EQ(JournalChecksum(2, kKeyHash, kSnapshotText),
            Sha256sum(home.root(), std::string("2") + '\0' + kKeyHash + '\0' + kSnapshotText));

  auto record = DecodeOperationJournalLine(golden);
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(record->key_hash, kKeyHash);
  EXPECT_EQ(record->snapshot, GoldenSnapshot());
}

TEST(JournalFormat, DecodeAcceptsOnlyLinesWhoseChecksumCoversTheirSnapshotText) {
  TempHome home;
  const std::string good = HandLine(home, kSnapshotText);
  std::string flipped = good;
  flipped[good.find("acquire")] = 'A';
  std::string upper = good;
  for (std::size_t i = good.find(R"("checksum":")") + 12; i < good.size() - 2; ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  std::string reindented_text = kSnapshotText;
  for (std::size_t at = 0; (at = reindented_text.find(',', at)) != std::string::npos; at += 3) {
    reindented_text.replace(at, 1, ",\n  ");
  }
  const auto schema_at = good.find(R"("schema":2)") + 9;

  const struct {
    const char* name;
    std::string line;
    bool accepted;
  } cases[] = {
      {"as written", good, true},
      {"one character of the snapshot changed", flipped, false},
      {"checksum in upper case", upper, false},
      {"snapshot re-indented, checksum over the new text", HandLine(home, reindented_text), true},
      {"unknown snapshot key, checksum over it",
       HandLine(home, R"({"operation_id":"x","seq":1,"state":"DONE","future":[1,{"a":2}]})"), true},
      {"checksum of another key hash", [&] {
         std::string line = HandLine(home, kSnapshotText, kOtherKeyHash);
         line.replace(line.find(kOtherKeyHash), kOtherKeyHash.size(), kKeyHash);
         return line;
       }(), false},
      {"schema 3", std::string(good).replace(schema_at, 1, "3"), false},
      {"schema as text", std::string(good).replace(schema_at, 1, "\"2\""), false},
      {"schema as 2.0", std::string(good).replace(schema_at, 1, "2.0"), false},
      {"no schema", std::string(good).replace(1, 11, ""), false},
      {"not JSON", "garbage", false},
      {"JSON but not an object", "[2]", false},
      {"duplicate key", std::string(good).insert(1, R"("schema":2,)"), false},
      {"trailing data", good + " x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = DecodeOperationJournalLine(c.line);
    EXPECT_EQ(record.has_value(), c.accepted) << (record ? "" : record.error().Text());
    if (!record) {
      EXPECT_TRUE(errors::Is(record.error(), ErrOperationJournalCorrupt)) << record.error().Text();
    }
  }
  const std::string missing_snapshot = R"({"schema":2,"key_hash":"k","checksum":"c"})";
  EXPECT_FALSE(DecodeOperationJournalLine(missing_snapshot));
}

// Schema-1 records, made by hand: the hashed form is the record with an empty
// checksum, in the older writer's encoding.
const std::string kV1Hashed =
    R"({"schema":1,"key_hash":")" + kKeyHash +
    R"(","snapshot":{"operation_id":"legacy-1","seq":3,"state":"RUNNING","stage":"acquire","tier":"info",)"
    R"("percent":40,"bytes":1024,"total":4096,"eta_ms":1500,"source_used":"mirror",)"
    R"("rollback_restored":false,"updated_at":"2023-11-02T08:15:30.25+08:00"},"checksum":""})";
const std::string kV1CommittedHashed =
    R"({"schema":1,"key_hash":")" + kKeyHash +
    R"(","snapshot":{"operation_id":"legacy-2","seq":9,"state":"DONE","stage":"adopt","tier":"info",)"
    R"("percent":100,"bytes":-1,"total":-1,"eta_ms":-1,"code":"SMOKE_FAIL","version":"2.0 \u003cbeta\u003e",)"
    R"("rollback_restored":true,"committed":true,"updated_at":"2023-11-02T00:00:00Z"},"checksum":""})";

std::string WithChecksum(std::string hashed, const std::string& checksum) {
  hashed.replace(hashed.rfind(R"("checksum":"")") + 12, 0, checksum);
  return hashed;
}

TEST(JournalFormat, SchemaOneFixturesDecode) {
  TempHome home;
  const std::string v1 = WithChecksum(kV1Hashed, Sha256sum(home.root(), kV1Hashed));
  const std::string v1c = WithChecksum(kV1CommittedHashed, Sha256sum(home.root(), kV1CommittedHashed));

  auto first = DecodeOperationJournalLine(v1);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->key_hash, kKeyHash);
  const OperationSnapshot want_first{.operation_id = "legacy-1", .seq = 3, .state = "RUNNING", .stage = "acquire",
                                     .tier = "info", .percent = 40, .bytes = 1024, .total = 4096,
                                     .eta_ms = 1500, .source_used = "mirror",
                                     .updated_at = At("2023-11-02T00:15:30.25Z")};
  EXPECT_EQ(first->snapshot, want_first);

  auto second = DecodeOperationJournalLine(v1c);
  ASSERT_TRUE(second) << second.error().Text();
  const OperationSnapshot want_second{.operation_id = "legacy-2", .seq = 9, .state = "DONE", .stage = "adopt",
                                      .tier = "info", .percent = 100, .bytes = -1, .total = -1, .eta_ms = -1,
                                      .code = "SMOKE_FAIL", .version = "2.0 <beta>", .rollback_restored = true,
                                      .committed = true, .updated_at = At("2023-11-02T00:00:00Z")};
  EXPECT_EQ(second->snapshot, want_second);

  // The reader encodes again, so the stored key order and spacing do not
  // matter, while every hashed value does.
  std::string reordered = R"({ "checksum": ")" + Sha256sum(home.root(), kV1Hashed) +
                          R"(", "snapshot": {"updated_at": "2023-11-02T08:15:30.25+08:00", "seq": 3,)"
                          R"( "operation_id": "legacy-1", "state": "RUNNING", "stage": "acquire",)"
                          R"( "tier": "info", "percent": 40, "bytes": 1024, "total": 4096, "eta_ms": 1500,)"
                          R"( "source_used": "mirror", "rollback_restored": false}, "key_hash": ")" +
                          kKeyHash + R"(", "schema": 1})";
  auto third = DecodeOperationJournalLine(reordered);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(third->snapshot, want_first);

  const struct {
    const char* name;
    std::string line;
  } corrupt[] = {
      {"committed removed, old checksum kept",
       std::string(v1c).replace(v1c.find(R"("committed":true,)"), 17, "")},
      {"same instant in another zone", std::string(v1).replace(v1.find("08:15:30.25+08:00"), 17, "00:15:30.25Z")},
      {"a value changed", std::string(v1).replace(v1.find(R"("percent":40)"), 12, R"("percent":41)")},
      {"empty checksum", kV1Hashed},
  };
  for (const auto& c : corrupt) {
    SCOPED_TRACE(c.name);
    auto record = DecodeOperationJournalLine(c.line);
    ASSERT_FALSE(record);
    EXPECT_TRUE(errors::Is(record.error(), ErrOperationJournalCorrupt)) << record.error().Text();
  }
}

TEST(JournalFormat, SchemaOneChecksumFunctionsFollowTheVariant) {
  TempHome home;
  JournalRecordV1 record{.key_hash = kKeyHash,
                         .snapshot = {.operation_id = "legacy-2", .seq = 9, .state = "DONE", .stage = "adopt",
                                      .tier = "info", .percent = 100, .bytes = -1, .total = -1, .eta_ms = -1,
                                      .code = "SMOKE_FAIL", .version = "2.0 <beta>", .rollback_restored = true,
                                      .committed = true, .updated_at = At("2023-11-02T00:00:00Z")}};
  EXPECT_EQ(JournalChecksumV1Committed(record), Sha256sum(home.root(), kV1CommittedHashed));
  std::string without = kV1CommittedHashed;
  without.replace(without.find(R"("committed":true,)"), 17, "");
  EXPECT_EQ(JournalChecksumV1(record), Sha256sum(home.root(), without));
}

TEST(JournalFormat, LineSizeLimitIsOneMebibyteWithTheLineFeed) {
  TempHome home;
  OperationSnapshot snapshot = Snap("op", 1, "RUNNING");
  snapshot.version = "v";
  const std::size_t base = EncodeOperationJournalLine(kKeyHash, snapshot).value().size();
  snapshot.version = std::string(kMaxJournalLineBytes - 1 - base + 1, 'v');
  const std::string fits = EncodeOperationJournalLine(kKeyHash, snapshot).value();
  EXPECT_EQ(fits.size() + 1, kMaxJournalLineBytes);

  auto journal = OpenOperationJournal(home.agent_home() / "root", "op");
  ASSERT_TRUE(journal) << journal.error().Text();
  ASSERT_TRUE(journal->Append(kKeyHash, snapshot));
  EXPECT_EQ(fs::file_size(journal->path()), kMaxJournalLineBytes);
  auto back = ReadOperationJournal(journal->path());
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 1u);

  snapshot.version.push_back('v');
  snapshot.seq = 2;
  auto refused = journal->Append(kKeyHash, snapshot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "operation journal line exceeds 1048576 bytes");
  EXPECT_EQ(fs::file_size(journal->path()), kMaxJournalLineBytes) << "the journal is unchanged";
}

}  // namespace
}  // namespace zolt::cliinstall::opjournal
