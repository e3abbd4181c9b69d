// libcrypto backend: the raw point becomes an EVP key through its parameters,
// r and s become an ECDSA_SIG, whose binary DER form EVP_PKEY_verify takes.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "ecdsa.h"

namespace {

// One deleter type serves every OpenSSL object used here; overload resolution on the pointer type
// picks the matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

Owned<EVP_PKEY> make_public_key(const std::uint8_t public_key[64]) {
  // OpenSSL expects the point with a leading format byte, so the 64 raw bytes move up by one: X
  // lands at 1 to 32 and Y at 33 to 64.
  unsigned char point[65];
  point[0] = POINT_CONVERSION_UNCOMPRESSED;
  for (int i = 0; i < 64; ++i) point[1 + i] = public_key[i];
  char group[] = "prime256v1";
  // The parameters only point at group and point, so both arrays must stay alive until
  // EVP_PKEY_fromdata has returned.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_end()};
  Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    return nullptr;
  }
  return Owned<EVP_PKEY>(key);
}

// The DER encoding of (r, s); empty on failure.
int encode_signature(const std::uint8_t signature[64], Owned<unsigned char>& der) {
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  Owned<BIGNUM> r(BN_bin2bn(signature, 32, nullptr));
  Owned<BIGNUM> s(BN_bin2bn(signature + 32, 32, nullptr));
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure the smart pointers
  // still free them; after success they must let go, or both numbers would be freed twice.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return 0;
  r.release();
  s.release();
  // A null output pointer makes i2d_ECDSA_SIG allocate the buffer, which der then owns.
  unsigned char* out = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &out);
  der.reset(out);
  return length > 0 ? length : 0;
}

}  // namespace

bool ecdsa_p256_verify(const std::uint8_t public_key[64], const std::uint8_t digest[32],
                       const std::uint8_t signature[64]) {
  if (!ecdsa_p256_scalar_in_range(signature) || !ecdsa_p256_scalar_in_range(signature + 32)) {
    return false;
  }
  const Owned<EVP_PKEY> key = make_public_key(public_key);
  if (!key) return false;
  Owned<unsigned char> der;
  // The length varies with the values: DER drops leading zero bytes and adds one when the top bit
  // is set, so the real length has to be passed on.
  const int der_length = encode_signature(signature, der);
  if (der_length == 0) return false;
  Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) <= 0) return false;
  // Only 1 means a match; 0 is a wrong signature and a negative value an error, and both must be
  // refused.
  return EVP_PKEY_verify(context.get(), der.get(), static_cast<std::size_t>(der_length), digest, 32) == 1;
}
