#include "backend/appwiring/modules/catalogue.h"

#include <memory>

#include "backend/appwiring/modules/analytics/analytics.h"
#include "backend/appwiring/modules/browser-pane/browser_pane.h"
#include "backend/appwiring/modules/cloud-sync/cloud_sync.h"
#include "backend/appwiring/modules/coding/coding.h"
#include "backend/appwiring/modules/vuruva/vuruva.h"
#include "backend/appwiring/modules/delivery/delivery.h"
#include "backend/appwiring/modules/enterprise/enterprise.h"
#include "backend/appwiring/modules/error-reporting/error_reporting.h"
#include "backend/appwiring/modules/evolution/evolution.h"
#include "backend/appwiring/modules/feature-flags/feature_flags.h"
#include "backend/appwiring/modules/finding/finding.h"
#include "backend/appwiring/modules/governance/governance.h"
#include "backend/appwiring/modules/groupchat/groupchat.h"
#include "backend/appwiring/modules/hosted-sessions/hosted_sessions.h"
#include "backend/appwiring/modules/im/im.h"
#include "backend/appwiring/modules/kernel/kernel.h"
#include "backend/appwiring/modules/maintenance/maintenance.h"
#include "backend/appwiring/modules/mcp/mcp.h"
#include "backend/appwiring/modules/memory/memory.h"
#include "backend/appwiring/modules/policy/policy.h"
#include "backend/appwiring/modules/session/session.h"
#include "backend/appwiring/modules/sites/sites.h"
#include "backend/appwiring/modules/skills/skills.h"
#include "backend/appwiring/modules/system/system.h"
#include "backend/appwiring/modules/task-transfer/task_transfer.h"
#include "backend/appwiring/modules/ui/ui.h"
#include "backend/appwiring/modules/updater/updater.h"

namespace zolt::appwiring {

modulewiring::Modules ModuleList() {
  modulewiring::Modules modules;
  modules.push_back(std::make_unique<analytics::Module>());
  modules.push_back(std::make_unique<browser_pane::Module>());
  modules.push_back(std::make_unique<cloud_sync::Module>());
  modules.push_back(std::make_unique<coding::Module>());
  modules.push_back(std::make_unique<vuruva::Module>());
  modules.push_back(std::make_unique<delivery::Module>());
  modules.push_back(std::make_unique<enterprise::Module>());
  modules.push_back(std::make_unique<error_reporting::Module>());
  modules.push_back(std::make_unique<evolution::Module>());
  modules.push_back(std::make_unique<feature_flags::Module>());
  modules.push_back(std::make_unique<finding::Module>());
  modules.push_back(std::make_unique<governance::Module>());
  modules.push_back(std::make_unique<groupchat::Module>());
  modules.push_back(std::make_unique<hosted_sessions::Module>());
  modules.push_back(std::make_unique<im::Module>());
  modules.push_back(std::make_unique<kernel::Module>());
  modules.push_back(std::make_unique<maintenance::Module>());
  modules.push_back(std::make_unique<mcp::Module>());
  modules.push_back(std::make_unique<memory::Module>());
  modules.push_back(std::make_unique<policy::Module>());
  modules.push_back(std::make_unique<session::Module>());
  modules.push_back(std::make_unique<sites::Module>());
  modules.push_back(std::make_unique<skills::Module>());
  modules.push_back(std::make_unique<system::Module>());
  modules.push_back(std::make_unique<task_transfer::Module>());
  modules.push_back(std::make_unique<ui::Module>());
  modules.push_back(std::make_unique<updater::Module>());
  return modules;
}

}  // namespace zolt::appwiring
