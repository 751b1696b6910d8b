#include "io/sha256.h"

// The digest functions of libcrypto's SHA-256 module itself. Its EVP interface would fetch the
// digest from a provider: that links the provider machinery and with it every algorithm of the
// library into the program, whose static start-up then relocates them all, about a tenth of an
// invocation of the benchmarks' short workloads. These are declared deprecated in OpenSSL 3 in
// favour of EVP, and are kept by it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>

struct Sha256::State {
  SHA256_CTX context;
};

namespace {

// A digest that cannot be started, fed or finished does not happen with these functions: they
// fail only on a null context.
void Require(int _ok) {
  if (_ok != 1) abort();
}

}  // namespace

Sha256::Sha256() : state_(new State) { Reset(); }

Sha256::~Sha256() { delete state_; }

void Sha256::Reset() { Require(SHA256_Init(&state_->context)); }

void Sha256::Update(const void* _data, size_t _size) {
  if (_size > 0) Require(SHA256_Update(&state_->context, _data, _size));
}

std::string Sha256::Hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  Require(SHA256_Final(digest, &state_->context));
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  Reset();
  return hex;
}

std::string Sha256Hex(const void* _data, size_t _size) {
  Sha256 digest;
  digest.Update(_data, _size);
  return digest.Hex();
}
