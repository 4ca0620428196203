#pragma once
// The miscellany, swarm and messaging relay services: each operation checks
// what its engine route needs, registers its request id in its domain's
// registry for its time limit, sends one call through the integration relay
// and decodes the answer. Every failure is an IntegrationError carrying the
// trimmed request id; a refused input is "invalid_argument" (or
// "unsupported" for a sticker image over its cap) and reaches no engine.
// Each operation runs under the binding guard "IntegrationMiscAPI.",
// "IntegrationSwarmAPI." or "IntegrationImAPI." followed by its name.
//
//   managementrelay::SwarmService swarm(relay.get());
//   auto lan = swarm.ApproveLanPairing({.pairing_request_id = "p1"});  // body {"request_id":"p1"}
//
// Thread-safety: any thread; calls block until answered, timed out or
// cancelled. The relay (null: every call fails "unavailable") outlives the
// services.

#include <cstdint>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/management_records.h"
#include "backend/contract/integration/services.h"
#include "backend/modules/sidecar/kit/kit.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"

namespace zolt::sidecar::managementrelay {

// One-shot completions and the small reads of tasks, recovery, schedules and
// browsers; 30 s each but a completion, which may take 120 s.
class MiscService final : public integration::MiscService {
 public:
  explicit MiscService(relay::GatewayHTTPRelay* relay) : store_(relay) {}

  // Sends {"prompt"[,"system"][,"max_tokens"][,"model"]}: system and model
  // when not empty, max_tokens when above 0.
  Result<integration::CompleteResponse> Complete(const integration::CompleteRequest& request) override;
  // Always sends the query key session, an empty one as "session=".
  Result<integration::RunningTasksResponse> GetRunningTasks(const integration::RunningTasksRequest& request) override;
  Result<integration::TranscriptRecoveryResponse> GetTranscriptRecovery(
      const integration::TranscriptRecoveryRequest& request) override;
  Result<integration::ScheduledTasksResponse> ListScheduledTasks(
      const integration::ScheduledTasksReadRequest& request) override;
  Result<integration::SystemBrowserInstancesResponse> ListSystemBrowserInstances(
      const integration::SystemBrowserReadRequest& request) override;

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

 private:
  kit::RelayStore store_;
};

// The swarm: backlog, consent, emergence, peer tasks and the local-network
// view with its pairing. 30 s each. A pairing operation sends the pairing's
// id under the body key request_id; the call's own request id never travels.
class SwarmService final : public integration::SwarmService {
 public:
  explicit SwarmService(relay::GatewayHTTPRelay* relay) : relay_(relay), store_(relay) {}

  Result<integration::SwarmBacklogResponse> GetBacklog(const integration::SwarmReadRequest& request) override;
  // Sends {"goal"[,"category"]}.
  Result<integration::CreateBacklogTaskResponse> CreateBacklogTask(
      const integration::CreateBacklogTaskRequest& request) override;
  Result<integration::SwarmConsentResponse> GetConsent(const integration::SwarmReadRequest& request) override;
  // Sends only the consent members the page gave.
  Result<integration::SwarmConsentResponse> PutConsent(const integration::SwarmConsentPatchRequest& request) override;
  Result<integration::EmergenceReport> GetEmergence(const integration::SwarmReadRequest& request) override;
  Result<integration::SwarmSnapshot> GetSnapshot(const integration::SwarmReadRequest& request) override;
  // The engine's list; null reads as an empty one.
  Result<std::vector<integration::PeerTaskView>> ListTasks(const integration::SwarmReadRequest& request) override;
  // Sends {"target_cell","goal"[,"category"][,"allowed_tools"][,"max_iterations"]}:
  // allowed_tools whenever the page gave a list, an empty one too.
  Result<integration::DispatchTaskResponse> DispatchTask(const integration::DispatchTaskRequest& request) override;
  Result<integration::LanSwarmSnapshot> GetLanSnapshot(const integration::SwarmReadRequest& request) override;
  Result<integration::LanSwarmSnapshot> SetLanEnabled(const integration::LanEnableRequest& request) override;
  Result<integration::LanSwarmSnapshot> StartLanPairing(const integration::LanCandidateRequest& request) override;
  Result<integration::LanSwarmSnapshot> ApproveLanPairing(const integration::LanPairingRequest& request) override;
  Result<integration::LanSwarmSnapshot> RejectLanPairing(const integration::LanPairingRequest& request) override;
  Result<integration::LanSwarmSnapshot> CancelLanPairing(const integration::LanPairingRequest& request) override;
  Result<integration::LanSwarmSnapshot> RescanLanPeers(const integration::SwarmReadRequest& request) override;
  // Refuses a blank cell id: "cell_id is required".
  Result<integration::LanSwarmSnapshot> RemoveTrustedLanPeer(const integration::LanTrustedPeerRequest& request) override;

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

 private:
  relay::GatewayHTTPRelay* relay_;
  kit::RelayStore store_;
};

// The most bytes of a sticker image, imported or read.
inline constexpr std::int64_t kStickerCapBytes = 5 << 20;
// The longest base64 text an import may carry: 6990512 characters encode
// more than kStickerCapBytes only with their padding, one more never fits.
inline constexpr std::size_t kStickerImportBase64Limit = 6990513;

// Messaging: proactive tests and records, the sticker library and instance
// purges. 20 s each but imports, images and purges (30 s).
class ImService final : public integration::ImService {
 public:
  explicit ImService(relay::GatewayHTTPRelay* relay) : relay_(relay), store_(relay) {}

  // Refuse a blank instance ("instance is required"); send it trimmed as the
  // query key instance.
  Result<integration::ImProactiveTestResponse> CheckProactiveTest(
      const integration::ImProactiveTestRequest& request) override;
  Result<integration::ImProactiveTestResponse> SendProactiveTest(
      const integration::ImProactiveTestRequest& request) override;
  // The query keys instance (when not blank) and limit (when given).
  Result<integration::ImProactiveRecordsResponse> ListProactiveRecords(
      const integration::ImProactiveRecordsRequest& request) override;
  Result<integration::ImStickerLibrarySnapshot> ListStickers(const integration::ImStickerReadRequest& request) override;
  // Refuses a blank data_base64, base64 text of kStickerImportBase64Limit
  // characters or more, and data decoding to more than kStickerCapBytes
  // (both with details cap_bytes); sends {"dataBase64","emotions"}.
  Result<integration::ImStickerRow> ImportSticker(const integration::ImStickerImportRequest& request) override;
  // Sends {"builtinEnabled"}.
  Result<integration::Empty> SetStickerLibrary(const integration::ImStickerLibrarySettingsRequest& request) override;
  // Refuses a blank id; the route carries the trimmed id.
  Result<integration::Empty> DeleteSticker(const integration::ImStickerDeleteRequest& request) override;
  // Reads the image raw: over kStickerCapBytes is "unsupported" with
  // cap_bytes, an empty answer and a type other than PNG, JPEG, GIF or WebP
  // are refused; the bytes come back as base64 with their media type.
  Result<integration::ImStickerImage> GetStickerImage(const integration::ImStickerImageRequest& request) override;
  // Refuses a blank channel or instance id and a mode other than detach,
  // soft or hard; sends the query key mode and, for a dry run, dryRun=1.
  Result<integration::ImPurgeReport> PurgeInstance(const integration::ImInstancePurgeRequest& request) override;

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

 private:
  relay::GatewayHTTPRelay* relay_;
  kit::RelayStore store_;
};

}  // namespace zolt::sidecar::managementrelay
