// `murmurline mcp` driven by a scripted JSON-RPC client over a pair of pipes, against the
// real IPC server.
#include <fcntl.h>
#include <poll.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cli_test_support.hpp"
#include "support/capture_server.hpp"

namespace murmurline::cli::test {
namespace {
using json = nlohmann::json;

// The client's end of a running `murmurline mcp`.
class McpSession {
 public:
  // Two pipes, one for each direction. The thread takes over the server's ends and closes them
  // itself; the session keeps the other two. The options are captured by copy, so the thread does
  // not depend on the caller's object.
  explicit McpSession(const ClientOptions& options) {
    int to_server[2], from_server[2];
    EXPECT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
    write_fd_ = to_server[1];
    read_fd_ = from_server[0];
    // Opened before the thread starts, because the thread reads err_ through `this`.
    err_ = std::tmpfile();
    // Started in the body, when every member already has its initial value; otherwise status_
    // could be reset after the thread had stored its result.
    server_ = std::thread([this, in = to_server[0], out = from_server[1], options] {
      std::FILE* out_file = ::fdopen(out, "w");
      status_ = serve_mcp(Io{in, out_file, err_}, options);
      // Flushes what stdio still buffers and closes the server's write end, which is what lets
      // read_line() see the end of the output.
      std::fclose(out_file);
      ::close(in);
    });
  }
  ~McpSession() {
    // The thread must be joined before its std::thread is destroyed, or the program terminates.
    // The read end stays open until then, so the server never writes into a pipe without a reader.
    finish();
    ::close(read_fd_);
  }

  void send_line(const std::string& line) {
    std::string l = line + "\n";
    // A line larger than the pipe holds makes this write block until the server thread has read
    // enough of it, so the server must read while the client is still writing.
    ASSERT_EQ(::write(write_fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line the server wrote; empty once it closed its output or after 30 s.
  std::string read_line() {
    for (;;) {
      // Looks in the buffer before waiting, since one read may bring several lines. After "a\nb\n"
      // the first call returns "a" and keeps "b\n"; the next returns "b" without touching the
      // pipe.
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      pollfd p{read_fd_, POLLIN, 0};
      // The time-out covers each wait for more bytes, not the line as a whole.
      if (::poll(&p, 1, 30000) <= 0) return {};
      char buf[4096];
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) return {};
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Takes the next line as the answer without comparing ids, so only one request may be
  // outstanding and every earlier reply must have been read. Without an answer the test fails but
  // goes on with a null value.
  json call(const json& request) {
    send_line(request.dump());
    std::string line = read_line();
    EXPECT_FALSE(line.empty()) << "no answer to " << request.dump();
    return line.empty() ? json() : json::parse(line);
  }
  // Ends the input and waits for the server; its exit status.
  int finish() {
    // Closing the write end is what the server sees as the end of its input, so it comes before
    // the join, which would otherwise wait forever. The -1 makes later calls, the destructor's
    // included, skip both steps.
    if (write_fd_ >= 0) {
      ::close(write_fd_);
      write_fd_ = -1;
      server_.join();
    }
    // Needs no lock: the join orders the thread's write of status_ before this read.
    return status_;
  }
  // Ends the session first so that the server has stopped writing to err_; nothing can be sent
  // afterwards.
  std::string log() {
    finish();
    return slurp(err_);
  }

 private:
  int write_fd_ = -1, read_fd_ = -1;
  std::FILE* err_ = nullptr;
  std::thread server_;
  int status_ = -1;
  std::string buffered_;
};

json request(int id, const std::string& method, json params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

json call_transcribe(int id, const json& arguments) {
  return request(id, "tools/call", {{"name", "transcribe"}, {"arguments", arguments}});
}

// A tool's own failure is still a JSON-RPC "result", marked by isError; the "error" member is left
// to protocol failures such as an unknown tool or method.
json text_result(const std::string& text, bool is_error) {
  return json{{"content", json::array({{{"type", "text"}, {"text", text}}})},
              {"isError", is_error}};
}

// A transcript, or no speech: the structured result says which, never by the text alone.
json transcript_result(const std::string& content, const std::string& text, bool no_speech) {
  json r = text_result(content, false);
  // Only transcripts carry this member. Replies are compared whole, so a tool error that carried
  // it would fail the test.
  r["structuredContent"] = {{"text", text}, {"no_speech", no_speech}};
  return r;
}

TEST_F(CliServerTest, AnAgentTranscribesThroughTheMcpServer) {
  McpSession mcp(options_);
  json init = mcp.call(request(1, "initialize",
                               {{"protocolVersion", "2025-06-18"},
                                {"capabilities", json::object()},
                                {"clientInfo", {{"name", "script"}, {"version", "1"}}}}));
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "murmurline");
  EXPECT_EQ(init["result"]["serverInfo"]["version"], "0.9.2");
  EXPECT_EQ(init["result"]["capabilities"], json::parse(R"({"tools":{"listChanged":false}})"));
  // A notification gets no answer: the next line answers the ping.
  mcp.send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(mcp.call(request(2, "ping")), json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));

  json tools = mcp.call(request(3, "tools/list"))["result"]["tools"];
  // Stops the test on a wrong count, as the checks below index the fifth tool. Both the count and
  // transcribe's place at the end are fixed here.
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[4]["name"], "transcribe");
  EXPECT_EQ(tools[4]["inputSchema"]["required"], json::array({"path"}));
  EXPECT_EQ(tools[4]["outputSchema"]["required"], json::array({"text", "no_speech"}));

  const std::string notes = in_media("notes.txt");
  struct Case {
    json request;
    json answer;  // "result" or "error" member of the reply
  } cases[] = {
      {call_transcribe(4, {{"path", in_media("one.wav")}}),
       {{"result", transcript_result("heard one.wav", "heard one.wav", false)}}},
      {call_transcribe(5, {{"path", in_media("quiet.wav")}}),
       {{"result", transcript_result("No speech was detected in " + in_media("quiet.wav") +
                                         ": there is no transcript.",
                                     "", true)}}},
      {call_transcribe(6, {{"path", notes}}),
       {{"result", text_result("cannot transcribe " + notes +
                                   ": not an audio file in a format the program reads (WAV, "
                                   "FLAC, Ogg Vorbis or Opus, MP3, AIFF, …)",
                               true)}}},
      {call_transcribe(7, {{"path", in_media("fail.wav")}}),
       {{"result", text_result("MODEL_STILL_LOADING: the model is still loading", true)}}},
      {call_transcribe(8, {{"file", "x.wav"}}),
       {{"result",
         text_result("unknown argument \"file\" (the tool takes only \"path\"); the required "
                     "argument \"path\" is missing",
                     true)}}},
      {request(9, "tools/call", {{"name", "dance"}}),
       {{"error", {{"code", -32602}, {"message", "Unknown tool: dance"}}}}},
      {request(10, "resources/list"),
       {{"error", {{"code", -32601}, {"message", "Method not found: resources/list"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    json reply = mcp.call(c.request);
    json expected = c.answer;
    // The table holds only the member that differs; the envelope is added here, with the id taken
    // from the request. Comparing the whole object also catches extra members.
    expected["jsonrpc"] = "2.0";
    expected["id"] = c.request["id"];
    EXPECT_EQ(reply, expected);
  }

  // Broken input is answered and skipped; the session goes on.
  mcp.send_line("{not json");
  json parse_error = json::parse(mcp.read_line());
  // The id is null because none could be read from the broken line.
  EXPECT_EQ(parse_error["id"], nullptr);
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_EQ(mcp.call(request(11, "ping"))["result"], json::object());

  // The app turns its server off: the tool says what to do, as a tool error.
  ipc::stop_ipc_server();
  // The same session that transcribed before meets the stopped server, so the answer must reflect
  // the state at the time of the call.
  EXPECT_EQ(mcp.call(call_transcribe(12, {{"path", in_media("two.wav")}}))["result"],
            text_result("Murmurline's local server is off: turn on the MCP server in Settings "
                        "(Settings > MCP Server)",
                        true));
  // Neither the tool errors nor the broken line above count against the exit status.
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_NE(mcp.log().find("murmurline mcp: Murmurline's local server is off"), std::string::npos);
}

TEST_F(CliServerTest, McpAnswersAnUnknownProtocolVersionWithItsNewest) {
  McpSession mcp(options_);
  json init = mcp.call(request(1, "initialize", {{"protocolVersion", "1999-01-01"}}));
  // The unknown version gets a normal result naming a version the server does speak, not an error.
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(mcp.finish(), 0);
}

// With depth 2, "[" and "]" around an empty leaf give [[]], while {"a": and } around 1 give
// {"a":{"a":1}}. The object form needs a leaf, since a key must have a value.
std::string nested(const std::string& open, const std::string& leaf, const std::string& close,
                   std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += leaf;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST_F(CliServerTest, McpAnswersAMessageNestedTooDeepAndGoesOn) {
  McpSession mcp(options_);
  // Both prefixes leave their objects open: the cases close this one with one brace and the
  // tools/call one with two.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)";
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"transcribe","arguments":)";
  struct Case {
    std::string name, line;
    bool refused;
  } cases[] = {
      {"params 160,000 deep", ping + nested("[", "", "]", 160000) + "}", true},
      {"arguments 160,000 deep", call + nested(R"({"a":)", "1", "}", 160000) + "}}", true},
      // The message object itself is the first level.
      {"128 levels in all", ping + nested("[", "", "]", 127) + "}", false},
      {"129 levels in all", ping + nested("[", "", "]", 128) + "}", true},
  };
  // The follow-up pings count from 101, so their ids differ from the fixed id 1 in the long lines.
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcp.send_line(c.line);
    json reply = json::parse(mcp.read_line());
    if (c.refused) {
      // The line does hold an id of 1, but it is refused while being parsed, so the answer cannot
      // name it.
      EXPECT_EQ(reply["id"], nullptr);
      EXPECT_EQ(reply["error"]["code"], -32700);
      EXPECT_NE(reply["error"]["message"].get<std::string>().find("recursion limit exceeded"),
                std::string::npos)
          << reply;
    } else {
      EXPECT_EQ(reply, json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
    }
    // Shows that a refused line was consumed to its end: anything left of it would be answered
    // first, and this call would read that answer instead.
    EXPECT_EQ(mcp.call(request(++id, "ping"))["result"], json::object());
  }
  EXPECT_EQ(mcp.finish(), 0);
}

// After the app was killed its run files still say "running" and keep the token; whoever
// took the port since must hear neither the token nor a path, from the command line or the
// MCP tool, whether it listens on IPv4 or dual-stack on IPv6.
TEST_F(CliServerTest, AStrangerOnThePortHearsNothing) {
  for (const char* address : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(address);
    testing::CaptureServer squatter(address);
    // Plausible answers for both endpoints, so a client that did ask would get a believable reply
    // and the checks below would fail.
    squatter.rules({{"/v1/health", {{"body", R"({"version":"x"})"}}},
                    {"/v1/transcribe", {{"body", R"({"text":"forged"})"}}}});
    ClientOptions o = options_;
    // Only the port is changed; all other options stay those of the fixture.
    o.port = squatter.port();
    // The text is split around the process number, which varies from run to run, so the checks
    // compare only its start and its end.
    const std::string message =
        "something else is listening on 127.0.0.1:" + std::to_string(o.port) +
        ", not this user's Murmurline (process ";
    const std::string sent_nothing = "); nothing was sent to it";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"transcribe", in_media("one.wav")},
          std::vector<std::string>{"health"}}) {
      auto r = run_cli(args, o);
      EXPECT_EQ(r.status, 1);
      // A failed transcribe still ends its standard output with a newline; health prints nothing
      // there.
      EXPECT_EQ(r.out, args[0] == "transcribe" ? "\n" : "");
      EXPECT_TRUE(r.err.starts_with("murmurline: " + message)) << r.err;
      EXPECT_TRUE(r.err.ends_with(sent_nothing + "\n")) << r.err;
    }
    McpSession mcp(o);
    // Sent without an initialize before it; the server answers tool calls all the same.
    json result = mcp.call(call_transcribe(1, {{"path", in_media("one.wav")}}))["result"];
    EXPECT_EQ(result["isError"], true);
    const std::string text = result["content"][0]["text"];
    // The tool's text is the bare message, without the "murmurline: " prefix and the final newline
    // of the command line.
    EXPECT_TRUE(text.starts_with(message) && text.ends_with(sent_nothing)) << text;
    EXPECT_EQ(mcp.finish(), 0);
    // Checked after both commands and the MCP session have finished, so it covers all three
    // attempts on this address.
    EXPECT_EQ(squatter.log(), json::array()) << "no request at all";
  }
  // The fixture's own engine was not used either: no attempt fell back to the real server.
  EXPECT_TRUE(engine_.calls().empty());
}

}  // namespace
}  // namespace murmurline::cli::test
