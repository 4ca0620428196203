#include "backend/contract/integration/bound_json.h"

namespace zolt::integration::bound {

// Through the text form: it is where invalid UTF-8 is repaired, and the
// registry's tree and the codec's order-keeping tree are different types.
void Write(const RecordDescriptor& descriptor, const void* record, nlohmann::json& out) {
  out = nlohmann::json::parse(EncodeText(descriptor, record));
}

void Read(const RecordDescriptor& descriptor, void* record, const nlohmann::json& in) {
  if (Result<void> decoded = DecodeText(descriptor, record, in.dump()); !decoded) {
    throw RecordRefused(decoded.error().Text());
  }
}

}  // namespace zolt::integration::bound
