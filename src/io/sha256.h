// SHA-256 digests of input files, in lower-case hexadecimal as sha256sum prints them, by
// OpenSSL's libcrypto.
#ifndef VELMORA_IO_SHA256_H_
#define VELMORA_IO_SHA256_H_

#include <cstddef>
#include <string>

// A digest fed piece by piece: the bytes of a file as they are read.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Starts over, forgetting what was fed.
  void Reset();
  void Update(const void* _data, size_t _size);
  // The digest of everything fed since the last Reset (64 hexadecimal digits); starts over.
  std::string Hex();

 private:
  struct State;
  State* state_;
};

// The digest of _size bytes at _data.
std::string Sha256Hex(const void* _data, size_t _size);
inline std::string Sha256Hex(const std::string& _bytes) {
  return Sha256Hex(_bytes.data(), _bytes.size());
}

#endif  // VELMORA_IO_SHA256_H_
