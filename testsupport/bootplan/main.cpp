// zolt-boot-plan [--check] [--probe-at <key>]
//
// Runs every boot step once over a temporary agent home with an idle engine
// supervisor, then prints, one JSON line each:
//   - every step in the order run: {"at","module","name","writes","reads"}, the
//     runtime fields the step wrote and those it read while it ran;
//   - every bound entry: {"index","type","filled"}, the app object first;
//   - the registry's JSON, as the page receives it.
// --check prints instead one line {"field","fault"} per boot plan fault (a
// field read before the step that writes it ran, a field written twice) and
// {"faults":<count>}, and exits 1 when there is any.
// --probe-at <key> adds a module "probe" after the catalogue with one step at
// <key> that reads Supervisor, to see the check at work.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/modules/catalogue.h"
#include "backend/modulewiring/boot.h"
#include "backend/modulewiring/module_testing.h"
#include "shell/bindings/bindings.h"
#include "shell/shelllog/shelllog.h"
#include "testsupport/temp_home.h"

namespace {

using namespace zolt;
using nlohmann::ordered_json;

int Usage() {
  std::cerr << "usage: zolt-boot-plan [--check] [--probe-at <key>]\n";
  return 2;
}

void PrintPlan(modulewiring::Runtime& runtime, const modulewiring::Modules& modules) {
  for (const modulewiring::BootTrace::StepRecord& record : runtime.trace.Steps()) {
    const ordered_json line = {{"at", record.step.at},   {"module", record.step.module}, {"name", record.step.name},
                               {"writes", record.writes}, {"reads", record.reads}};
    std::cout << line.dump() << '\n';
  }

  // The app object is the app host's; this program has none, so it is bound
  // as unavailable in front of the modules' objects, where the host puts it.
  modulewiring::BootTrace host_trace;
  const modulewiring::Slot<modulewiring::NotBuilt<"App">> app("App", host_trace);
  std::vector<modulewiring::BoundEntry> entries{modulewiring::Bound(app)};
  for (modulewiring::BoundEntry& entry : modulewiring::Bindings(runtime, modules)) entries.push_back(std::move(entry));

  std::vector<shell::bindings::BoundObject> objects;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ordered_json line = {{"index", i}, {"type", entries[i].type}, {"filled", entries[i].filled}};
    std::cout << line.dump() << '\n';
    objects.push_back(entries[i].object);
  }

  shell::shelllog::DefaultOutput output;
  shell::shelllog::Logger log(output);
  const shell::bindings::Bindings registry(log, std::move(objects), {});
  Result<std::string> json = registry.ToJSON();
  if (!json) {
    std::cerr << "zolt-boot-plan: " << json.error().Text() << '\n';
    std::exit(1);
  }
  std::cout << *json << '\n';
}

int PrintFaults(const modulewiring::Runtime& runtime) {
  const std::vector<modulewiring::BootTrace::Fault> faults = runtime.trace.Faults();
  for (const modulewiring::BootTrace::Fault& fault : faults) {
    std::cout << ordered_json{{"field", fault.field}, {"fault", fault.text}}.dump() << '\n';
  }
  std::cout << ordered_json{{"faults", faults.size()}}.dump() << '\n';
  return faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  std::optional<int> probe_at;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--check") {
      check = true;
    } else if (arg == "--probe-at" && i + 1 < argc) {
      char* end = nullptr;
      const long key = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || end == argv[i]) return Usage();
      probe_at = static_cast<int>(key);
    } else {
      return Usage();
    }
  }

  const testsupport::TempHome home;
  modulewiring::Deps deps;
  deps.version = ZOLT_VERSION;
  deps.boot = {home.agent_home(), std::shared_ptr<sidecar::Supervisor>(sidecar::Supervisor::New(home.agent_home()))};

  modulewiring::Modules modules = appwiring::ModuleList();
  if (probe_at) {
    modules.push_back(std::make_unique<modulewiring::TestModule>(
        "probe", std::vector<modulewiring::Step>{
                     {*probe_at, "read Supervisor", [](modulewiring::Context& ctx) { (void)ctx.runtime.supervisor.Get(); }}}));
  }

  modulewiring::Runtime runtime;
  modulewiring::Run(runtime, modules, deps);
  if (check) return PrintFaults(runtime);
  PrintPlan(runtime, modules);
  return 0;
}
