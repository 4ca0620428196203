#include "standins/engine/fetch.h"

#include <curl/curl.h>

#include <memory>

#include <nlohmann/json.hpp>

namespace zolt::standin::engine {
namespace {

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

Reply Fetch(const Request& request) {
  const nlohmann::json in = nlohmann::json::parse(request.body, nullptr, false);
  if (in.is_discarded() || !in.is_object() || !in.contains("url") || !in["url"].is_string()) {
    return Reply::Error(400, "bad_request", "want {url, method, body?}", false);
  }
  const std::string url = in["url"].get<std::string>();
  const std::string method = in.value("method", std::string("GET"));
  const std::string body = in.value("body", std::string());

  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Reply::Error(500, "curl", "curl_easy_init failed", false);
  std::string answer;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  // A plain http target still goes through the proxy as a tunnel, as an
  // engine's TLS traffic to a provider would.
  if (in.value("tunnel", false)) curl_easy_setopt(easy.get(), CURLOPT_HTTPPROXYTUNNEL, 1L);
  const CURLcode result = curl_easy_perform(easy.get());
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  const nlohmann::json out = {{"status", result == CURLE_OK ? status : 0},
                              {"body", answer},
                              {"error", result == CURLE_OK ? "" : (error[0] ? error : curl_easy_strerror(result))}};
  return Reply::Json(200, out.dump());
}

}  // namespace

void RegisterFetchRoutes(RouteTable& table) {
  table.Add({.method = "POST", .pattern = "/api/standin/fetch", .handler = Fetch});
}

}  // namespace zolt::standin::engine
