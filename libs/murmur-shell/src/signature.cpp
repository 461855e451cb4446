// minisign signatures (Ed25519, plain or BLAKE2b-prehashed) of update packages: reading the
// public key and the signature file, and checking a file against them. Pure: no network, no
// state; the updater calls it before anything is installed.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "murmur_base/base64.hpp"
#include "murmur_base/text.hpp"
#include "murmur_shell/updater.hpp"

namespace murmur::shell::updater {
namespace {

// Decides whether an update file was signed by the holder of a given key. parse_public_key turns
// the key text into a PublicKey, which verify_file then takes along with the file and the
// signature text. Both unwrap the text with minisign_text, split it with lines_of and check
// decoded sizes before reading fields at fixed offsets. verify_file succeeds only if two Ed25519
// checks pass, one over the file or its hash and one over the trusted comment.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // start may equal the size: empty text, or text ending in a newline, yields one last empty line,
  // which the trim below drops. "a\r\nb\n" gives "a" and "b"; empty text gives no lines.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// A minisign file given as its base64 (how configurations and manifests carry it) or as text.
std::string minisign_text(std::string_view given) {
  std::string t(murmur::base::trim_ascii(given));
  if (t.starts_with("untrusted comment:")) return t;
  // The prefix test matters because a bare key line is valid base64 too; it decodes to raw key
  // bytes, so it is kept as given and decoded later by parse_public_key.
  if (auto d = murmur::base::base64_decode_lenient(t); d && d->starts_with("untrusted comment:"))
    return *d;
  return t;
}

std::string key_id_hex(const std::uint8_t* id) {
  // minisign shows the id as a little-endian 64-bit number.
  std::string out;
  // Runs from the last byte to the first: 01 02 03 04 05 06 07 08 prints as 0807060504030201.
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[i]);
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// sig must point at 64 readable bytes; verify_file makes sure of that by checking sizes first.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL then takes the
  // whole message in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Hashes in 64 KiB pieces, so memory use does not grow with the file. The result is the 64 raw
// digest bytes, not hex.
std::expected<std::string, std::string> blake2b_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", file.string()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return std::unexpected(std::string("BLAKE2b is not available"));
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state, but its bytes still count:
    // 100000 bytes arrive as 65536 and then 34464.
    if (in.gcount() > 0)
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  // The loop stops at the end of the file and on a read error alike; bad() tells them apart, so a
  // partial hash is not returned.
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", file.string()));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(minisign_text(text));
  if (lines.empty()) return std::unexpected(std::string("invalid updater public key: empty"));
  // A key may come with its comment line or as the bare key line. A comment with nothing after it
  // leaves an empty string, which the size check rejects.
  std::string key_line =
      lines[0].starts_with("untrusted comment:") ? (lines.size() > 1 ? lines[1] : "") : lines[0];
  auto bytes = murmur::base::base64_decode_lenient(murmur::base::trim_ascii(key_line));
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which the copies below rely on.
  if (!bytes || bytes->size() != 42)
    return std::unexpected(std::string("invalid updater public key: not a minisign key"));
  if (bytes->compare(0, 2, "Ed") != 0)
    return std::unexpected(
        std::string("invalid updater public key: unsupported signature algorithm"));
  PublicKey k;
  std::memcpy(k.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(k.key.data(), bytes->data() + 10, 32);
  return k;
}

std::expected<void, std::string> verify_file(const std::filesystem::path& file,
                                             std::string_view signature, const PublicKey& key) {
  auto lines = lines_of(minisign_text(signature));
  // The count is tested first so that lines[0] to lines[3] exist; lines after the fourth are
  // ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("invalid update signature: not a minisign signature"));
  auto sig = murmur::base::base64_decode_lenient(murmur::base::trim_ascii(lines[1]));
  auto global = murmur::base::base64_decode_lenient(murmur::base::trim_ascii(lines[3]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the second signature is a bare
  // 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected(std::string("invalid update signature: not a minisign signature"));
  std::string alg = sig->substr(0, 2);
  // Case matters: "Ed" signs the file's bytes, "ED" their BLAKE2b-512 hash.
  if (alg != "Ed" && alg != "ED")
    return std::unexpected(std::string("invalid update signature: unsupported algorithm"));
  const auto* sig_bytes = reinterpret_cast<const std::uint8_t*>(sig->data());
  // Comparing ids first gives a clear message for the wrong key and avoids reading the file. A
  // matching id proves nothing by itself; the checks below decide.
  if (std::memcmp(sig_bytes + 2, key.key_id.data(), 8) != 0)
    return std::unexpected(
        fmt::format("signature verification failed: signed with key {}, expected key {}",
                    key_id_hex(sig_bytes + 2), key_id_hex(key.key_id.data())));
  std::string message;
  if (alg == "ED") {
    auto h = blake2b_of(file);
    if (!h) return std::unexpected(h.error());
    message = std::move(*h);
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read {}", file.string()));
    message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!ed25519_verify(key, sig_bytes + 10, message))
    return std::unexpected(
        std::string("signature verification failed: the update does not match its signature"));
  // The second signature covers the first signature's 64 bytes followed by the comment without its
  // prefix, so a comment cannot be moved to another signature. For "trusted comment: v2" that is
  // 66 bytes.
  std::string trusted =
      sig->substr(10, 64) + lines[2].substr(std::string_view("trusted comment: ").size());
  if (!ed25519_verify(key, reinterpret_cast<const std::uint8_t*>(global->data()), trusted))
    return std::unexpected(
        std::string("signature verification failed: the trusted comment does not match"));
  return {};
}

}  // namespace murmur::shell::updater
