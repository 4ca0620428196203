#include "backend/modules/sidecar/kit/normalize.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/contract/integration/codec.h"
#include "backend/contract/integration/records.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar::kit {
namespace {

using integration::Json;
using integration::JsonObject;

std::string_view CodeOfStatus(int status) {
  switch (status) {
    case 400:
    case 422: return integration::kInvalidArgument;
    case 401:
    case 403: return integration::kPermissionDenied;
    case 404:
    case 410: return integration::kNotFound;
    case 405:
    case 501: return integration::kUnsupported;
    case 408:
    case 429:
    case 503: return integration::kUnavailable;
    case 409: return integration::kConflict;
    case 504: return integration::kDeadlineExceeded;
    default: return status < 500 ? integration::kInvalidArgument : integration::kInternal;
  }
}

bool RetryableStatus(int status) { return status == 408 || status == 429 || (status >= 500 && status != 501); }

// The member `key` of `object` when it is a text with something besides blanks.
const std::string* NonBlankText(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const auto& text = it->get_ref<const std::string&>();
  return integration::TrimSpace(text).empty() ? nullptr : &text;
}

}  // namespace

integration::IntegrationError NormalizeError(const std::optional<Error>& cause, int status, std::string_view body) {
  integration::IntegrationError out;
  if (cause) {
    if (errors::Is(*cause, ctx::ErrCanceled)) {
      out.code = integration::kCanceled;
      out.message = "operation canceled";
    } else if (errors::Is(*cause, ctx::ErrDeadlineExceeded)) {
      out.code = integration::kDeadlineExceeded;
      out.message = "operation timed out";
      out.retryable = true;
    } else {
      out.code = integration::kUnavailable;
      out.message = cause->Text();
      out.retryable = true;
    }
    return out;
  }
  out.code = CodeOfStatus(status);
  out.message = fmt::format("HTTP {}", status);
  out.retryable = RetryableStatus(status);
  out.status = status;
  if (body.empty()) return out;
  auto parsed = integration::ParseJson(body);
  if (!parsed || !parsed->is_object()) return out;
  const Json& whole = *parsed;

  const auto inner = whole.find("error");
  const Json& kernel = inner != whole.end() && inner->is_object() ? *inner : whole;
  if (const std::string* code = NonBlankText(kernel, "code")) {
    out.kernel_code = *code;
    if (const std::string* message = NonBlankText(kernel, "message")) out.message = *message;
    if (const auto retryable = kernel.find("retryable"); retryable != kernel.end() && retryable->is_boolean()) {
      out.retryable = retryable->get<bool>();
    }
    if (const auto details = kernel.find("details"); details != kernel.end() && details->is_object()) {
      out.details = JsonObject(*details);
    }
  } else {
    for (const char* key : {"error", "message"}) {
      if (const std::string* message = NonBlankText(whole, key)) {
        out.message = *message;
        break;
      }
    }
  }
  if (const auto details = whole.find("details"); details != whole.end() && details->is_object()) {
    out.details = JsonObject(*details);
  } else if (out.details.IsEmpty()) {
    out.details = JsonObject(whole);
  }
  return out;
}

}  // namespace zolt::sidecar::kit
