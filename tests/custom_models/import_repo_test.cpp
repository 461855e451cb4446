/*
 * Runs the import of a custom ONNX model from a hub repository against a fake hub and compares
 * what must agree afterwards: the JSON reply, the recorded events, the directories under the
 * custom-models root and the saved settings. A test publishes files, may set rules that distort
 * the tree listing or slow a transfer, then calls the import through one helper that also keeps
 * the error kind. For a cancel, a second thread waits until a partial file has bytes and then
 * raises a shared flag. That flag, the settings cache and the size limit for tests are state
 * outside the fixture, so the order in which they are set and put back matters.
 */
#include "custom_models/import_repo.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "../model_download/fake_hub.hpp"
#include "custom_models/commands.hpp"
#include "fixture.hpp"
#include "model_download/download_lock.hpp"
#include "model_download/hub.hpp"
#include "settings/settings.hpp"

namespace cm = murmurline::custom_models;
namespace cmd = murmurline::custom_models::commands;
namespace md = murmurline::model_download;
namespace mt = murmurline::testing;
namespace st = murmurline::settings;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path model(const std::string& rel) { return mt::test_models_dir("custom_models") / rel; }

class RepoImport : public mt::DownloadTest {
 protected:
  // The settings cache outlives a single test, so it is dropped both before and after each one.
  // Otherwise load_settings_cached could answer with the custom_model_path that an earlier test
  // saved.
  void SetUp() override {
    DownloadTest::SetUp();
    st::reset_settings_cache_for_tests();
  }
  void TearDown() override {
    DownloadTest::TearDown();
    st::reset_settings_cache_for_tests();
  }
  fs::path root() const { return home_.cache() / "murmurline/custom-models"; }
  // A repository holding onnx/encoder.onnx, its external weights and a tokenizer.
  void publish_encoder(const std::string& repo) {
    hub_->put(repo, "onnx/encoder.onnx", mt::read_text(model("external/encoder.onnx")));
    hub_->put(repo, "onnx/encoder.onnx.data", mt::read_text(model("external/encoder.onnx.data")));
    hub_->put(repo, "tokenizer.json", mt::read_text(model("valid/tokenizer.json")));
  }
  // The reply as the pages read it; the kind of an error goes to `kind`.
  json run(const std::string& url, const std::string& file) {
    // An error's text is itself a JSON object with code and message, so success and failure both
    // come back as json and callers tell them apart with contains("code"). The kind is not part of
    // that JSON; it is overwritten on every call and is empty after a success.
    auto r = cmd::import_custom_model_from_url(url, file);
    kind = r ? "" : r.error().kind;
    return r ? json::parse(r->dump()) : json::parse(r.error());
  }
  std::string kind;
  // The user's cancel, once the first bytes of `partial` are on disk, however long they take.
  static std::thread cancel_once_begun(const fs::path& partial) {
    // The path is captured by value because the thread goes on after this function has returned.
    // The loop ends only once the file has bytes, so a test has to slow that transfer enough for a
    // poll every 10 ms to catch it. The caller must join the thread before its object is
    // destroyed, or the process terminates.
    return std::thread([partial] {
      for (;;) {
        std::error_code ec;
        // On failure file_size returns the largest unsigned value, which is greater than 0, so
        // without the check of ec a file that does not exist yet would count as begun.
        if (fs::file_size(partial, ec) > 0 && !ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      md::DownloadCancelFlag::set();
    });
  }
  // With the error code, a root that does not exist yields no entries instead of throwing, so
  // "nothing was created" reads as an empty list. Directory order is unspecified, hence the sort.
  std::vector<std::string> store_dirs() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The number of progress events depends on timing, so they are left out and the rest can be
  // compared exactly and in order. The list covers the whole test so far, not just the last
  // import.
  std::vector<std::string> final_events() const {
    std::vector<std::string> out;
    for (const auto& n : event_names())
      if (n != "model-download-progress") out.push_back(n);
    return out;
  }
};

TEST_F(RepoImport, DownloadsTheModelItsWeightsAndSideFiles) {
  publish_encoder("acct/enc-repo");
  json info = run("acct/enc-repo", "onnx/encoder.onnx");
  ASSERT_FALSE(info.contains("code")) << info.dump();
  EXPECT_EQ(info["name"], "enc-repo");
  EXPECT_EQ(info["source"], "acct/enc-repo");
  EXPECT_EQ(info["originalFilename"], "encoder.onnx");
  // The size is that of the graph file alone; the 16384 bytes of external weights are not added.
  EXPECT_EQ(info["sizeBytes"], fs::file_size(model("external/encoder.onnx")));
  EXPECT_EQ(info["sourcePath"], nullptr);

  const fs::path dir = root() / "enc-repo";
  // The chosen graph is stored as model.onnx whatever its name in the repository, and the onnx/
  // folder is dropped. The weights keep their own name, because an ONNX graph finds external data
  // by the file name written inside it.
  EXPECT_EQ(mt::read_text(dir / "model.onnx"), mt::read_text(model("external/encoder.onnx")));
  EXPECT_EQ(mt::read_text(dir / "encoder.onnx.data"),
            mt::read_text(model("external/encoder.onnx.data")));
  EXPECT_TRUE(fs::exists(dir / "tokenizer.json"));
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  // The source marker belongs to an unfinished import, where it decides whether the directory may
  // be resumed. Once meta.json is in place it has to be gone.
  EXPECT_FALSE(fs::exists(dir / cm::kImportSourceFile));
  EXPECT_EQ(cm::parse_custom_model_info(mt::read_text(dir / "meta.json")).value().source,
            "acct/enc-repo");

  EXPECT_EQ(final_events(),
            (std::vector<std::string>{"model-download-start", "model-download-complete"}));
  auto start = events("model-download-start").at(0).payload;
  EXPECT_EQ(start, (json{{"model_id", "custom"},
                         {"display_name", "enc-repo"},
                         {"expected_size_mb", 0},
                         {"model_dir_name", "enc-repo"}}));
  EXPECT_EQ(events("model-download-complete").at(0).payload, "custom");
  std::vector<std::string> statuses;
  for (auto& e : events("model-download-progress")) statuses.push_back(e.payload["status"]);
  // Three files are fetched but the total is 2: the graph and its weights count, the tokenizer
  // does not.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Connecting (2/2)..."), statuses.end());

  auto s = st::load_settings_cached();
  EXPECT_EQ(s.custom_model_path, dir.string());
  EXPECT_EQ(s.custom_model_url, hub_->base() + "/acct/enc-repo");
  // Importing records the model's path and URL but does not select it, so the active model is
  // still the default.
  EXPECT_EQ(s.model, st::kDefaultModel);

  // The repository is imported: any file of it is refused now.
  EXPECT_EQ(run("acct/enc-repo", "onnx/other.onnx"),
            (json{{"code", "DuplicateSource"}, {"message", "Already imported as 'enc-repo'"}}));
}

TEST_F(RepoImport, RefusalsBeforeAnyDirectory) {
  hub_->put("acct/r", "model.onnx", mt::read_text(model("valid/model.onnx")));
  for (const char* unsafe :
       {"../../x.onnx", "/etc/x.onnx", "a/./b.onnx", "model.onnx?x=1", "tokenizer.json", ""}) {
    EXPECT_EQ(run("acct/r", unsafe)["code"], "PathTraversalRejected") << unsafe;
  }
  EXPECT_EQ(run("not a repo", "model.onnx")["code"], "PathTraversalRejected");
  // Neither an event nor a hub request: a bad path or repository name is refused before the
  // network is touched, so the pages see the reply alone.
  EXPECT_TRUE(event_names().empty());
  EXPECT_TRUE(hub_->log().empty());

  // Each file would fit under the limit of 8 GiB (8589934592 bytes) on its own. Only their sum,
  // 6000000000 + 3000000000 = 9000000000, is over it, so the weights must be counted together with
  // the graph.
  hub_->rules({{"tree:acct/huge",
                {{"entries", json::parse(R"([{"type":"file","path":"m.onnx","size":6000000000},
                                                              {"type":"file","path":"m.onnx.data","size":3000000000}])")}}}});
  EXPECT_EQ(run("acct/huge", "m.onnx"),
            (json{{"code", "FileTooLarge"},
                  {"message", "Model is 9000000000 bytes; the limit is 8589934592 bytes"}}));
  EXPECT_EQ(run("acct/r", "gone.onnx"),
            (json{{"code", "HfRepoNotFound"},
                  {"message",
                   "Repo 'acct/r' no longer has a file at 'gone.onnx' - it may have changed"}}));
  EXPECT_TRUE(store_dirs().empty());
  // Both refusals that needed the tree listing send an error event, but no start event, since no
  // download had begun.
  EXPECT_EQ(final_events(),
            (std::vector<std::string>{"model-download-error", "model-download-error"}));
}

TEST_F(RepoImport, TheSizeLimitHoldsWhileBytesArriveWhateverTheTreeClaims) {
  const std::string weights = mt::read_text(model("external/encoder.onnx.data"));  // 16384 bytes
  const std::string graph = mt::read_text(model("external/encoder.onnx"));
  hub_->put("acct/liar", "onnx/encoder.onnx", graph);
  hub_->put("acct/liar", "onnx/encoder.onnx.data", weights);
  // The tree claims tiny files; the weights alone are larger than the whole limit.
  hub_->rules(
      {{"tree:acct/liar",
        {{"entries",
          json::array({{{"type", "file"}, {"path", "onnx/encoder.onnx"}, {"size", 1}},
                       {{"type", "file"}, {"path", "onnx/encoder.onnx.data"}, {"size", 1}}})}}},
       {"onnx/encoder.onnx.data", {{"chunked", true}}}});  // no length announced up front
  // The listing adds up to 1 + 1 = 2 bytes and passes the early check, and a chunked reply has no
  // length to compare. That leaves the count of received bytes to stop the transfer, as 16384 is
  // more than 8192.
  cm::set_repo_import_limit_for_tests(8192);
  json r = run("acct/liar", "onnx/encoder.onnx");
  // Put back before the checks, so that the small limit does not reach later tests.
  cm::set_repo_import_limit_for_tests(std::nullopt);
  EXPECT_EQ(r, (json{{"code", "FileTooLarge"},
                     {"message", "Download is larger than the limit of 8192 bytes"}}));
  EXPECT_EQ(kind, "");  // a failure, not a cancellation
  EXPECT_TRUE(store_dirs().empty());
  EXPECT_EQ(final_events().back(), "model-download-error");
}

TEST_F(RepoImport, CancelKeepsThePartialAndTheNextImportResumes) {
  publish_encoder("acct/slow");
  hub_->rules({{"onnx/encoder.onnx.data", {{"rate", 4000}}}});
  const fs::path partial = root() / "slow/encoder.onnx.data.partial";
  std::thread canceller = cancel_once_begun(partial);
  json r = run("acct/slow", "onnx/encoder.onnx");
  canceller.join();
  EXPECT_EQ(r, (json{{"code", "NetworkError"}, {"message", "Network error: Download cancelled"}}));
  EXPECT_EQ(kind, "cancelled");  // what the pages tell a cancel by
  EXPECT_EQ(final_events(),
            (std::vector<std::string>{"model-download-start", "model-download-cancelled"}));
  // The graph had finished before the weights were cancelled, so it stays under its final name.
  // The missing meta.json is what keeps the directory from being listed as a model.
  EXPECT_TRUE(fs::exists(root() / "slow/model.onnx"));
  EXPECT_GT(cmd::check_custom_model_partial_download("slow").value().get<std::uint64_t>(), 0u);
  EXPECT_FALSE(fs::exists(root() / "slow/meta.json"));

  hub_->reset();
  // The cancel flag was raised during the first run and is not cleared here, so this also shows
  // that a new import does not stop at an old cancel.
  json again = run("acct/slow", "onnx/encoder.onnx");
  ASSERT_FALSE(again.contains("code")) << again.dump();
  EXPECT_EQ(store_dirs(), std::vector<std::string>{"slow"});
  // Later matches overwrite earlier ones, so the last request for the weights decides. A range on
  // it means the transfer went on from the partial; the comparison of the contents below shows
  // that the pieces were joined at the right offset.
  bool resumed = false;
  for (auto& req : hub_->log())
    if (req["path"] == "onnx/encoder.onnx.data") resumed = !req["range"].is_null();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(mt::read_text(root() / "slow/encoder.onnx.data"),
            mt::read_text(model("external/encoder.onnx.data")));
  EXPECT_EQ(final_events().back(), "model-download-complete");
}

TEST_F(RepoImport, CancellingASideFileDoesNotStopTheImport) {
  publish_encoder("acct/side");
  hub_->rules({{"tokenizer.json", {{"rate", 100}}}});
  const fs::path partial = root() / "side/tokenizer.json.partial";
  std::thread canceller = cancel_once_begun(partial);
  json r = run("acct/side", "onnx/encoder.onnx");
  canceller.join();
  ASSERT_FALSE(r.contains("code")) << r.dump();
  // The tokenizer is optional: its partial is kept and the model is accepted without it. A
  // tokenizer that arrives whole but does not load refuses the import instead.
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(root() / "side/tokenizer.json"));
  EXPECT_EQ(final_events(),
            (std::vector<std::string>{"model-download-start", "model-download-complete"}));
}

// A cancel that stops only a side file leaves the import going; a failure after it is a
// failure, even when its text happens to say "cancelled".
TEST_F(RepoImport, AFailureAfterACancelIsAFailureWhateverItsText) {
  hub_->put("acct/late", "model.onnx", mt::read_text(model("valid/model.onnx")));
  hub_->put("acct/late", "tokenizer.json", R"({"model": {"type": "Cancelled", "vocab": {}}})");
  // Spaces pad an empty JSON object to 4002 bytes, which at the slow rate leaves time for the
  // cancel to land in the middle of the transfer.
  hub_->put("acct/late", "config.json", "{" + std::string(4000, ' ') + "}");
  hub_->rules({{"config.json", {{"rate", 100}}}});
  const fs::path partial = root() / "late/config.json.partial";
  std::thread canceller = cancel_once_begun(partial);
  json r = run("acct/late", "model.onnx");
  canceller.join();
  EXPECT_EQ(r, (json{{"code", "CorruptOrInvalid"},
                     {"message",
                      "tokenizer.json beside the model cannot be loaded: Unsupported model type: "
                      "Cancelled"}}));
  // The word "Cancelled" in the message comes from the tokenizer's model type. The kind must
  // follow from what ended the import, not from a search in its text.
  EXPECT_EQ(kind, "");
  EXPECT_TRUE(store_dirs().empty());
  ASSERT_EQ(final_events(),
            (std::vector<std::string>{"model-download-start", "model-download-error"}));
  // The event carries the bare message, while the reply wraps the same text in JSON with a code.
  EXPECT_EQ(recorder_->named("model-download-error")[0].payload, r["message"]);
}

// The repository's tokenizer is read as every later load of the model reads it: one that does
// not load refuses the import, naming the file, and leaves no directory and no setting.
TEST_F(RepoImport, ATokenizerThatDoesNotLoadRefusesTheImport) {
  std::vector<std::string> want;
  for (const auto& [what, text] :
       mt::broken_tokenizers(mt::read_text(model("valid/tokenizer.json")))) {
    SCOPED_TRACE(what);
    const std::string repo = std::string("acct/tok-") + what;
    hub_->put(repo, "model.onnx", mt::read_text(model("valid/model.onnx")));
    hub_->put(repo, "tokenizer.json", text);
    json r = run(repo, "model.onnx");
    EXPECT_EQ(r["code"], "CorruptOrInvalid") << r.dump();
    EXPECT_EQ(r["message"].get<std::string>().rfind(
                  "tokenizer.json beside the model cannot be loaded: ", 0),
              0u)
        << r.dump();
    EXPECT_TRUE(store_dirs().empty());
    // Events are not cleared between the cases, so the expected list grows by one pair per round:
    // two entries after the first tokenizer, four after the second.
    want.insert(want.end(), {"model-download-start", "model-download-error"});
    EXPECT_EQ(final_events(), want);
    EXPECT_FALSE(st::load_settings_cached().custom_model_path);
  }
}

TEST_F(RepoImport, UnfinishedDirectoriesAreTakenOverOnlyForTheSameFiles) {
  hub_->put("one/same", "model.onnx", mt::read_text(model("valid/model.onnx")));
  hub_->put("two/same", "model.onnx", mt::read_text(model("valid/model.onnx")));
  hub_->put("three/same", "model.onnx", mt::read_text(model("valid/model.onnx")));
  ASSERT_FALSE(run("one/same", "model.onnx").contains("code"));
  // An unfinished import of another repository with the same name must not be resumed.
  fs::create_directories(root() / "same-2");
  mt::write_text(root() / "same-2" / cm::kImportSourceFile, "elsewhere/same\nmodel.onnx\n1\n0\n");
  mt::write_text(root() / "same-2/model.onnx.partial", "foreign bytes");
  // "same" already holds a finished model and the marker in "same-2" names another repository, so
  // the import moves on to "same-3" and leaves the foreign partial alone.
  ASSERT_FALSE(run("two/same", "model.onnx").contains("code"));
  EXPECT_EQ(store_dirs(), (std::vector<std::string>{"same", "same-2", "same-3"}));
  EXPECT_EQ(mt::read_text(root() / "same-2/model.onnx.partial"), "foreign bytes");
  EXPECT_EQ(mt::read_text(root() / "same-3/model.onnx"), mt::read_text(model("valid/model.onnx")));
}

TEST_F(RepoImport, FailuresEndWithOneEventAndNoHalfModel) {
  // A model ONNX Runtime cannot load: the directory goes.
  hub_->put("acct/bad", "model.onnx", "not a model");
  EXPECT_EQ(run("acct/bad", "model.onnx")["message"],
            "ONNX Runtime could not load this file - it does not appear to be a valid ONNX model");
  EXPECT_TRUE(store_dirs().empty());
  // A failed download without cancellation: the directory goes too.
  hub_->put("acct/broken", "model.onnx", mt::read_text(model("valid/model.onnx")));
  hub_->rules({{"model.onnx", {{"status", 500}}}});
  EXPECT_EQ(run("acct/broken", "model.onnx")["code"], "NetworkError");
  EXPECT_TRUE(store_dirs().empty());
  hub_->reset();
  // A cancellation left over from an earlier download does not make a later failure look cancelled.
  md::DownloadCancelFlag::set();
  hub_->rules({{"tree:acct/gone", {{"status", 404}}}});
  EXPECT_EQ(run("acct/gone", "model.onnx")["code"], "HfRepoNotFound");
  // Another download holds the lock: the refusal is the reply alone, no event changes the
  // state the pages keep for the download that runs.
  {
    // The lock is released when `held` leaves this block, so it covers exactly the one refused
    // import.
    auto held = md::try_take_download_lock();
    ASSERT_TRUE(held.held());
    EXPECT_EQ(run("acct/broken", "model.onnx"),
              (json{{"code", "DownloadInProgress"},
                    {"message",
                     "A model download is already in progress. Wait for it to finish or cancel it "
                     "first."}}));
  }
  // Starts from three errors. The first insert gives error, start, error, error; the second puts a
  // start in front. That reads as start and error for the unloadable model, start and error for
  // the HTTP 500, and a lone error for the missing tree. The import refused by the lock adds
  // nothing.
  std::vector<std::string> want(3, "model-download-error");
  want.insert(want.begin() + 1, "model-download-start");
  want.insert(want.begin(), "model-download-start");
  EXPECT_EQ(final_events(), want);
  // Each error event carries the reason the reply gives.
  auto errors = recorder_->named("model-download-error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].payload,
            "ONNX Runtime could not load this file - it does not appear to be a valid ONNX model");
  EXPECT_EQ(errors[1].payload, "Network error: HTTP error 500 Internal Server Error for " +
                                   hub_->url("acct/broken", "model.onnx"));
  EXPECT_TRUE(errors[2].payload.get<std::string>().starts_with("Repo"));
  EXPECT_FALSE(st::load_settings_cached().custom_model_path);
}

}  // namespace
