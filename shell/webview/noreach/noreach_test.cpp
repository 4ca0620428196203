#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "backend/platform/cdp/browser.h"
#include "backend/primitives/sys/unique_fd.h"
#include "shell/webview/webview.h"
#include "testsupport/temp_home.h"

namespace zolt::webview {
namespace {

TEST(WebViewNoReach, StartOriginNeverReachesTheNetwork) {
  // Where the start host would lead if a request ever left the browser.
  sys::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(listener.valid());
  const int on = 1;
  ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(80);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    GTEST_SKIP() << "cannot listen on 127.0.0.1:80 here: " << std::strerror(errno);
  }
  ASSERT_EQ(::listen(listener.get(), 16), 0);

  testsupport::TempHome home;
  auto browser = cdp::Browser::Launch({.profile_dir = home.agent_home() / "desktop" / "webview",
                                       .headless = true,
                                       .extra_args = BrowserArgs()})
                     .value();
  // No asset server: the start page cannot load.
  auto view = WebView::Open(*browser, nullptr, {}, {}, applog::For("shell"));
  ASSERT_FALSE(view.has_value());
  EXPECT_NE(view.error().Text().find("net::ERR_FAILED"), std::string::npos) << view.error().Text();
  EXPECT_TRUE(browser->Close().has_value());

  const int accepted = ::accept(listener.get(), nullptr, nullptr);
  EXPECT_EQ(accepted, -1);
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace zolt::webview
