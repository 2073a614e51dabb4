/*
 * Puts the seed before the public key in both forms, so a script can read them by line position.
 */
#include "tarnwick/nkey_output.h"

namespace tarnwick {

std::string nkey_output(const nats_client::NkeyPair& pair, bool terminal) {
  if (terminal) {
    return "Remember that the seed is private - treat it as a secret.\nseed_nkey: " + pair.seed +
           "\npublic_nkey: " + pair.public_key + "\n";
  }
  return pair.seed + "\n" + pair.public_key + "\n";
}

}  // namespace tarnwick
