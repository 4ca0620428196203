#pragma once
// The composition root's fixed list of feature modules. Its order is the
// module position that breaks ties between equal order keys and orders the
// bound objects.

#include "backend/modulewiring/module.h"

namespace zolt::appwiring {

// The 27 modules, a fresh list each call.
modulewiring::Modules ModuleList();

}  // namespace zolt::appwiring
