// The text messages a page posts to the shell (calls, events, log lines,
// window operations, links, drops), as the dispatcher processes them. Window
// and browser work goes to a recording frontend, so nothing outside the
// process is touched; calls go to the demonstration bindings.

#include "shell/bindings/demo_testing.h"
#include "shell/dispatcher/dispatcher.h"
#include "shell/events/events.h"
#include "shell/pagesink/page_sink_testing.h"
#include "shell/runtime/frontend_testing.h"
#include "shell/shelllog/shelllog.h"
#include "fuzz/scratch.h"

namespace shell = zolt::shell;

namespace {

struct Shell {
  shell::shelllog::AppLogOutput output;
  shell::shelllog::Logger log{output};
  shell::bindings::demo::A a;
  shell::bindings::demo::C c;
  shell::bindings::demo::DemoAPI demo;
  shell::bindings::Bindings bindings{
      log, {shell::bindings::Bind(&a), shell::bindings::Bind(&c), shell::bindings::Bind(&demo)}, {}};
  shell::events::Events hub{log};
  shell::runtime::RecordingFrontend frontend;
  shell::runtime::Context ctx{&frontend, &hub, "production"};
  shell::dispatcher::Dispatcher dispatcher{log, bindings, hub, ctx};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static Shell* const shell = new Shell;  // Background window work may outlive any input.
  shell::pagesink::RecordingPage page;
  shell->dispatcher.Dispatch(zolt::fuzz::AsText(data, size), page);
  return 0;
}
