#pragma once
// A bare libcurl handle to the engine, the baseline the relay benchmarks
// measure against: its connection stays open between requests, as the relay's
// pooled ones do, and no proxy is asked.

#include <curl/curl.h>

#include <string>
#include <vector>

#include "bench/support/die.h"

namespace zolt::bench {

class BareCurl {
 public:
  BareCurl(const std::string& url, const std::vector<std::string>& headers) : easy_(curl_easy_init()) {
    for (const std::string& header : headers) headers_ = curl_slist_append(headers_, header.c_str());
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
      static_cast<std::string*>(user)->append(data, n);
      return n;
    });
  }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;
  ~BareCurl() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }

  // One request (a POST of `request` when given, else a GET); ends the
  // benchmark unless the answer's status is one of `ok`.
  void Perform(const std::string* request, std::initializer_list<long> ok) {
    body_.clear();
    if (request != nullptr) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request->c_str());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(request->size()));
    }
    long status = 0;
    if (curl_easy_perform(easy_) != CURLE_OK) Die("bare request failed");
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    for (long want : ok) {
      if (status == want) return;
    }
    Die("bare request answered " + std::to_string(status) + ": " + body_);
  }

 private:
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

}  // namespace zolt::bench
