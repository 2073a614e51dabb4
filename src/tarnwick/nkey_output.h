#pragma once

#include <string>

#include "nats_client/nkey.h"

namespace tarnwick {

// What generate-nkey prints: on a terminal a reminder and two labelled lines, otherwise the seed
// and the public key alone, one per line.
std::string nkey_output(const nats_client::NkeyPair& pair, bool terminal);

}  // namespace tarnwick
