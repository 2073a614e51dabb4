/*
 * Hands the section's `dir` and the callback to the loader and returns its result unchanged.
 */
#include "tarnwick/momo_directories.h"

namespace tarnwick::main {

std::expected<momo::MomoStore, momo::load::LoadError> prepare_momo_directories(
    const config::MomoConfig& momo, MomoCallback callback) {
  return momo::load::prepare_momo_directories(momo.dir, callback);
}

}  // namespace tarnwick::main
