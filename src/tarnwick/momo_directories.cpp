/*
 * Hands the section's directory and the callback to the momo loader, returning its result
 * unchanged.
 */
#include "tarnwick/momo_directories.h"

namespace tarnwick {

std::expected<momo::MomoStore, momo::LoadError> prepare_momo_directories(
    const config::MomoConfig& momo, MomoCallback callback) {
  // Before `::` the name momo finds the namespace; `momo.dir` reads the parameter.
  return momo::prepare_momo_directories(momo.dir, callback);
}

}  // namespace tarnwick
