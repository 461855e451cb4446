#pragma once
// What the local API adds, for this program's own command line only, to the two requests every
// other caller sends unchanged: a proof on a connection that its other end is the app holding
// this user's token, and signs of life while a transcription runs.
//
// Rules:
//   - proof: a GET or HEAD of /v1/health carrying `Murmurline-Challenge: <64 lower-case hex
//     characters>` (32 fresh random bytes) is answered with `Murmurline-Proof: <64 lower-case
//     hex>`, the HMAC-SHA256 keyed by the token of the text "murmurline-ipc-proof-v1 <challenge>
//     <client port> <server port>", the two ports of that very connection as each end sees
//     them. Only the app and readers of the token file can answer; a fresh challenge tells a
//     stranger nothing it could use later, and a proof relayed from another connection names
//     other ports. A malformed challenge gets no proof; the reply is otherwise unchanged;
//   - heartbeat: a POST of /v1/transcribe over HTTP/1.1 carrying `Murmurline-Heartbeat: <ms>`
//     (1 to 60000) gets an interim `HTTP/1.1 102 Processing` every that many milliseconds while
//     its transcription runs, so that the client judges the app by the connection it waits on;
//   - without these headers nothing changes: no interim answers, no proof header.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace murmurline::ipc {

inline constexpr const char* kChallengeHeader = "Murmurline-Challenge";
inline constexpr const char* kProofHeader = "Murmurline-Proof";
inline constexpr const char* kHeartbeatHeader = "Murmurline-Heartbeat";
inline constexpr std::uint32_t kMaxHeartbeatMs = 60000;

// 64 lower-case hexadecimal characters.
bool is_challenge(std::string_view text);

// 32 fresh bytes of the kernel's random generator as 64 lower-case hex characters: a
// challenge, and the token itself.
std::expected<std::string, std::string> random_hex_256();

// The proof for `challenge` on the connection between the two ports, in hex.
std::string connection_proof(std::string_view token, std::string_view challenge,
                             std::uint16_t client_port, std::uint16_t server_port);

// Whether `proof` is that proof; every byte is compared whatever the earlier ones gave.
bool proof_matches(std::string_view proof, std::string_view token, std::string_view challenge,
                   std::uint16_t client_port, std::uint16_t server_port);

// The heartbeat interval a request asks for, in milliseconds; 0 for none or a value out of range.
std::uint32_t heartbeat_interval(std::string_view header_value);

}  // namespace murmurline::ipc
