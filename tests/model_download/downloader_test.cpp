// One file through download_file_with_progress against the hub stand-in.
#include "model_download/downloader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_hub.hpp"
#include "model_download/download_lock.hpp"
#include "model_download/hub.hpp"
#include "model_download/progress.hpp"

namespace fs = std::filesystem;
namespace md = murmurline::model_download;
using murmurline::testing::DownloadTest;
using murmurline::testing::pattern_bytes;
using murmurline::testing::read_text;
using murmurline::testing::write_text;

namespace {
const std::string kRepo = "acct/repo";

class FileDownload : public DownloadTest {
 protected:
  // Returns true if the file was transferred, false if it was already there, and otherwise the
  // error text.
  std::expected<bool, std::string> fetch(const std::string& name, std::uint64_t index = 0,
                                         std::uint64_t total_files = 1) {
    // A new client for each call lets a test change the default HTTP options between two fetches,
    // as the stall test does.
    auto client = md::HttpClient::create();
    if (!client) return std::unexpected(client.error());
    md::DownloadFileParams params = md::default_download_file_params();
    params.url = hub_->url(kRepo, name);
    params.destination = dir() / name;
    params.file_index = index;
    params.total_files = total_files;
    params.total_bytes = total_bytes;
    // Adds to the fixture's counter, which carries over from call to call like the running total
    // of a download with many files.
    auto r = md::download_file_with_progress(**client, params, downloaded);
    if (!r) return std::unexpected(r.error().text);
    return *r;
  }
  fs::path dir() const { return home_.home() / "models"; }
  // Lists the Range header of each logged request in order, with "-" for a request without one, so
  // a whole exchange can be compared at once.
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (auto& r : hub_->log())
      out.push_back(r["range"].is_null() ? "-" : r["range"].get<std::string>());
    return out;
  }
  // Stays 0 unless a test sets it, and with a total of 0 the percentage is 0 as well.
  std::uint64_t total_bytes = 0;
  std::uint64_t downloaded = 0;
};
}  // namespace

TEST(DownloadTexts, Formatting) {
  // Minutes begin above 60 seconds and drop the rest, so 61 gives "1m" while 60 is still "60s".
  // Elapsed time below keeps the seconds: 125 is 2 * 60 + 5.
  EXPECT_EQ(md::format_remaining(61), "1m");
  EXPECT_EQ(md::format_remaining(60), "60s");
  EXPECT_EQ(md::format_remaining(0), "");
  EXPECT_EQ(md::format_elapsed(125), "2m 5s");
  EXPECT_EQ(md::format_elapsed(59), "59s");
  EXPECT_EQ(md::format_elapsed(0), "");
  EXPECT_EQ(md::format_speed(12.46), "12.5 MB/s");
  // A very low speed gives an empty text, like the zero times above.
  EXPECT_EQ(md::format_speed(0.1), "");
  EXPECT_EQ(md::percent_of(5, 0), 0u);
  EXPECT_EQ(md::percent_of(150, 100), 99u);  // never more than 99 before "Complete"
  // 505 of 1000 is 50.5 percent, which is cut to 50 and not rounded up.
  EXPECT_EQ(md::percent_of(505, 1000), 50u);
  // A megabyte is 1048576 bytes here, so 10 of them at 2.0 per second take 5 seconds.
  EXPECT_EQ(md::remaining_seconds(10 * 1048576, 2.0), 5u);

  auto cr = md::parse_content_range("bytes 1000-1999/5000");
  ASSERT_TRUE(cr);
  EXPECT_EQ(*cr->start, 1000u);
  EXPECT_EQ(*cr->total, 5000u);
  // The form with "*" carries only a total. Servers send it with a 416 answer, where it tells
  // whether the partial file is already complete.
  EXPECT_EQ(*md::parse_content_range("bytes */42")->total, 42u);
  // Without "/total" the header can't show how long the whole file is, so it is rejected.
  EXPECT_FALSE(md::parse_content_range("bytes 1-2"));
  EXPECT_FALSE(md::parse_content_range("items 1-2/3"));
}

// How a resumed file ends up correct whatever the server does with the range.
TEST_F(FileDownload, ResumeAgainstEveryRangeBehaviour) {
  const std::string body = pattern_bytes(300000);
  struct Case {
    const char* name;
    const char* mode;
    std::string partial;
    std::vector<std::string> ranges;  // Range header of each request, "-" for none
    std::uint64_t counted;            // bytes `downloaded` ends at
  } cases[] = {
      {"honoured", "honour", body.substr(0, 1000), {"bytes=1000-"}, 300000},
      {"ignored: starts over", "ignore", std::string(1000, 'x'), {"bytes=1000-"}, 300000},
      {"206 from the wrong byte",
       "wrong_start",
       body.substr(0, 1000),
       {"bytes=1000-", "-"},
       300000},
      {"416 on an incomplete partial",
       "always_416",
       body.substr(0, 1000),
       {"bytes=1000-", "-"},
       300000},
      {"416 on a complete partial", "honour", body, {"bytes=300000-"}, 300000},
  };
  // In the "ignored" case the partial holds 'x' bytes, so keeping any of them would spoil the
  // comparison. Where a second "-" request is listed, the partial was given up and the file
  // fetched from its start. In the last case the partial has all 300000 bytes, so the range begins
  // just past the final byte 299999; the 416 then means complete, and no second request follows.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->reset();
    hub_->put(kRepo, "f.bin", body);
    hub_->rules({{"*", {{"range", c.mode}}}});
    fs::remove_all(dir());
    write_text(dir() / "f.bin.partial", c.partial);
    // Must be cleared for each case, or the second one would end at 600000.
    downloaded = 0;
    auto r = fetch("f.bin");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(read_text(dir() / "f.bin"), body);
    EXPECT_FALSE(fs::exists(dir() / "f.bin.partial"));
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(downloaded, c.counted);
  }
}

// Failures keep what is on disk for a later resume and never produce the final file.
TEST_F(FileDownload, FailuresNeverRenameAndKeepThePartial) {
  const std::string body = pattern_bytes(200000, 2);
  hub_->put(kRepo, "f.bin", body);
  struct Case {
    const char* name;
    nlohmann::json rule;
    // Left empty for the disconnect, which matches any text: that case only requires an error, not
    // its wording.
    std::string error_part;
    std::size_t partial_size;
  } cases[] = {
      {"404", {{"status", 404}}, "HTTP error 404 Not Found for " + hub_->url(kRepo, "f.bin"), 1000},
      {"500", {{"status", 500}}, "HTTP error 500 Internal Server Error", 1000},
      {"disconnect mid-body", {{"disconnect_after", 50000}}, "", 1000 + 50000},
      {"206 total larger than the body",
       {{"lie_total", 777}},
       "Download incomplete: received 200000 of 200777",
       200000},
  };
  // The body stays on the hub; each pass replaces only the rule and the files on disk.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->rules({{"*", c.rule}});
    fs::remove_all(dir());
    write_text(dir() / "f.bin.partial", body.substr(0, 1000));
    auto r = fetch("f.bin");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(dir() / "f.bin"));
    // The answers 404 and 500 add nothing to the 1000 bytes, so an error page never gets into the
    // partial. The disconnect keeps the 50000 bytes that arrived. With the false total, all 200000
    // real bytes stay, but 200000 is short of 200777 and the rename doesn't happen.
    EXPECT_EQ(fs::file_size(dir() / "f.bin.partial"), c.partial_size);
  }
}

TEST_F(FileDownload, KilledTransferResumesWhereItStopped) {
  const std::string body = pattern_bytes(400000, 3);
  hub_->put(kRepo, "f.bin", body);
  hub_->rules({{"*", {{"disconnect_after", 123456}}}});
  ASSERT_FALSE(fetch("f.bin"));
  EXPECT_EQ(fs::file_size(dir() / "f.bin.partial"), 123456u);
  // Drops the disconnect rule and the request log but keeps the body, so the list checked below
  // holds only the resumed request.
  hub_->reset();
  auto r = fetch("f.bin");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(dir() / "f.bin"), body);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=123456-"});
}

TEST_F(FileDownload, ChunkedRedirectedAndEmptyBodies) {
  const std::string body = pattern_bytes(150000, 4);
  hub_->put(kRepo, "chunked.bin", body);
  hub_->put(kRepo, "moved.bin", body);
  hub_->put(kRepo, "empty.bin", "");
  hub_->rules({{"chunked.bin", {{"chunked", true}}}, {"moved.bin", {{"redirect", true}}}});
  for (auto name : {"chunked.bin", "moved.bin", "empty.bin"}) {
    auto r = fetch(name);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ(read_text(dir() / name), std::string(name) == "empty.bin" ? "" : body) << name;
  }
  // Entry 0 is chunked.bin, entry 1 the request for moved.bin that was redirected, and entry 2 the
  // request to the redirect's target.
  auto log = hub_->log();
  EXPECT_TRUE(log[2]["cdn"].get<bool>());  // the redirect target served moved.bin
}

TEST_F(FileDownload, PresentFilesAreSkippedButEmptyOnesFetched) {
  hub_->put(kRepo, "a.bin", "fresh");
  write_text(dir() / "a.bin", "existing!");
  auto r = fetch("a.bin");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The 9 bytes of "existing!" count as downloaded so that overall progress includes skipped
  // files. The hub's copy has 5 bytes, yet no request is made: a present file isn't compared with
  // the hub.
  EXPECT_EQ(downloaded, 9u);
  EXPECT_TRUE(hub_->log().empty());

  // A file of zero bytes doesn't count as present and is fetched again.
  write_text(dir() / "a.bin", "");
  r = fetch("a.bin");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_text(dir() / "a.bin"), "fresh");
}

TEST_F(FileDownload, ProgressEventsDescribeTheWholeDownload) {
  const std::string body = pattern_bytes(240000, 5);
  hub_->put(kRepo, "f.bin", body);
  // The hub holds the body after its first part until the download has written that part and
  // more than the events' 100 ms interval has passed, so the rest brings a progress event
  // however slow or busy the machine is.
  hub_->rules({{"*", {{"pause_after", 60000}}}});
  total_bytes = 1000000;
  downloaded = 500000;  // files before this one
  // Lets the helper thread end if the fetch returns early; otherwise it would wait forever for
  // 60000 bytes and join would hang.
  std::atomic<bool> done = false;
  std::thread releaser([&] {
    // The partial file may not exist yet, and a missing file counts as 0 bytes.
    while (!done && md::file_size_of(dir() / "f.bin.partial").value_or(0) < 60000)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    hub_->release();
  });
  // The index counts from 0 but is shown from 1, so index 1 of 6 reads "2/6".
  auto r = fetch("f.bin", 1, 6);
  done = true;
  releaser.join();
  ASSERT_TRUE(r) << r.error();
  auto ev = events("model-download-progress");
  ASSERT_GE(ev.size(), 2u);
  // The first event comes before any byte of this file: 500000 of 1000000 is already 50 percent.
  EXPECT_EQ(
      ev[0].payload,
      nlohmann::json::parse(
          R"({"progress":50,"speed":"","timeRemaining":"","timeElapsed":"0s","status":"Connecting (2/6)..."})"));
  auto& streaming = ev.back().payload;
  EXPECT_EQ(streaming["status"], "Downloading");
  EXPECT_EQ(streaming["currentFile"], "f.bin");
  EXPECT_EQ(streaming["fileIndex"], 2);
  EXPECT_EQ(streaming["totalFiles"], 6);
  EXPECT_GE(streaming["progress"].get<int>(), 50);
  // The upper limit is the whole file counted in: (500000 + 240000) / 1000000 is 74 percent.
  EXPECT_LE(streaming["progress"].get<int>(), 74);
  EXPECT_EQ(downloaded, 740000u);
}

TEST_F(FileDownload, ResumeEventNamesTheOffset) {
  const std::string body = pattern_bytes(3 * 1048576, 6);
  hub_->put(kRepo, "f.bin", body);
  write_text(dir() / "f.bin.partial", body.substr(0, 2 * 1048576));
  ASSERT_TRUE(fetch("f.bin"));
  // The offset is 2 * 1048576 bytes, shown as 2 MB. On a resume this text takes the place of the
  // "Connecting" status in the first event.
  EXPECT_EQ(events("model-download-progress")[0].payload["status"], "Resuming f.bin (2 MB)...");
}

// A silent connection can neither keep the download forever nor ignore a cancel.
TEST_F(FileDownload, StalledConnectionTimesOutOrCancels) {
  hub_->put(kRepo, "f.bin", pattern_bytes(100000, 7));
  // The hub sends 1000 bytes of each answer and then goes silent without closing, so only the
  // client's own timeout or a cancel can end the transfer.
  hub_->rules({{"*", {{"stall_after", 1000}}}});
  md::set_default_http_options({.stall_timeout = std::chrono::milliseconds(300),
                                .poll_interval = std::chrono::milliseconds(20)});
  auto r = fetch("f.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection stalled: nothing received for 0.3 s");
  // The bytes received before the stall are kept, which lets the next attempt start at 1000.
  EXPECT_EQ(fs::file_size(dir() / "f.bin.partial"), 1000u);

  // The next attempt resumes, stalls again, and the user cancels it.
  md::set_default_http_options({.stall_timeout = std::chrono::milliseconds(60000),
                                .poll_interval = std::chrono::milliseconds(20)});
  // Cancels from a second thread because fetch blocks this one. The stall timeout is now 60
  // seconds, so the cancel is what ends the transfer.
  std::thread canceller([&] {
    // The user cancels once the resumed attempt has stalled: its bytes are all on disk.
    while (md::file_size_of(dir() / "f.bin.partial").value_or(0) < 2000)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    md::DownloadCancelFlag::set();
  });
  r = fetch("f.bin");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download cancelled");
  // 1000 bytes from the first attempt and 1000 from the resumed one: a cancel keeps the partial
  // just as a timeout does.
  EXPECT_EQ(fs::file_size(dir() / "f.bin.partial"), 2000u);
  EXPECT_FALSE(fs::exists(dir() / "f.bin"));
}

TEST_F(FileDownload, OnlyHttpsOrLoopbackIsSpoken) {
  EXPECT_FALSE(md::set_hub_base("http://example.com"));
  EXPECT_FALSE(md::set_hub_base("ftp://127.0.0.1"));
  // The slash at the end is dropped, so that joining it with a path doesn't give two.
  EXPECT_TRUE(md::set_hub_base("https://hub.example/"));
  EXPECT_EQ(md::hub_base(), "https://hub.example");
  // The host only begins with the loopback address; a comparison by prefix would let it through.
  EXPECT_FALSE(md::url_allowed("http://127.0.0.1.evil.example/x"));
  // Slashes inside the file name stay as path separators, while the space and the '#' are escaped.
  // An unescaped '#' would cut the rest off as a fragment.
  EXPECT_EQ(md::hub_file_url("a/b", "dir/x y#.onnx"),
            "https://hub.example/a/b/resolve/main/dir/x%20y%23.onnx");
  auto client = md::HttpClient::create();
  std::uint64_t n = 0;
  md::DownloadFileParams params = md::default_download_file_params();
  // Sets the URL directly and so bypasses set_hub_base: the download has to check the address
  // again by itself.
  params.url = "http://example.com/x";
  params.destination = dir() / "x";
  auto r = md::download_file_with_progress(**client, params, n);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("insecure"), std::string::npos);
}

// A resume sends the validator its partial file started from, so a file that changed on the
// server in between is fetched again from its first byte instead of being spliced.
TEST_F(FileDownload, ResumeIsGuardedByTheStartingValidator) {
  // Both versions have the same length, so the size can't reveal the change and only the validator
  // can.
  const std::string before = pattern_bytes(300000, 4), after = pattern_bytes(300000, 5);
  struct Case {
    const char* name;
    bool redirect;
    bool changed;
  } cases[] = {
      {"unchanged", false, false},
      {"changed", false, true},
      {"unchanged behind a redirect", true, false},
      {"changed behind a redirect", true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    hub_->reset();
    hub_->put(kRepo, "f.bin", before);
    hub_->rules({{"*", {{"redirect", c.redirect}, {"disconnect_after", 100000}}}});
    // This broken first attempt leaves the partial and, next to it, the validator of the version
    // it came from.
    ASSERT_FALSE(fetch("f.bin"));
    ASSERT_EQ(fs::file_size(dir() / "f.bin.partial"), 100000u);
    ASSERT_TRUE(fs::exists(md::validator_path_for(dir() / "f.bin.partial")));
    if (c.changed) hub_->put(kRepo, "f.bin", after);
    // Clears the rules and the log but not the stored file, so a version put just above is the one
    // the resume meets.
    hub_->reset();
    hub_->rules({{"*", {{"redirect", c.redirect}}}});
    // The broken attempt has already counted its bytes, so the counter starts again for the
    // resume.
    downloaded = 0;
    auto r = fetch("f.bin");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(dir() / "f.bin"), c.changed ? after : before);
    // Holds for both outcomes: 100000 kept plus 200000 new if unchanged, or 300000 new if changed,
    // when the 100000 old bytes must no longer count.
    EXPECT_EQ(downloaded, 300000u);
    auto log = hub_->log();
    ASSERT_FALSE(log.empty());
    const auto& served =
        log.back();  // the answer that sent the bytes (the file store's after a redirect)
    EXPECT_EQ(served["cdn"], c.redirect);
    // The range is sent even if the file has changed, because the client can't know that yet. The
    // If-Range value makes the server choose: the rest of the file if it still matches, the whole
    // file if not.
    EXPECT_EQ(served["range"], "bytes=100000-");
    EXPECT_TRUE(served["if_range"].is_string());
    // The validator goes away together with the partial it describes, so it can't be applied to a
    // later download.
    EXPECT_FALSE(fs::exists(md::validator_path_for(dir() / "f.bin.partial")));
  }
}
