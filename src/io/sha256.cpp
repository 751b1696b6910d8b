#include "io/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

struct Sha256::State {
  EVP_MD_CTX* context;
};

namespace {

// A digest that cannot be started or fed is a library that cannot allocate: nothing to report.
void Require(int _ok) {
  if (_ok != 1) abort();
}

}  // namespace

Sha256::Sha256() : state_(new State{EVP_MD_CTX_new()}) {
  if (state_->context == nullptr) abort();
  Reset();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Sha256::Reset() { Require(EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr)); }

void Sha256::Update(const void* _data, size_t _size) {
  if (_size > 0) Require(EVP_DigestUpdate(state_->context, _data, _size));
}

std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Require(EVP_DigestFinal_ex(state_->context, digest, &length));
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int k = 0; k < length; k++) {
    hex += kHex[digest[k] >> 4];
    hex += kHex[digest[k] & 15];
  }
  Reset();
  return hex;
}

std::string Sha256Hex(const void* _data, size_t _size) {
  Sha256 digest;
  digest.Update(_data, _size);
  return digest.Hex();
}
