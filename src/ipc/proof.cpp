/*
 * Produces and checks the keyed proof that ties a challenge to one connection, and parses the
 * heartbeat interval. The server puts the result of connection_proof() in its reply, and
 * proof_matches() recomputes the same value to compare, so both ends must pass the ports in the
 * same order: client, then server. Nothing is kept between calls, and a failure shows as an empty
 * string, false or 0, except in random_hex_256(), which returns the system's error text.
 */
#include "ipc/proof.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>

#include "murmur_base/text.hpp"

namespace murmurline::ipc {
namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first, so the byte 0x3f becomes "3f".
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace

bool is_challenge(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<std::string, std::string> random_hex_256() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom() may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // carries on from `got`. Any other error gives up without returning a partly filled value.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(murmur::base::os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return hex(bytes, sizeof bytes);
}

std::string connection_proof(std::string_view token, std::string_view challenge,
                             std::uint16_t client_port, std::uint16_t server_port) {
  const std::string message =
      fmt::format("murmurline-ipc-proof-v1 {} {} {}", challenge, client_port, server_port);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed HMAC yields an empty string; the server then sends no proof header, and
  // proof_matches() refuses.
  if (!HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len))
    return {};
  return hex(mac, len);
}

bool proof_matches(std::string_view proof, std::string_view token, std::string_view challenge,
                   std::uint16_t client_port, std::uint16_t server_port) {
  const std::string expected = connection_proof(token, challenge, client_port, server_port);
  // Without the test for empty, a failed HMAC would match an empty proof.
  if (expected.empty() || proof.size() != expected.size()) return false;
  // Differing bits accumulate in `acc` and are never cleared; volatile keeps the compiler from
  // leaving the loop at the first mismatch.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    acc = acc | static_cast<unsigned char>(proof[i] ^ expected[i]);
  return acc == 0;
}

std::uint32_t heartbeat_interval(std::string_view value) {
  value = murmur::base::trim_ascii(value);
  std::uint32_t ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // The whole value must be digits: "5000" gives 5000, while "5000ms" stops at the "m" and gives
  // 0, as do "0" and "60001".
  if (ec != std::errc() || end != value.data() + value.size() || ms == 0 || ms > kMaxHeartbeatMs)
    return 0;
  return ms;
}

}  // namespace murmurline::ipc
