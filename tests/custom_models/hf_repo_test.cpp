/*
 * Checks how typed text becomes a repo id with an optional file path, and how the hub's tree
 * listing becomes a list of .onnx files or an error. The parser runs over a table of inputs. The
 * lookups go through list_hf_onnx_files to a fake hub, which is filled with put and whose answers
 * are replaced with rules. Parser and lookup both depend on the current hub address, so it has to
 * be set before an address is parsed.
 */
#include "custom_models/hf_repo.hpp"

#include <gtest/gtest.h>

#include "../model_download/fake_hub.hpp"
#include "custom_models/commands.hpp"
#include "model_download/hub.hpp"

namespace cm = murmurline::custom_models;
namespace cmd = murmurline::custom_models::commands;
namespace md = murmurline::model_download;
namespace mt = murmurline::testing;
using nlohmann::json;

namespace {

constexpr const char* kBadId = "Repo id must look like org/repo";
constexpr const char* kBadPath =
    "That does not look like a valid path to an .onnx file in the repo";

TEST(ParseHfRepo, IdsAndHubAddresses) {
  // The inputs below spell out huggingface.co, so that has to be the hub address while they are
  // parsed; the earlier one is put back at the end.
  const std::string saved = md::hub_base();
  ASSERT_TRUE(md::set_hub_base("https://huggingface.co"));
  struct Case {
    std::string input;
    std::optional<cm::HfRepoRef> ref;
    std::string error;
  } cases[] = {
      {"  acct/model-v1.0_x/ \n", cm::HfRepoRef{"acct/model-v1.0_x", {}}, ""},
      {"\u00a0acct/m\u3000", cm::HfRepoRef{"acct/m", {}}, ""},
      {"https://huggingface.co/acct/m", cm::HfRepoRef{"acct/m", {}}, ""},
      {"http://huggingface.co/acct/m/", cm::HfRepoRef{"acct/m", {}}, ""},
      {"huggingface.co/acct/m", cm::HfRepoRef{"acct/m", {}}, ""},
      {"https://huggingface.co/acct/m/tree/main/onnx", cm::HfRepoRef{"acct/m", {}}, ""},
      {"https://huggingface.co/acct/m/resolve/main", cm::HfRepoRef{"acct/m", {}}, ""},
      {"https://huggingface.co/acct/m/blob/v2/onnx/enc.onnx",
       cm::HfRepoRef{"acct/m", "onnx/enc.onnx"}, ""},
      {"https://huggingface.co/acct/m/resolve/main/model.ONNX",
       cm::HfRepoRef{"acct/m", "model.ONNX"}, ""},
      {"HTTPS://huggingface.co/acct/m", {}, kBadId},
      {"acct", {}, kBadId},
      {"a/b/c", {}, kBadId},
      {"acct/my model", {}, kBadId},
      {"acct/..", {}, kBadId},
      {"./m", {}, kBadId},
      {"acct//m", {}, kBadId},
      {"", {}, kBadId},
      {"https://huggingface.co/acct", {}, kBadId},
      {"https://huggingface.co/acct/m/resolve/main/model.onnx?download=1", {}, kBadPath},
      {"https://huggingface.co/acct/m/resolve/main/config.json", {}, kBadPath},
      {"https://huggingface.co/acct/m/resolve/main/../../x.onnx", {}, kBadPath},
      {"https://huggingface.co/acct/m/blob/main/a//b.onnx", {}, kBadPath},
  };
  // Traced example: ".../acct/m/blob/v2/onnx/enc.onnx" gives the id "acct/m" and the file
  // "onnx/enc.onnx"; the revision v2 does not appear in the result. A folder after tree/main is
  // dropped, and resolve/main with nothing behind it names just the repo.
  for (const auto& c : cases) {
    auto r = cm::parse_hf_repo(c.input);
    if (c.ref) {
      ASSERT_TRUE(r) << c.input << ": " << r.error().message;
      EXPECT_EQ(*r, *c.ref) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      // Every refusal has the same code, even a plain slip such as "acct", so the message alone
      // tells a bad id from a bad file path.
      EXPECT_EQ(r.error(), (cm::CustomModelError{cm::ErrorCode::PathTraversalRejected, c.error}))
          << c.input;
    }
  }
  ASSERT_TRUE(md::set_hub_base(saved));
}

class HubLookup : public mt::DownloadTest {
 protected:
  // Success and failure both come back as JSON, so a test can compare either with one expected
  // value. The round trip through text gives plain json, where the order of keys does not matter.
  json list(const std::string& url) {
    auto r = cmd::list_hf_onnx_files(url);
    return r ? json::parse(r->dump()) : json::parse(r.error());
  }
};

TEST_F(HubLookup, ListsTheOnnxFilesOfTheTree) {
  hub_->put("acct/two", "model.onnx", "12345");
  hub_->put("acct/two", "onnx/decoder.ONNX", "12");
  hub_->put("acct/two", "tokenizer.json", "{}");
  hub_->put("acct/two", "folder.onnx/readme.txt", "x");  // a directory named *.onnx
  // The ending is matched in any letter case and on files only: neither the directory folder.onnx
  // nor the readme.txt in it is listed. Sizes are the bytes put above, 5 and 2.
  EXPECT_EQ(list("acct/two"), json::parse(R"([{"path":"model.onnx","sizeBytes":5},)"
                                          R"({"path":"onnx/decoder.ONNX","sizeBytes":2}])"));
  // The address without its scheme is accepted as well, and a file path in it narrows the list to
  // that file.
  const std::string host = hub_->base().substr(std::string("http://").size());
  EXPECT_EQ(list(host + "/acct/two/blob/dev/onnx/decoder.ONNX"),
            json::parse(R"([{"path":"onnx/decoder.ONNX","sizeBytes":2}])"));
  // A named file that the tree lacks is an error; the lookup does not fall back to the model.onnx
  // that the repo does have.
  EXPECT_EQ(list(hub_->base() + "/acct/two/resolve/main/other.onnx"),
            (json{{"code", "HfRepoNotFound"},
                  {"message", "Repo 'acct/two' has no file at 'other.onnx'"}}));
  hub_->put("acct/none", "weights.bin", "x");
  EXPECT_EQ(list("acct/none"), (json{{"code", "HfRepoNotFound"},
                                     {"message", "Repo 'acct/none' has no .onnx model file"}}));
}

TEST_F(HubLookup, AnswersOfTheTreeApi) {
  struct Case {
    json rule;
    json want;
  } cases[] = {
      {{{"entries", json::parse(R"([{"type":"file","path":"a.onnx"}])")}},
       json::parse(R"([{"path":"a.onnx","sizeBytes":0}])")},
      {{{"status", 404}},
       {{"code", "HfRepoNotFound"}, {"message", "Repo 'acct/x' not found or not public"}}},
      {{{"status", 401}},
       {{"code", "HfRepoNotFound"}, {"message", "Repo 'acct/x' not found or not public"}}},
      {{{"status", 500}},
       {{"code", "NetworkError"}, {"message", "HuggingFace API returned HTTP 500"}}},
  };
  // An entry without a size is listed with 0. Status 401 reads the same as 404, while 500 is a
  // network error that names the status.
  for (const auto& c : cases) {
    hub_->rules({{"tree:acct/x", c.rule}});
    EXPECT_EQ(list("acct/x"), c.want) << c.rule.dump();
  }
  // An object in place of the array, an entry without a path, a repeated key and JSON that is cut
  // short: each must be an error, never an empty or partial list.
  for (const char* body : {R"({"not":"an array"})", R"([{"type":"file"}])",
                           R"([{"type":"file","path":"a.onnx","path":"b.onnx"}])", "[{"}) {
    hub_->rules({{"tree:acct/x", {{"body", body}}}});
    auto e = list("acct/x");
    EXPECT_EQ(e["code"], "NetworkError") << body;
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("Network error: ")) << e.dump();
  }
  hub_->rules(
      {{"tree:acct/x", {{"body", R"([{"type":"file","path":"a.onnx","path":"b.onnx"}])"}}}});
  // An ordinary parse into json would silently keep one of the two paths, so this message shows
  // that repeated keys are noticed.
  EXPECT_TRUE(list("acct/x")["message"].get<std::string>().starts_with(
      "Network error: duplicate field `path`"));
  auto log = hub_->log();
  EXPECT_EQ(log.back()["path"], "tree:acct/x");

  ASSERT_TRUE(md::set_hub_base("http://127.0.0.1:1"));  // nothing listens there
  auto e = list("acct/x");
  // A connection that fails gets the same code and message start as an answer that cannot be read.
  EXPECT_EQ(e["code"], "NetworkError");
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("Network error: ")) << e.dump();
}

}  // namespace
