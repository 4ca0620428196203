#include "backend/contract/integration/plan_records.h"

#include "backend/contract/integration/describe.h"

namespace zolt::integration {

using describe::Field;
using describe::kOmitEmpty;

const RecordDescriptor& PlanRequest::Descriptor() {
  using R = PlanRequest;
  static const RecordDescriptor d{"PlanRequest",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::cwd>("cwd", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ProjectPlanTask::Descriptor() {
  using R = ProjectPlanTask;
  static const RecordDescriptor d{"ProjectPlanTask",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::content>("content"),
                                      Field<&R::status>("status"),
                                      Field<&R::line>("line"),
                                  }};
  return d;
}

const RecordDescriptor& ProjectPlanQualityWarning::Descriptor() {
  using R = ProjectPlanQualityWarning;
  static const RecordDescriptor d{"ProjectPlanQualityWarning",
                                  {
                                      Field<&R::code>("code"),
                                      Field<&R::message>("message"),
                                      Field<&R::section>("section", kOmitEmpty),
                                      Field<&R::line>("line", kOmitEmpty),
                                      Field<&R::blocking>("blocking", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ProjectPlanRun::Descriptor() {
  using R = ProjectPlanRun;
  static const RecordDescriptor d{"ProjectPlanRun",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::started_at>("started_at"),
                                      Field<&R::stopped_at>("stopped_at", kOmitEmpty),
                                      Field<&R::completed_at>("completed_at", kOmitEmpty),
                                      Field<&R::stop_reason>("stop_reason", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& ProjectPlan::Descriptor() {
  using R = ProjectPlan;
  static const RecordDescriptor d{"ProjectPlan",
                                  {
                                      Field<&R::version>("version"),
                                      Field<&R::id>("id"),
                                      Field<&R::title>("title"),
                                      Field<&R::status>("status"),
                                      Field<&R::content>("content"),
                                      Field<&R::tasks>("tasks"),
                                      Field<&R::quality_warnings>("quality_warnings", kOmitEmpty),
                                      Field<&R::revision>("revision"),
                                      Field<&R::created_at>("created_at"),
                                      Field<&R::updated_at>("updated_at"),
                                      Field<&R::origin_session_id>("origin_session_id", kOmitEmpty),
                                      Field<&R::origin>("origin", kOmitEmpty),
                                      Field<&R::run>("run", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& PlansListRequest::Descriptor() {
  using R = PlansListRequest;
  static const RecordDescriptor d{"PlansListRequest",
                                  {
                                      Field<&R::cwd>("cwd", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& PlansListResponse::Descriptor() {
  using R = PlansListResponse;
  static const RecordDescriptor d{"PlansListResponse",
                                  {
                                      Field<&R::cwd>("cwd"),
                                      Field<&R::plans>("plans"),
                                  }};
  return d;
}

const RecordDescriptor& PlanUpdateRequest::Descriptor() {
  using R = PlanUpdateRequest;
  static const RecordDescriptor d{"PlanUpdateRequest",
                                  {
                                      Field<&R::id>("id"),
                                      Field<&R::cwd>("cwd", kOmitEmpty),
                                      Field<&R::content>("content"),
                                      Field<&R::expected_revision>("expected_revision", kOmitEmpty),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

}  // namespace zolt::integration
