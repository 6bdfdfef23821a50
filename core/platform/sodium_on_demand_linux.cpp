// The libsodium functions the shell calls, defined here so that nothing links libsodium. While
// the library cannot be used each one reports failure, so a signature never verifies by default.
#include "core/platform/sodium_on_demand.h"

#include "core/platform/library_on_demand.h"

#include <sodium.h>

namespace velm {

namespace {

// Holds the opened library and one pointer per libsodium function that the wrappers below forward
// to; `init` is only called when `library.failure` is still empty.
struct Libsodium {
    OnDemandLibrary library;
    decltype(&sodium_init) init = nullptr;
    decltype(&sodium_base642bin) base642bin = nullptr;
    decltype(&crypto_sign_verify_detached) sign_verify_detached = nullptr;
    decltype(&crypto_sign_seed_keypair) sign_seed_keypair = nullptr;
    decltype(&crypto_sign_detached) sign_detached = nullptr;
    decltype(&crypto_generichash_init) generichash_init = nullptr;
    decltype(&crypto_generichash_update) generichash_update = nullptr;
    decltype(&crypto_generichash_final) generichash_final = nullptr;
};

// Binds every function, then runs the real sodium_init once; a negative result becomes the failure
// text that libsodium_unavailable later reports.
Libsodium open_libsodium() {
    Libsodium lib;
    lib.library = open_on_demand("libsodium.so.23");
    OnDemandLibrary& l = lib.library;
    bind_on_demand(l, "sodium_init", lib.init);
    bind_on_demand(l, "sodium_base642bin", lib.base642bin);
    bind_on_demand(l, "crypto_sign_verify_detached", lib.sign_verify_detached);
    bind_on_demand(l, "crypto_sign_seed_keypair", lib.sign_seed_keypair);
    bind_on_demand(l, "crypto_sign_detached", lib.sign_detached);
    bind_on_demand(l, "crypto_generichash_init", lib.generichash_init);
    bind_on_demand(l, "crypto_generichash_update", lib.generichash_update);
    bind_on_demand(l, "crypto_generichash_final", lib.generichash_final);
    // Once, before any other call: it picks the implementations and seeds the generator.
    if (l.failure.empty() && lib.init() < 0)
        l.failure = "libsodium could not be initialised";
    return lib;
}

// The function-local static opens the library on the first call from any thread (concurrent first
// callers wait for it), and the outcome, success or failure, is kept for the life of the process
// and never retried.
const Libsodium& opened() {
    static const Libsodium lib = open_libsodium();
    return lib;
}

// Null while the library cannot be used; each wrapper tests this before forwarding.
const Libsodium* libsodium() {
    return usable(opened());
}

} // namespace

// Calling this also opens the library when nothing has opened it yet.
std::optional<std::string> libsodium_unavailable() {
    return failure_of(opened().library);
}

} // namespace velm

using velm::libsodium;

extern "C" {

// Already called when the library was opened; 1 is libsodium's "initialised before".
int sodium_init() {
    // Returns 1 when usable and -1 otherwise, so a caller that treats a negative sodium_init as
    // failure sees the missing library.
    return libsodium() ? 1 : -1;
}

// Each wrapper below forwards unchanged when the library is usable and returns -1 without touching
// its output arguments otherwise.
int sodium_base642bin(unsigned char* const bin, const size_t bin_maxlen, const char* const b64,
                      const size_t b64_len, const char* const ignore, size_t* const bin_len,
                      const char** const b64_end, const int variant) {
    auto* lib = libsodium();
    return lib ? lib->base642bin(bin, bin_maxlen, b64, b64_len, ignore, bin_len, b64_end, variant)
               : -1;
}

int crypto_sign_verify_detached(const unsigned char* sig, const unsigned char* m,
                                unsigned long long mlen, const unsigned char* pk) {
    auto* lib = libsodium();
    // While the library is unusable this returns -1, the same value libsodium gives for a
    // signature that does not verify.
    return lib ? lib->sign_verify_detached(sig, m, mlen, pk) : -1;
}

int crypto_sign_seed_keypair(unsigned char* pk, unsigned char* sk, const unsigned char* seed) {
    auto* lib = libsodium();
    return lib ? lib->sign_seed_keypair(pk, sk, seed) : -1;
}

int crypto_sign_detached(unsigned char* sig, unsigned long long* siglen_p, const unsigned char* m,
                         unsigned long long mlen, const unsigned char* sk) {
    auto* lib = libsodium();
    // On -1 neither sig nor siglen_p is written, so callers must check the result before using
    // them.
    return lib ? lib->sign_detached(sig, siglen_p, m, mlen, sk) : -1;
}

int crypto_generichash_init(crypto_generichash_state* state, const unsigned char* key,
                            const size_t keylen, const size_t outlen) {
    auto* lib = libsodium();
    // Usability is fixed after the first open, so init, update and final all succeed or all return
    // -1 for one hash.
    return lib ? lib->generichash_init(state, key, keylen, outlen) : -1;
}

int crypto_generichash_update(crypto_generichash_state* state, const unsigned char* in,
                              unsigned long long inlen) {
    auto* lib = libsodium();
    return lib ? lib->generichash_update(state, in, inlen) : -1;
}

int crypto_generichash_final(crypto_generichash_state* state, unsigned char* out,
                             const size_t outlen) {
    auto* lib = libsodium();
    return lib ? lib->generichash_final(state, out, outlen) : -1;
}

} // extern "C"
