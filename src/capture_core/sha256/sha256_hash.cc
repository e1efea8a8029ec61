/*
 * Wraps Nettle's SHA-256 context in plain functions reached through one exported table: a caller
 * creates a state, feeds it bytes in order, takes the digest and destroys the state.
 */
#include "capture_core/sha256/sha256_hash.h"

#include <nettle/sha2.h>

#include <new>

#include "base/library_table.h"

namespace qh::sha256_hash {

struct State {
  sha256_ctx context;
};

namespace {

State* create() {
  auto* state = new (std::nothrow) State;
  if (state) sha256_init(&state->context);
  return state;
}

void destroy(State* state) { delete state; }

void update(State* state, const uint8_t* bytes, std::size_t size) {
  sha256_update(&state->context, size, bytes);
}

void digest(State* state, uint8_t* out) { sha256_digest(&state->context, kDigestSize, out); }

// digest() writes kDigestSize bytes into a buffer callers size from the header alone, so a
// mismatch has to stop the build.
static_assert(kDigestSize == SHA256_DIGEST_SIZE);

const Table kTable{QH_VERSION, &create, &destroy, &update, &digest};

}  // namespace
}  // namespace qh::sha256_hash

QH_EXPORT_TABLE(qh_sha256_table, qh::sha256_hash::kTable)
