/*
 * Produces key and signature texts that a minisign verifier can parse. A SigningKey generates its
 * key pair on construction; from it come the public-key setting and, for given data, a signature
 * file, both wrapped in a second layer of base64. The same key id goes into both texts, which lets
 * a verifier pair them.
 */
#pragma once
// Ed25519 keys made by the test (OpenSSL), written in minisign's public-key and signature
// formats, for the updater tests.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nettest {

// EVP_EncodeBlock also writes a final NUL, hence the extra byte, which the resize then drops. The
// 42 bytes of a public-key record (2 + 8 + 32) take 57 bytes of buffer and give 56 characters.
inline std::string b64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An Ed25519 key pair with a minisign key id, and minisign's file formats.
struct SigningKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
  std::string key_id;  // 8 bytes

  // Passing an id lets two different key pairs share one; an empty id asks for a random one.
  explicit SigningKey(std::string id = "") : key_id(id.empty() ? random_id() : id) {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    pkey.reset(k);
  }
  static std::string random_id() {
    std::string id(8, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), static_cast<int>(id.size()));
    return id;
  }
  std::string sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 takes no separate digest, so the digest argument is null and the message is signed
    // in one call.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return sig;
  }
  // The configured form: base64 of the public-key file.
  std::string public_key_setting() const {
    std::string pk(32, '\0');
    std::size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pk.data()), &len);
    std::string file =
        "untrusted comment: minisign public key test\n" + b64("Ed" + key_id + pk) + "\n";
    return b64(file);
  }
  // The manifest's form: base64 of the signature file. Prehashed ("ED", BLAKE2b-512) or not.
  std::string signature_of(std::string_view data, bool prehashed = true,
                           std::string trusted = "timestamp:1788692550\tfile:Murmurline.AppImage",
                           std::optional<std::string> written = std::nullopt) const {
    // The optional written replaces the trusted comment in the file but not in the signed bytes,
    // which yields a file whose comment fails verification.
    std::string msg(data);
    if (prehashed) {
      unsigned char md[64];
      unsigned n = 0;
      EVP_Digest(data.data(), data.size(), md, &n, EVP_blake2b512(), nullptr);
      msg.assign(reinterpret_cast<char*>(md), n);
    }
    std::string sig = sign(msg);
    // Covers the 64 raw signature bytes followed by the comment text without its "trusted comment:
    // " label, so changing either one invalidates it.
    std::string global = sign(sig + trusted);
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       b64(std::string(prehashed ? "ED" : "Ed") + key_id + sig) +
                       "\ntrusted comment: " + written.value_or(trusted) + "\n" + b64(global) +
                       "\n";
    return b64(file);
  }
};

}  // namespace nettest
