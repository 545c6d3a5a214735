// How the two ends of a side connection prove that they hold the same DC access key without
// sending it: each takes a fresh nonce, and each proof is an HMAC-SHA-256 under the key over
// both nonces, labelled with the prover's role so that a proof cannot be sent back as the
// other's.
#pragma once

#include <cstdint>

#include "tools/perf/protocol.h"

namespace tavrin_perf {

enum class Prover { Client, Server };

// Fills `nonce` from the system's random source; false when it has none to give.
bool fresh_nonce(std::uint8_t (&nonce)[kNonceBytes]);

void make_proof(std::uint64_t key, Prover who, const std::uint8_t (&client_nonce)[kNonceBytes],
                const std::uint8_t (&server_nonce)[kNonceBytes], std::uint8_t (&proof)[kProofBytes]);

// Whether `proof` is what `who` makes with `key` (compared in constant time).
bool proof_holds(std::uint64_t key, Prover who, const std::uint8_t (&client_nonce)[kNonceBytes],
                 const std::uint8_t (&server_nonce)[kNonceBytes], const std::uint8_t (&proof)[kProofBytes]);

}  // namespace tavrin_perf
