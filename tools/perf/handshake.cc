#include "tools/perf/handshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

namespace tavrin_perf {
namespace {

constexpr char kClientLabel[] = "tavrin-perf client proof";
constexpr char kServerLabel[] = "tavrin-perf server proof";

}  // namespace

bool fresh_nonce(std::uint8_t (&nonce)[kNonceBytes]) { return RAND_bytes(nonce, sizeof nonce) == 1; }

void make_proof(std::uint64_t key, Prover who, const std::uint8_t (&client_nonce)[kNonceBytes],
                const std::uint8_t (&server_nonce)[kNonceBytes], std::uint8_t (&proof)[kProofBytes]) {
  // The labels have one length, so the message's layout is fixed.
  static_assert(sizeof kClientLabel == sizeof kServerLabel);
  std::uint8_t message[sizeof kClientLabel + 2 * kNonceBytes];
  std::memcpy(message, who == Prover::Client ? kClientLabel : kServerLabel, sizeof kClientLabel);
  std::memcpy(message + sizeof kClientLabel, client_nonce, kNonceBytes);
  std::memcpy(message + sizeof kClientLabel + kNonceBytes, server_nonce, kNonceBytes);
  std::uint8_t key_bytes[sizeof key];
  std::memcpy(key_bytes, &key, sizeof key);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key_bytes, sizeof key_bytes, message, sizeof message, proof, &len) == nullptr ||
      len != kProofBytes) {
    // No proof at all rather than a guessable one: zeros never match a real HMAC's check
    // below, which fails the same way on the other end.
    std::memset(proof, 0, kProofBytes);
  }
  OPENSSL_cleanse(key_bytes, sizeof key_bytes);
}

bool proof_holds(std::uint64_t key, Prover who, const std::uint8_t (&client_nonce)[kNonceBytes],
                 const std::uint8_t (&server_nonce)[kNonceBytes], const std::uint8_t (&proof)[kProofBytes]) {
  std::uint8_t expected[kProofBytes];
  make_proof(key, who, client_nonce, server_nonce, expected);
  static const std::uint8_t kNone[kProofBytes] = {};
  return CRYPTO_memcmp(expected, kNone, kProofBytes) != 0 && CRYPTO_memcmp(expected, proof, kProofBytes) == 0;
}

}  // namespace tavrin_perf
