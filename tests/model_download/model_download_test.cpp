// Whole-model downloads (catalogue and Whisper family) and the download commands.
#include "model_download/model_download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include "fake_hub.hpp"
#include "model_download/downloader.hpp"
#include "model_download/hub.hpp"
#include "model_download/manifest.hpp"
#include "model_download/whisper_download.hpp"
#include "models/catalogue.hpp"
#include "settings/settings.hpp"

namespace fs = std::filesystem;
namespace md = murmurline::model_download;
namespace models = murmurline::models;
namespace events = murmurline::core::events;
using murmurline::testing::DownloadTest;
using murmurline::testing::pattern_bytes;
using murmurline::testing::read_text;
using murmurline::testing::write_text;

namespace {

std::string sha_hex(const std::string& s) {
  md::Sha256 h;
  h.update(s);
  return h.final_hex();
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The grammar model: six small files, two of them in the manifest.
class CatalogueDownload : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    desc = models::lookup_model_descriptor("t5-mini-grammar");
    for (std::size_t i = 0; i < desc->files.size(); ++i) {
      std::string rel(desc->files[i]);
      bodies[rel] = pattern_bytes(20000 + 1000 * i, static_cast<unsigned>(i + 10));
      hub_->put(std::string(desc->repo_id), rel, bodies[rel]);
    }
    std::string repo(desc->repo_id);
    md::set_manifest_override(std::vector<md::ManifestEntry>{
        {repo, "encoder_model_quantized.onnx", sha_hex(bodies["encoder_model_quantized.onnx"])},
        // Digests compare without regard to letter case.
        {repo, "init_decoder_model_quantized.onnx",
         upper(sha_hex(bodies["init_decoder_model_quantized.onnx"]))},
    });
  }
  fs::path model_dir() const { return *models::catalogue_download_dir(*desc); }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (auto& e : events("model-download-progress")) out.push_back(e.payload["status"]);
    return out;
  }

  const models::ModelDescriptor* desc = nullptr;
  std::map<std::string, std::string> bodies;
};

// Sets the cancel flag when a chosen event goes by, to act at an exact point of a run.
class TriggerEmitter : public events::RecordingEmitter {
 public:
  explicit TriggerEmitter(std::function<void(const std::string&, const nlohmann::json&)> f)
      : f_(std::move(f)) {}
  void emit(const std::string& name, const nlohmann::json& payload) override {
    events::RecordingEmitter::emit(name, payload);
    f_(name, payload);
  }

 private:
  std::function<void(const std::string&, const nlohmann::json&)> f_;
};

}  // namespace

TEST_F(CatalogueDownload, FullDownloadThenNothingToDo) {
  auto r = md::download_model(std::string("t5-mini-grammar"));
  ASSERT_TRUE(r) << r.error().text;
  for (auto& [rel, body] : bodies) EXPECT_EQ(read_text(model_dir() / rel), body) << rel;
  EXPECT_TRUE(models::catalogue_model_available(*desc));

  auto start = events("model-download-start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].payload, (nlohmann::json{{"model_id", "t5-mini-grammar"},
                                              {"display_name", "T5-Mini Grammar"},
                                              {"expected_size_mb", 60}}));
  auto st = statuses();
  EXPECT_EQ(st.front(), "Preparing download...");
  EXPECT_EQ(st[1], "Checking existing files...");
  EXPECT_EQ(std::count(st.begin(), st.end(), "VerifyingIntegrity"), 6);
  EXPECT_EQ(st.back(), "Complete");
  EXPECT_EQ(events("model-download-progress").back().payload["progress"], 100);
  EXPECT_EQ(events("model-download-complete")[0].payload, "t5-mini-grammar");
  EXPECT_EQ(events("model-now-exists")[0].payload, true);

  // A second run over the complete model sends no request.
  recorder_->clear();
  hub_->reset();
  ASSERT_TRUE(md::download_model(std::string("t5-mini-grammar")));
  EXPECT_TRUE(hub_->log().empty());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Preparing download...",
                                                  "Checking existing files...", "Complete"}));
  EXPECT_EQ(event_names().back(), "model-now-exists");
}

TEST_F(CatalogueDownload, DigestMismatchRemovesTheFileAndReports) {
  std::string repo(desc->repo_id);
  std::string wrong(64, 'a');
  md::set_manifest_override(
      std::vector<md::ManifestEntry>{{repo, "init_decoder_model_quantized.onnx", wrong}});
  auto r = md::download_model(std::string("t5-mini-grammar"));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text,
      "SHA256 mismatch for init_decoder_model_quantized.onnx: expected " + wrong + " got " +
          sha_hex(bodies["init_decoder_model_quantized.onnx"]) +
          ". The download may be corrupted or tampered with - it has been removed, please retry.");
  EXPECT_FALSE(fs::exists(model_dir() / "init_decoder_model_quantized.onnx"));
  EXPECT_FALSE(fs::exists(model_dir() / "init_decoder_model_quantized.onnx.partial"));
  EXPECT_TRUE(fs::exists(model_dir() / "encoder_model_quantized.onnx"));
  EXPECT_FALSE(models::catalogue_model_available(*desc));
  EXPECT_TRUE(events("model-download-complete").empty());

  // With the right digest the next run fetches only that file, from its first byte.
  md::set_manifest_override(std::nullopt);
  hub_->reset();
  ASSERT_TRUE(md::download_model(std::string("t5-mini-grammar")));
  auto log = hub_->log();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "init_decoder_model_quantized.onnx");
  EXPECT_TRUE(log[0]["range"].is_null());
}

// Files with a manifest row but no pinned digest are checked against the SHA-256 the hub
// announces (ETag of a direct answer, X-Linked-Etag of a redirect, else its tree listing's
// large-file entry); a pinned digest wins.
TEST_F(CatalogueDownload, UnpinnedRowsUseTheHubsAnnouncedDigest) {
  const std::string rel = "encoder_model_quantized.onnx";
  const std::string right = sha_hex(bodies[rel]),
                    wrong = sha_hex(right);  // the stand-in's wrong digest
  const std::string mismatch =
      "SHA256 mismatch for " + rel + ": expected " + wrong + " got " + right +
      ". The download may be corrupted or tampered with - it has been removed, please retry.";
  std::string repo(desc->repo_id);
  // A tree listing without large-file entries, and one whose entry for the file is wrong.
  const auto listing = [&](std::optional<std::string> oid) {
    nlohmann::json entry = {{"type", "file"}, {"path", rel}, {"size", bodies[rel].size()}};
    if (oid) entry["lfs"] = {{"oid", *oid}, {"size", bodies[rel].size()}};
    return nlohmann::json{{"entries", nlohmann::json::array({entry})}};
  };
  struct Case {
    const char* name;
    nlohmann::json rule;
    nlohmann::json tree;  // null: the stand-in's own listing (right)
    bool pinned;
    std::string error;  // empty: the download succeeds
  } cases[] = {
      {"announced and right", {}, nullptr, false, ""},
      {"announced behind a redirect", {{"redirect", true}}, nullptr, false, ""},
      {"announced and wrong", {{"digest", "wrong"}}, nullptr, false, mismatch},
      {"wrong behind a redirect",
       {{"redirect", true}, {"digest", "wrong"}},
       nullptr,
       false,
       mismatch},
      {"not in the answer: the tree listing's",
       {{"redirect", true}, {"digest", "none"}},
       nullptr,
       false,
       ""},
      {"not in the answer, listed wrong", {{"digest", "none"}}, listing(wrong), false, mismatch},
      {"announced nowhere: length only", {{"digest", "none"}}, listing(std::nullopt), false, ""},
      {"announced size wrong",
       {{"redirect", true}, {"lie_size", 3}},
       nullptr,
       false,
       "Size mismatch for " + rel + ": the hub announced " +
           std::to_string(bodies[rel].size() + 3) + " bytes, " +
           std::to_string(bodies[rel].size()) +
           " arrived. The download may be corrupted or tampered with - it has been removed, please "
           "retry."},
      {"a pinned digest wins", {{"digest", "wrong"}}, nullptr, true, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(model_dir());
    hub_->reset();
    md::set_manifest_override(std::vector<md::ManifestEntry>{{repo, rel, c.pinned ? right : ""}});
    nlohmann::json rules = nlohmann::json::object();
    if (!c.rule.empty()) rules[rel] = c.rule;
    if (!c.tree.is_null()) rules["tree:" + repo] = c.tree;
    hub_->rules(rules);
    auto r = md::download_model(std::string("t5-mini-grammar"));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(read_text(model_dir() / rel), bodies[rel]);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_FALSE(fs::exists(model_dir() / rel));
    EXPECT_FALSE(fs::exists(model_dir() / (rel + ".partial")));
  }
}

// A resumed file is hashed over its whole length, the kept prefix included.
TEST_F(CatalogueDownload, ResumedFileIsVerifiedWhole) {
  const std::string& enc = bodies["encoder_model_quantized.onnx"];
  write_text(model_dir() / "encoder_model_quantized.onnx.partial", enc.substr(0, 5000));
  ASSERT_TRUE(md::download_model(std::string("t5-mini-grammar")));
  EXPECT_EQ(read_text(model_dir() / "encoder_model_quantized.onnx"), enc);

  // A corrupted prefix is caught although the new bytes are right.
  fs::remove(model_dir() / "encoder_model_quantized.onnx");
  write_text(model_dir() / "encoder_model_quantized.onnx.partial", std::string(5000, 'z'));
  auto r = md::download_model(std::string("t5-mini-grammar"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("SHA256 mismatch for encoder_model_quantized.onnx"))
      << r.error().text;
  EXPECT_FALSE(fs::exists(model_dir() / "encoder_model_quantized.onnx.partial"));
}

TEST_F(CatalogueDownload, CancelDuringThirdFileKeepsItsPartial) {
  hub_->rules({{"tokenizer.json", {{"stall_after", 3000}}}});
  auto run = std::async(std::launch::async,
                        [] { return md::download_whisper_model(std::string("t5-mini-grammar")); });
  // Wait for the third file to have stalled: all the bytes before the stall are on disk.
  const fs::path partial = model_dir() / "tokenizer.json.partial";
  while (md::file_size_of(partial).value_or(0) < 3000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  md::cancel_model_download();
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Model download failed: Download cancelled");
  EXPECT_EQ(r.error().kind, "cancelled");               // what the pages tell a cancel by
  EXPECT_TRUE(events("model-download-error").empty());  // a cancellation is not a failure
  EXPECT_TRUE(fs::exists(model_dir() / "encoder_model_quantized.onnx"));
  EXPECT_TRUE(fs::exists(model_dir() / "init_decoder_model_quantized.onnx"));
  EXPECT_EQ(fs::file_size(model_dir() / "tokenizer.json.partial"), 3000u);
  EXPECT_FALSE(fs::exists(model_dir() / "tokenizer.json"));
  EXPECT_TRUE(events("model-download-cancelled").empty());
  // The lock went with the run.
  EXPECT_TRUE(md::ensure_no_download_in_progress({1, std::chrono::milliseconds(1)}));
}

TEST_F(CatalogueDownload, CancelSeenBetweenFilesEndsQuietly) {
  auto trigger =
      std::make_shared<TriggerEmitter>([](const std::string& name, const nlohmann::json& p) {
        if (name == "model-download-progress" && p["status"] == "VerifyingIntegrity")
          md::DownloadCancelFlag::set();
      });
  events::set_emitter(trigger);
  ASSERT_TRUE(md::download_model(std::string("t5-mini-grammar")));
  EXPECT_EQ(trigger->named("model-download-cancelled").size(), 1u);
  EXPECT_TRUE(trigger->named("model-download-complete").empty());
  EXPECT_TRUE(fs::exists(model_dir() / "encoder_model_quantized.onnx"));
  EXPECT_FALSE(fs::exists(model_dir() / "init_decoder_model_quantized.onnx"));
}

// Two downloads at once: the second waits for the lock and then gives up.
TEST_F(CatalogueDownload, SecondDownloadIsRefusedWhileOneRuns) {
  hub_->rules({{"encoder_model_quantized.onnx", {{"stall_after", 100}}}});
  auto first = std::async(std::launch::async,
                          [] { return md::download_model(std::string("t5-mini-grammar")); });
  bool started = false;
  while (!(started = fs::exists(model_dir() / "encoder_model_quantized.onnx.partial")))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto second = md::download_whisper_model("medium");
  // End the first download before any assertion can leave the test: the fixture's hub
  // and HOME must outlive it.
  md::cancel_model_download();
  auto first_result = first.get();
  ASSERT_TRUE(started);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::string("Model download failed: ") + md::kDownloadInProgressError);
  EXPECT_TRUE(events("model-download-error").empty());  // the running download's state stays
  ASSERT_FALSE(first_result);
  EXPECT_EQ(first_result.error().text, "Download cancelled");
  EXPECT_EQ(first_result.error().kind, md::FetchErrorKind::Cancelled);
}

// Pause then Resume at once: the second start comes while the paused download still holds the
// lock. The cancel still reaches that download, and the second start waits for the lock and runs.
TEST_F(CatalogueDownload, CancelThenAnImmediateStartEndsCancelledThenRuns) {
  hub_->rules({{"encoder_model_quantized.onnx", {{"stall_after", 100}, {"times", 1}}}});
  auto first = std::async(std::launch::async, [] {
    return md::download_whisper_model(std::string("t5-mini-grammar"));
  });
  const fs::path partial = model_dir() / "encoder_model_quantized.onnx.partial";
  while (md::file_size_of(partial).value_or(0) < 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The second start waits for the lock however late the cancelled download lets go of it (the
  // fixture's short wait is for the refusals).
  md::set_default_lock_wait({std::numeric_limits<int>::max(), std::chrono::milliseconds(20)});
  md::cancel_model_download();
  auto second = md::download_whisper_model(std::string("t5-mini-grammar"));
  auto first_result = first.get();
  ASSERT_FALSE(first_result);
  EXPECT_EQ(first_result.error(), "Model download failed: Download cancelled");
  EXPECT_EQ(first_result.error().kind, "cancelled");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(events("model-download-error").empty());
  EXPECT_EQ(events("model-download-complete").size(), 1u);
  for (auto& [rel, body] : bodies) EXPECT_EQ(read_text(model_dir() / rel), body) << rel;
  EXPECT_FALSE(md::DownloadCancelFlag::is_set());
}

// The command announces every failure once (the run itself may have done it already), and
// neither a cancellation nor a refused start.
TEST_F(DownloadTest, CommandReportsEachFailureOnce) {
  auto* t5 = models::lookup_model_descriptor("t5-mini-grammar");
  const std::string first = hub_->url(std::string(t5->repo_id), std::string(t5->files[0]));
  auto medium = *md::available_model_entry_for_id("medium");
  hub_->put(medium.model_name, medium.model_filename, "tiny");
  struct Case {
    const char* name;
    std::string model;
    nlohmann::json rules;
    std::string inner;  // the event's text; the reply is "Model download failed: " + inner
  } cases[] = {
      {"catalogue file missing",
       "t5-mini-grammar",
       {{"*", {{"status", 404}}}},
       "HTTP error 404 Not Found for " + first},
      {"unknown id", "nope", {}, "Unknown model: nope"},
      {"whisper file too small (the run announces it)",
       "medium",
       {},
       "Downloaded file too small: 0.0 MB"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->clear();
    hub_->rules(c.rules.is_null() ? nlohmann::json::object() : c.rules);
    auto r = md::download_whisper_model(c.model);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Model download failed: " + c.inner);
    EXPECT_EQ(r.error().kind, "");  // a failure, not a cancellation
    auto err = events("model-download-error");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].payload, c.inner);
  }

  // An address nothing listens on.
  recorder_->clear();
  ASSERT_TRUE(md::set_hub_base("http://127.0.0.1:9"));
  auto r = md::download_whisper_model(std::string("t5-mini-grammar"));
  ASSERT_TRUE(md::set_hub_base(hub_->base()));
  ASSERT_FALSE(r);
  auto err = events("model-download-error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ("Model download failed: " + err[0].payload.get<std::string>(), r.error());

  // Refused while another download holds the lock: no event.
  recorder_->clear();
  {
    auto held = md::ensure_no_download_in_progress();
    ASSERT_TRUE(held);
    auto refused = md::download_whisper_model(std::string("t5-mini-grammar"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              std::string("Model download failed: ") + md::kDownloadInProgressError);
    EXPECT_EQ(refused.error().kind, "");
  }
  EXPECT_TRUE(events("model-download-error").empty());
}

TEST_F(DownloadTest, LockWaitsAndFailsWithTheExactText) {
  auto held = md::ensure_no_download_in_progress();
  ASSERT_TRUE(held);
  auto refused = md::ensure_no_download_in_progress();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "A model download is already in progress. Wait for it to finish or cancel it first.");
  // Released on another thread, the lock is free again.
  std::thread([g = std::move(*held)]() mutable { g.release(); }).join();
  EXPECT_TRUE(md::ensure_no_download_in_progress());
}

// ---- Whisper family -------------------------------------------------------------------------

namespace {
class WhisperDownload : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    entry = *md::available_model_entry_for_id("medium");
    weights = pattern_bytes(21 * 1048576, 42);  // just above the 20 MB floor
    hub_->put(entry.model_name, entry.model_filename, weights);
    hub_->put(entry.model_name, "config.json", R"({"d_model": 8})");
    hub_->put(entry.model_name, "tokenizer.json", "{}");
  }
  fs::path dir() const {
    return home_.home() / ".cache/huggingface/hub" / models::hf_repo_dir_name(entry.model_name) /
           "snapshots/main";
  }
  murmurline::settings::AvailableModelEntry entry;
  std::string weights;
};
}  // namespace

TEST(WhisperEntries, IdsRowsAndFileBase) {
  EXPECT_EQ(md::available_model_entry_for_id("distil-large-v3")->model_filename, "model.gguf");
  EXPECT_EQ(md::available_model_entry_for_id("whisper-medium")->size,
            murmurline::settings::WhisperModelSize::Medium);
  EXPECT_FALSE(md::available_model_entry_for_id("whisper-large-v3-turbo"));
  std::vector<std::string> keys;
  auto large = md::available_model_entry_json(*md::available_model_entry_for_id("large"));
  EXPECT_EQ(large["size"], "large");
  for (auto it = large.begin(); it != large.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"size", "display_name", "description", "model_name",
                                            "download_url", "model_filename", "expected_size_mb",
                                            "parameters", "relative_speed", "quality",
                                            "min_gpu_vram_gb", "recommended_gpu", "compute_type"}));
  struct Case {
    const char* url;
    const char* base;
  } cases[] = {
      {"https://h/a/b", "https://h/a/b/resolve/main"},
      {"https://h/a/b///", "https://h/a/b/resolve/main"},
      {"https://h/a/b/tree/main", "https://h/a/b/resolve/main"},
      {"https://h/a/b/tree/main/sub", "https://h/a/b/resolve/main/sub"},
      {"https://h/a/b/resolve/main", "https://h/a/b/resolve/main"},
  };
  for (auto& c : cases) EXPECT_EQ(md::whisper_file_base(c.url), c.base) << c.url;
}

TEST_F(WhisperDownload, DownloadsWeightsAndSideFiles) {
  // A side file the server answers with an error is not stored and the run goes on.
  hub_->rules(
      {{entry.model_filename, {{"redirect", true}}}, {"tokenizer.json", {{"status", 500}}}});
  auto r = md::download_model(std::string("whisper-medium"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_text(dir() / entry.model_filename), weights);
  EXPECT_EQ(read_text(dir() / "config.json"), R"({"d_model": 8})");
  // Side files the repository lacks are not stored as error pages.
  EXPECT_FALSE(fs::exists(dir() / "tokenizer.json"));
  EXPECT_FALSE(fs::exists(dir() / "vocabulary.txt"));
  EXPECT_FALSE(fs::exists(dir() / "preprocessor_config.json"));

  auto start = events("model-download-start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_FALSE(start[0].payload.contains("model_id"));
  EXPECT_EQ(start[0].payload["model_filename"], "model-q4k.gguf");
  auto progress = events("model-download-progress");
  EXPECT_EQ(progress[0].payload["status"], "Connecting to server...");
  EXPECT_EQ(progress[1].payload["status"], "Starting download...");
  EXPECT_EQ(progress.back().payload["status"], "Complete");
  EXPECT_EQ(events("model-download-complete")[0].payload, "whisper-medium");
  EXPECT_EQ(events("model-now-exists").size(), 1u);
}

// Good weights on disk survive every bad answer of the server.
TEST_F(WhisperDownload, BadAnswersNeverReplaceGoodWeights) {
  write_text(dir() / entry.model_filename, weights);
  struct Case {
    const char* name;
    nlohmann::json rule;
    std::string error;
    bool error_event;
  } cases[] = {
      {"404 page",
       {{"status", 404}},
       "HTTP error 404 Not Found for " + hub_->url(entry.model_name, entry.model_filename),
       true},
      {"cut short", {{"disconnect_after", 5 * 1048576}}, "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->clear();
    hub_->rules({{entry.model_filename, c.rule}});
    auto r = md::download_model(std::string("medium"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
    EXPECT_EQ(read_text(dir() / entry.model_filename), weights);
    auto err = events("model-download-error");
    EXPECT_EQ(err.size(), c.error_event ? 1u : 0u);
    if (c.error_event) {
      EXPECT_EQ(err[0].payload, r.error().text);
    }
  }
  // The cut-short body stays as a partial file and the next run resumes it.
  EXPECT_EQ(fs::file_size(dir() / (entry.model_filename + ".partial")), 5u * 1048576);
  hub_->reset();
  recorder_->clear();
  ASSERT_TRUE(md::download_model(std::string("medium")));
  EXPECT_EQ(read_text(dir() / entry.model_filename), weights);
  EXPECT_EQ(hub_->log()[0]["range"], "bytes=5242880-");
  EXPECT_EQ(events("model-download-progress")[0].payload["status"], "Resuming from 5 MB...");
}

// Without an id the settings' model is downloaded and the completion names that model.
TEST_F(WhisperDownload, NoIdUsesTheSettingsModel) {
  ASSERT_TRUE(murmurline::settings::update_settings([](auto& s) { s.model = "medium"; }));
  auto r = md::download_model(std::nullopt);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(events("model-download-complete")[0].payload, "medium");
}

TEST_F(WhisperDownload, SwitchStoresTheModelThenDownloads) {
  auto r = md::switch_model_download("medium");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(murmurline::settings::load_settings()->model, "medium");
  EXPECT_NE(read_text(*murmurline::settings::settings_path()).find("model: medium"),
            std::string::npos);
  auto names = event_names();
  EXPECT_EQ(names.front(), "settings-changed");
  EXPECT_EQ(names.back(), "model-now-exists");
  EXPECT_FALSE(md::DownloadCancelFlag::is_set());
}

TEST_F(WhisperDownload, TooSmallFileIsReportedAndNotKept) {
  hub_->put(entry.model_name, entry.model_filename, "tiny");
  auto r = md::download_model(std::string("medium"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Downloaded file too small: 0.0 MB");
  EXPECT_EQ(events("model-download-error")[0].payload, "Downloaded file too small: 0.0 MB");
  EXPECT_FALSE(fs::exists(dir() / entry.model_filename));
  EXPECT_FALSE(fs::exists(dir() / (entry.model_filename + ".partial")));
}

TEST_F(WhisperDownload, CancelIsASuccessThatKeepsThePartial) {
  hub_->rules({{entry.model_filename, {{"stall_after", 2 * 1048576}}}});
  auto run = std::async(std::launch::async, [] { return md::download_whisper_model("medium"); });
  fs::path partial = dir() / (entry.model_filename + ".partial");
  while (md::file_size_of(partial).value_or(0) < 2u * 1048576)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  md::cancel_model_download();
  auto r = run.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(events("model-download-cancelled").size(), 1u);
  EXPECT_TRUE(events("model-download-complete").empty());
  EXPECT_EQ(fs::file_size(partial), 2u * 1048576);
  EXPECT_FALSE(fs::exists(dir() / entry.model_filename));
}

TEST_F(DownloadTest, WhisperIdsOutsideTheList) {
  EXPECT_EQ(md::download_whisper_model("custom").error(),
            "Model download failed: Custom models are imported via Settings > Custom Model, not "
            "downloaded");
  EXPECT_EQ(md::download_whisper_model("nope").error(),
            "Model download failed: Unknown model: nope");
}

// ---- Every fetched file is verified -----------------------------------------------------------

namespace {
// A catalogue model without manifest rows and a Whisper model, each with a model file and a
// side file, against every way the hub can hand over wrong bytes.
class VerifiedDownloads : public DownloadTest {
 protected:
  struct Target {
    const char* name;
    std::string model;  // the download command's id
    std::string repo;
    std::string path;
  };
  void SetUp() override {
    DownloadTest::SetUp();
    md::set_manifest_override(std::vector<md::ManifestEntry>{});
    t5 = models::lookup_model_descriptor("t5-mini-grammar");
    for (std::size_t i = 0; i < t5->files.size(); ++i)
      publish(std::string(t5->repo_id), std::string(t5->files[i]),
              pattern_bytes(20000 + 1000 * i, unsigned(i + 10)));
    whisper = *md::available_model_entry_for_id("medium");
    publish(whisper.model_name, whisper.model_filename, pattern_bytes(21 * 1048576, 42));
    publish(whisper.model_name, "config.json", R"({"d_model": 8})");
    publish(whisper.model_name, "tokenizer.json", pattern_bytes(20000, 43));
  }
  void publish(const std::string& repo, const std::string& path, const std::string& bytes) {
    published[repo + "/" + path] = bytes;
    hub_->put(repo, path, bytes);
  }
  fs::path dir_of(const std::string& repo) const {
    return home_.home() / ".cache/huggingface/hub" / models::hf_repo_dir_name(repo) /
           "snapshots/main";
  }
  std::vector<Target> targets() const {
    const std::string t5_repo(t5->repo_id);
    return {{"catalogue model file", "t5-mini-grammar", t5_repo, "encoder_model_quantized.onnx"},
            {"catalogue side file", "t5-mini-grammar", t5_repo, "tokenizer.json"},
            {"Whisper weights", "medium", whisper.model_name, whisper.model_filename},
            {"Whisper side file", "medium", whisper.model_name, "tokenizer.json"}};
  }

  const models::ModelDescriptor* t5 = nullptr;
  murmurline::settings::AvailableModelEntry whisper;
  std::map<std::string, std::string> published;
};
}  // namespace

// Wrong bytes with and without a digest in the answer, a changed file spliced by a server that
// ignores If-Range, short bodies with and without Content-Length: each run fails with one
// "model-download-error" and leaves nothing under the file's final name.
TEST_F(VerifiedDownloads, NoBadFileEverTakesItsFinalName) {
  struct Fault {
    const char* name;
    nlohmann::json rule;
    bool changed_between_runs = false;  // a cut first run, then the file changes on the hub
  };
  const std::vector<Fault> faults = {
      {"wrong bytes, digest announced", {{"corrupt", true}}},
      {"wrong bytes behind a redirect", {{"corrupt", true}, {"redirect", true}}},
      {"wrong bytes, digest only in the listing", {{"corrupt", true}, {"digest", "none"}}},
      {"short body with Content-Length", {{"disconnect_after", 9000}}},
      {"short body without Content-Length",
       {{"close_delimited", true}, {"disconnect_after", 9000}}},
      {"short body without length or digest in the answer",
       {{"close_delimited", true}, {"disconnect_after", 9000}, {"digest", "none"}}},
      {"changed file, If-Range ignored", {{"ignore_if_range", true}}, true},
  };
  for (const auto& target : targets()) {
    const std::string key = target.repo + "/" + target.path;
    const fs::path final_path = dir_of(target.repo) / target.path;
    for (const auto& fault : faults) {
      SCOPED_TRACE(std::string(target.name) + ": " + fault.name);
      fs::remove_all(home_.home() / ".cache");
      hub_->reset();
      hub_->put(target.repo, target.path, published[key]);
      if (fault.changed_between_runs) {
        hub_->rules({{target.path, {{"disconnect_after", 9000}}}});
        ASSERT_FALSE(md::download_whisper_model(target.model));
        ASSERT_TRUE(fs::exists(md::partial_path_for(final_path)));
        hub_->put(target.repo, target.path, pattern_bytes(published[key].size(), 99));
      }
      hub_->rules({{target.path, fault.rule}});
      recorder_->clear();
      auto r = md::download_whisper_model(target.model);
      EXPECT_FALSE(r);
      EXPECT_EQ(events("model-download-error").size(), 1u);
      EXPECT_TRUE(events("model-download-complete").empty());
      EXPECT_FALSE(fs::exists(final_path)) << "bad file kept";
    }
    // The same target without a fault arrives whole: the table above is not vacuous.
    fs::remove_all(home_.home() / ".cache");
    hub_->reset();
    hub_->put(target.repo, target.path, published[key]);
    auto r = md::download_whisper_model(target.model);
    ASSERT_TRUE(r) << target.name << ": " << r.error();
    EXPECT_EQ(read_text(final_path), published[key]) << target.name;
  }
}

// A file the hub announces nothing for (no digest in the answer, no listing) keeps the
// length check only; the Whisper weights are then taken as they come.
TEST_F(VerifiedDownloads, UnannouncedFilesKeepTheLengthCheck) {
  const std::string key = whisper.model_name + "/" + whisper.model_filename;
  hub_->rules({{whisper.model_filename, {{"digest", "none"}}},
               {"tree:" + whisper.model_name, {{"status", 404}}}});
  ASSERT_TRUE(md::download_whisper_model(std::string("medium")));
  EXPECT_EQ(read_text(dir_of(whisper.model_name) / whisper.model_filename), published[key]);
}

// ---- Commands -------------------------------------------------------------------------------

TEST_F(DownloadTest, CancelFlagStaysUpUntilTheNextStart) {
  md::cancel_model_download();
  EXPECT_TRUE(md::DownloadCancelFlag::is_set());
  md::download_whisper_model("nope");
  EXPECT_FALSE(md::DownloadCancelFlag::is_set());
}

TEST_F(DownloadTest, SwitchNeedsTheSettingsWriter) {
  md::set_model_selection_writer(nullptr);
  EXPECT_EQ(md::switch_model_download("medium").error(), "SettingsCache not registered");
}

// The running download keeps the lock longer than the ordinary one-second wait; the switch
// still gets it once the old download lets go.
TEST_F(DownloadTest, SwitchWaitsForTheRunningDownloadToRelease) {
  std::vector<std::string> stored;
  md::set_model_selection_writer([&](const std::string& m) -> std::expected<void, std::string> {
    stored.push_back(m);
    return {};
  });
  // No cap of its own: the release below comes after a count of tries, not after a time.
  md::set_switch_release_wait({std::numeric_limits<int>::max(), std::chrono::milliseconds(20)});
  auto held = md::ensure_no_download_in_progress();
  ASSERT_TRUE(held);
  const auto refused_before = md::refused_lock_tries();
  const auto ordinary = static_cast<std::uint64_t>(md::default_lock_wait().attempts);
  std::thread old_download([&] {
    // The switch has been refused more often than the ordinary wait would try.
    while (md::refused_lock_tries() - refused_before <= ordinary)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    held->release();
  });
  auto r = md::switch_model_download("not-a-model");
  old_download.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unknown model: not-a-model");  // it got past the lock
  EXPECT_EQ(stored, std::vector<std::string>{"not-a-model"});
  EXPECT_EQ(events("settings-changed").size(), 1u);
  EXPECT_FALSE(md::DownloadCancelFlag::is_set());
  md::set_model_selection_writer(nullptr);
}

TEST(Manifest, BuiltInRowsCoverTheCatalogueFiles) {
  auto& rows = md::manifest();
  EXPECT_EQ(rows.size(), 14u);
  for (auto& row : rows) {
    auto cat = models::catalogue();
    auto it =
        std::find_if(cat.begin(), cat.end(), [&](auto& d) { return d.repo_id == row.repo_id; });
    ASSERT_NE(it, cat.end()) << row.repo_id;
    EXPECT_NE(std::find(it->files.begin(), it->files.end(), row.path), it->files.end()) << row.path;
  }
  EXPECT_FALSE(md::parse_manifest("t5-mini-grammar config.json abc\n"));
  EXPECT_FALSE(md::parse_manifest("nope config.json -\n"));
  auto parsed =
      md::parse_manifest("# c\nt5-mini-grammar config.json " + std::string(64, 'F') + "\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at(0).repo_id, models::lookup_model_descriptor("t5-mini-grammar")->repo_id);
}

TEST(Sha256File, DigestAndErrors) {
  murmurline::testing::TempDir dir;
  write_text(dir / "abc", "abc");
  EXPECT_EQ(*md::sha256_file_hex(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = md::sha256_file_hex(dir / "none");
  EXPECT_EQ(missing.error(), "open " + (dir / "none").string() +
                                 " for hash: No such file or directory (os error 2)");
  auto is_dir = md::sha256_file_hex(dir.path());
  EXPECT_TRUE(is_dir.error().starts_with("read ")) << is_dir.error();
}
