// libFuzzer target: raw bytes as the standard input of `murmurline mcp`, split into lines by
// the server's own line reader (from a real file descriptor) and each line read as a
// JSON-RPC message. Nothing here may crash, hang or read out of bounds, whatever the bytes;
// every message the server would answer with an error carries a JSON-RPC code.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "cli/mcp_message.hpp"

namespace mcp = murmurline::cli::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("mcp-input", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) __builtin_trap();
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  mcp::LineReader reader(fd);
  bool too_long = false;
  while (auto line = reader.next(too_long)) {
    if (too_long) continue;
    mcp::Message m = mcp::read_message(*line);
    if (m.kind == mcp::Message::Kind::Invalid) {
      if (m.error_code != mcp::kParseError && m.error_code != mcp::kInvalidRequest)
        __builtin_trap();
      (void)m.id.dump();
    } else if (m.kind == mcp::Message::Kind::Request) {
      if (!m.id.is_string() && !m.id.is_number_integer()) __builtin_trap();
      // What the server echoes back must serialise, whatever the strings held.
      (void)m.params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  ::close(fd);
  return 0;
}
