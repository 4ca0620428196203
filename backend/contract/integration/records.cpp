#include "backend/contract/integration/records.h"

#include "backend/contract/integration/describe.h"

namespace zolt::integration {

using describe::Field;
using describe::kOmitEmpty;

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

Result<void> PatchSessionRequest::Validate() const {
  if (TrimSpace(session_id).empty()) return Fail("session_id is required");
  if (request_id.size() > kMaxRequestIDBytes) return Fail("request_id exceeds 128 bytes");
  if (name.set && (pinned || archived || icon.set)) {
    return Fail("a title write cannot be combined with pinned/archived/icon");
  }
  return Ok();
}

bool PatchSessionRequest::TransitionRequested() const { return name.set && !TrimSpace(request_id).empty(); }

const RecordDescriptor& PatchSessionRequest::Descriptor() {
  using R = PatchSessionRequest;
  static const RecordDescriptor d{"PatchSessionRequest",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::name>("name"),
                                      Field<&R::pinned>("pinned", kOmitEmpty),
                                      Field<&R::archived>("archived", kOmitEmpty),
                                      Field<&R::icon>("icon"),
                                      Field<&R::request_id>("request_id", kOmitEmpty),
                                  }};
  return d;
}

Result<void> RenameSessionRequest::Validate() const {
  if (TrimSpace(session_id).empty()) return Fail("session_id is required");
  if (TrimSpace(request_id).empty()) return Fail("request_id is required");
  if (request_id.size() > kMaxRequestIDBytes) return Fail("request_id exceeds 128 bytes");
  return Ok();
}

const RecordDescriptor& RenameSessionRequest::Descriptor() {
  using R = RenameSessionRequest;
  static const RecordDescriptor d{"RenameSessionRequest",
                                  {
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::name>("name"),
                                      Field<&R::request_id>("request_id"),
                                  }};
  return d;
}

const RecordDescriptor& CancelRequest::Descriptor() {
  static const RecordDescriptor d{"CancelRequest",
                                  {
                                      Field<&CancelRequest::request_id>("request_id"),
                                      Field<&CancelRequest::domain>("domain"),
                                  }};
  return d;
}

const RecordDescriptor& Empty::Descriptor() {
  static const RecordDescriptor d{"Empty", {}};
  return d;
}

}  // namespace zolt::integration
