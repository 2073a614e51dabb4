#pragma once

#include <expected>

#include "config/config.h"
#include "momo/load.h"
#include "momo/momo_store.h"
#include "momo_c_api.h"

namespace tarnwick {

// The module directory of the `momo` section on first start, then its modules: when `momo.dir`
// cannot be examined (it does not exist, typically), "<dir>/shared" and "<dir>/quenmark" are
// created with their missing parents, mode 0755; an existing directory is left as it is. The
// modules are loaded from "<dir>/quenmark" with `callback`, opened so that they are never
// unmapped. A module that fails to load is skipped; only the directory itself fails the step.
std::expected<momo::MomoStore, momo::LoadError> prepare_momo_directories(
    const config::MomoConfig& momo, MomoCallback callback);

}  // namespace tarnwick
