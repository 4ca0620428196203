#pragma once
// The records of the plans service: a project's plans as the engine keeps
// them, and the requests that read, rewrite and remove one. Members are listed
// in the order they are written; see codec.h for the member types. Texts whose
// values the engine and the page define (statuses, origins, warning codes,
// stop reasons) pass unchanged.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/contract/integration/codec.h"

namespace zolt::integration {

struct PlanRequest {
  std::string id{};
  std::string cwd{};         // Left out when empty.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct ProjectPlanTask {
  std::string id{};
  std::string content{};
  std::string status{};
  std::int64_t line = 0;
  static const RecordDescriptor& Descriptor();
};

struct ProjectPlanQualityWarning {
  std::string code{};
  std::string message{};
  std::optional<std::string> section{};  // Left out when absent.
  std::optional<std::int64_t> line{};    // Left out when absent.
  bool blocking = false;                 // Left out when false.
  static const RecordDescriptor& Descriptor();
};

struct ProjectPlanRun {
  std::string session_id{};
  std::int64_t started_at = 0;
  std::optional<std::int64_t> stopped_at{};    // Left out when absent.
  std::optional<std::int64_t> completed_at{};  // Left out when absent.
  std::optional<std::string> stop_reason{};    // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct ProjectPlan {
  std::int64_t version = 0;
  std::string id{};
  std::string title{};
  std::string status{};
  std::string content{};
  List<ProjectPlanTask> tasks{};
  List<ProjectPlanQualityWarning> quality_warnings{};  // Left out when absent or empty.
  std::int64_t revision = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> origin_session_id{};  // Left out when absent.
  std::optional<std::string> origin{};             // Left out when absent.
  std::optional<ProjectPlanRun> run{};             // Left out when absent.
  static const RecordDescriptor& Descriptor();
};

struct PlansListRequest {
  std::string cwd{};         // Left out when empty.
  std::string request_id{};  // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

struct PlansListResponse {
  std::string cwd{};
  List<ProjectPlan> plans{};
  static const RecordDescriptor& Descriptor();
};

struct PlanUpdateRequest {
  std::string id{};
  std::string cwd{};  // Left out when empty.
  std::string content{};
  std::optional<std::int64_t> expected_revision{};  // Left out when absent.
  std::string request_id{};                         // Left out when empty.
  static const RecordDescriptor& Descriptor();
};

}  // namespace zolt::integration
