#pragma once
// Test-only: a response writer that keeps the whole reply.
#include <string>
#include "shell/assetserver/http.h"

namespace zolt::assetserver {

class RecordingWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<void> Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    body_.append(bytes);
    ++writes_;
    return Ok();
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  int writes() const { return writes_; }
  const Header& headers() const { return header_; }

 private:
  Header header_;
  int status_ = 0;
  std::string body_;
  int writes_ = 0;
};

}  // namespace zolt::assetserver
