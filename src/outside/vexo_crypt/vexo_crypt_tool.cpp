// vexo_crypt_tool <input> <output> <level>: wraps a compiled model file in the encrypted
// container. The key is a passphrase taken from the setting VEXO_CRYPT_KEY, or from the file
// that VEXO_CRYPT_KEY_FILE names; it is never built in, so that a model encrypted by one
// site cannot be opened with a key anyone holds.
//
// Container: "CYPTVEXO", u32 1 (the marker the load recognises), u32 level, 16-byte salt,
// 12-byte nonce, the AES-256-GCM ciphertext of the whole model file, 16-byte tag. The key is
// PBKDF2-HMAC-SHA256 of the passphrase over the salt.
//
// Exit codes: 0 done, 1 bad arguments, 2 no key, 3 unreadable or not a model file,
// 4 the output cannot be written, 5 the cipher failed.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kIterations = 200000;
constexpr size_t kSalt = 16, kNonce = 12, kTag = 16, kKey = 32;

int fail(int code, const std::string& msg) {
  std::cerr << "vexo_crypt_tool: " << msg << "\n";
  return code;
}

bool read_all(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

std::string passphrase() {
  if (const char* k = std::getenv("VEXO_CRYPT_KEY"); k && *k) return k;
  if (const char* p = std::getenv("VEXO_CRYPT_KEY_FILE"); p && *p) {
    std::string s;
    if (!read_all(p, s)) return {};
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  return {};
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool parse_level(const char* text, uint32_t& level) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno || end == text || *end || text[0] == '-' || v > 255) return false;
  level = static_cast<uint32_t>(v);
  return true;
}

bool seal(const std::string& pass, const std::string& plain, uint32_t level, std::string& out) {
  unsigned char salt[kSalt], nonce[kNonce], key[kKey], tag[kTag];
  if (RAND_bytes(salt, kSalt) != 1 || RAND_bytes(nonce, kNonce) != 1) return false;
  if (PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, kSalt, kIterations, EVP_sha256(), kKey,
                        key) != 1)
    return false;
  out.assign("CYPTVEXO");
  put_u32(out, 1);
  put_u32(out, level);
  out.append(reinterpret_cast<char*>(salt), kSalt);
  out.append(reinterpret_cast<char*>(nonce), kNonce);
  const size_t body = out.size();
  out.resize(body + plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1 &&
            // The header is authenticated too: a changed level or salt fails on opening.
            EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(out.data()),
                              static_cast<int>(body)) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + body), &n,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + body + n), &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, kKey);
  if (!ok) return false;
  out.resize(body + static_cast<size_t>(n + m));
  out.append(reinterpret_cast<char*>(tag), kTag);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail(1, "usage: vexo_crypt_tool <input model> <output model> <level>");
  uint32_t level = 0;
  if (!parse_level(argv[3], level)) return fail(1, std::string("the level must be an integer 0..255, got '") + argv[3] + "'");
  const std::string pass = passphrase();
  if (pass.empty()) return fail(2, "no key: set VEXO_CRYPT_KEY, or VEXO_CRYPT_KEY_FILE to a file holding it");
  std::string plain;
  if (!read_all(argv[1], plain)) return fail(3, std::string("cannot read '") + argv[1] + "'");
  if (plain.size() < 8 || plain.compare(0, 8, std::string("VEXO\0\0\0\0", 8)) != 0)
    return fail(3, std::string("'") + argv[1] + "' is not a model file");
  if (plain.size() > 0x7fffff00u) return fail(3, std::string("'") + argv[1] + "' is too large");
  std::string sealed;
  if (!seal(pass, plain, level, sealed)) return fail(5, "the cipher failed");
  // Whole or nothing: written into a fresh file beside the output, then moved over it (a
  // fixed temporary name would replace a file of the user's that bears it).
  const std::string out_path = argv[2];
  const size_t slash = out_path.rfind('/');
  std::string tmp = (slash == std::string::npos ? std::string() : out_path.substr(0, slash + 1)) + "." +
                    out_path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(4, "cannot write '" + out_path + "'");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
  for (size_t done = 0; ok && done < sealed.size();) {
    const ssize_t n = ::write(fd, sealed.data() + done, sealed.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = (::close(fd) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), out_path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return fail(4, "cannot write '" + out_path + "'");
  }
  return 0;
}
