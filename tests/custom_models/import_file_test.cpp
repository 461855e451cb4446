/*
 * Imports ONNX files from disk into the private store and checks the refusals, the files and
 * settings an import leaves, and that an imported model transcribes. Sources are laid out in a
 * temporary directory of their own, mostly as copies of one valid test model. After a call the
 * tests compare the store's directories, the copied files and the saved settings; a refused first
 * import must leave the store empty. The last test follows the whole path: import, list, select,
 * set the model id, transcribe, remove.
 */
#include "custom_models/import_file.hpp"

#include <gtest/gtest.h>

#include <map>

#include "custom_models/commands.hpp"
#include "fixture.hpp"
#include "transcription/onnx_generic.hpp"
#include "transcription/transcribe.hpp"
#include "transcription_dispatch/dispatch.hpp"

namespace cm = murmurline::custom_models;
namespace cmd = murmurline::custom_models::commands;
namespace mt = murmurline::testing;
namespace st = murmurline::settings;
namespace fs = std::filesystem;
using cm::ErrorCode;
using nlohmann::json;

namespace {

fs::path model(const std::string& rel) { return mt::test_models_dir("custom_models") / rel; }

class ImportFile : public mt::StoreTest {
 protected:
  // With the error_code overload a root that does not exist yet gives an empty list instead of an
  // exception. The names are sorted because directory order is unspecified.
  std::vector<std::string> store_dirs() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The valid test model copied to `dir/name`.
  fs::path source(const std::string& name) {
    // The name may contain folders, which are created. Copies under different names have the same
    // bytes but different paths, so importing two of them does not count as a duplicate.
    fs::path p = src_.path() / name;
    fs::create_directories(p.parent_path());
    fs::copy_file(model("valid/model.onnx"), p, fs::copy_options::overwrite_existing);
    return p;
  }
  mt::TempDir src_;
};

TEST_F(ImportFile, SourceChecksInTheirOrder) {
  // 8 GiB, 8 * 1024 * 1024 * 1024 bytes. A file of exactly this size passes and one byte more is
  // refused.
  const std::uint64_t limit = 8589934592ull;
  // Growing an empty file with resize_file writes no data, so on a file system with sparse files
  // the 8 GiB cases take almost no space. The content is no ONNX model, which shows that this
  // check does not look inside.
  auto sparse = [&](const std::string& name, std::uint64_t size) {
    fs::path p = src_.path() / name;
    mt::write_text(p, "");
    fs::resize_file(p, size);
    return p.string();
  };
  fs::create_symlink(source("real.onnx"), src_.path() / "link.onnx");
  fs::create_directory(src_.path() / "folder.onnx");
  struct Case {
    std::string path;
    std::optional<ErrorCode> code;
    std::string message;
  } cases[] = {
      {sparse("a.ONNX", 1), {}, ""},
      {sparse("b.Onnx", 1), {}, ""},
      {sparse("exact.onnx", limit), {}, ""},
      {sparse("big.txt", limit + 1), ErrorCode::FileTooLarge,
       "File is 8589934593 bytes; the limit is 8589934592 bytes"},
      {sparse(".onnx", 1), ErrorCode::UnsupportedFormat, "Only .onnx model files are supported"},
      {sparse("dot.", 1), ErrorCode::UnsupportedFormat, "Only .onnx model files are supported"},
      {sparse("nodot", 1), ErrorCode::UnsupportedFormat, "Only .onnx model files are supported"},
      {sparse("m.SafeTensors", 1), ErrorCode::UnsupportedFormat,
       "safetensors models are not supported yet - ONNX only for now"},
      {(src_.path() / "link.onnx").string(), ErrorCode::SymlinkRejected,
       "Symlinks are not accepted - pick the real file"},
      {(src_.path() / "folder.onnx").string(), ErrorCode::CorruptOrInvalid, "Not a regular file"},
      {(src_.path() / "absent.onnx").string(), ErrorCode::CorruptOrInvalid,
       "Cannot read file: No such file or directory (os error 2)"},
  };
  // The order shows where two rules are broken at once: big.txt is too large and also has the
  // wrong ending, and the size is what gets reported. ".onnx" is refused because a name that is
  // only a leading dot and a word has no extension.
  for (const auto& c : cases) {
    auto r = cm::check_model_source_file(c.path);
    if (!c.code) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), (cm::CustomModelError{*c.code, c.message})) << c.path;
    }
  }
}

TEST_F(ImportFile, ImportCopiesValidatesAndRecords) {
  // An id other than "custom", so that the last settings check can show that an import records the
  // model without switching to it.
  ASSERT_TRUE(st::update_settings([](auto& s) { s.model = "qwen3-asr-0.6b"; }));
  // The source is reached through a linked folder: accepted, and its real path recorded.
  fs::path src = source("real/Speech.onnx");
  fs::create_directory_symlink(src.parent_path(), src_.path() / "via");
  const std::string through_link = (src_.path() / "via/Speech.onnx").string();

  auto r = cmd::import_custom_model_from_file(through_link, std::nullopt, "My Speech");
  ASSERT_TRUE(r) << r.error();
  auto info = cm::parse_custom_model_info(r->dump()).value();
  EXPECT_EQ(info.name, "My Speech");
  EXPECT_EQ(info.source, "file");
  EXPECT_EQ(info.format, "onnx");
  EXPECT_TRUE(info.is_loadable);
  EXPECT_EQ(info.size_bytes, fs::file_size(src));
  EXPECT_EQ(info.original_filename, "Speech.onnx");
  EXPECT_EQ(info.source_path, fs::canonical(src).string());
  // The time differs from run to run, so only the UTC offset is checked.
  EXPECT_TRUE(info.imported_at.ends_with("+00:00"));

  const fs::path dir = root() / "My-Speech";
  EXPECT_EQ(store_dirs(), std::vector<std::string>{"My-Speech"});
  EXPECT_EQ(mt::read_text(dir / "model.onnx"), mt::read_text(src));
  // The reply and the stored meta.json must agree field by field, since later listings rely on the
  // file.
  EXPECT_EQ(cm::parse_custom_model_info(mt::read_text(dir / "meta.json")).value(), info);
  EXPECT_FALSE(fs::exists(dir / "model.onnx.data"));
  auto s = saved_settings();
  EXPECT_EQ(s.custom_model_path, dir.string());
  EXPECT_EQ(s.custom_model_name, "My Speech");
  EXPECT_EQ(s.model, "qwen3-asr-0.6b");

  // The same file again, under another spelling: refused, nothing created.
  auto again = cmd::import_custom_model_from_file(
      (src_.path() / "real/../real/Speech.onnx").string(), std::nullopt, "Other");
  // "real/../real/Speech.onnx" resolves to the real path recorded by the first import. The display
  // name "Other" is new, so the match is on the source and not on the name.
  EXPECT_EQ(again.error(),
            R"({"code":"DuplicateSource","message":"Already imported as 'My Speech'"})");
  EXPECT_EQ(store_dirs(), std::vector<std::string>{"My-Speech"});
}

// The tokenizer and configuration beside the chosen file come along (a link is not followed);
// the list tells which models have no tokenizer, whose output is then token numbers.
TEST_F(ImportFile, TokenizerAndConfigBesideTheFileComeAlong) {
  // Two sources in folders of their own: one with a real tokenizer and configuration beside it,
  // the other with a linked tokenizer and no configuration.
  fs::path with = source("with/model.onnx");
  fs::copy_file(model("valid/tokenizer.json"), with.parent_path() / "tokenizer.json");
  mt::write_text(with.parent_path() / "config.json", R"({"vocab_size": 3})");
  fs::path bare = source("bare/model.onnx");
  mt::write_text(src_.path() / "elsewhere.json", "{}");
  fs::create_symlink(src_.path() / "elsewhere.json", bare.parent_path() / "tokenizer.json");
  ASSERT_TRUE(cmd::import_custom_model_from_file(with.string(), std::nullopt, "With"));
  ASSERT_TRUE(cmd::import_custom_model_from_file(bare.string(), std::nullopt, "Bare"));
  EXPECT_EQ(mt::read_text(root() / "With/tokenizer.json"),
            mt::read_text(model("valid/tokenizer.json")));
  EXPECT_EQ(mt::read_text(root() / "With/config.json"), R"({"vocab_size": 3})");
  // symlink_status does not follow links, so this would also catch a link copied as a link, even
  // one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "Bare/tokenizer.json")));
  EXPECT_FALSE(fs::exists(root() / "Bare/config.json"));
  // Keyed by name, so the check does not depend on the order of the list.
  std::map<std::string, bool> has_tokenizer;
  const auto list = cmd::list_custom_models().value();
  for (const auto& e : list)
    has_tokenizer[e["info"]["name"].get<std::string>()] = e["hasTokenizer"].get<bool>();
  EXPECT_EQ(has_tokenizer, (std::map<std::string, bool>{{"Bare", false}, {"With", true}}));
}

TEST_F(ImportFile, SameDisplayNameGetsTheNextFreeDirectory) {
  // Three different source files, because importing the same one twice would be refused before the
  // directory name matters.
  ASSERT_TRUE(
      cmd::import_custom_model_from_file(source("one.onnx").string(), std::nullopt, "Twin"));
  ASSERT_TRUE(
      cmd::import_custom_model_from_file(source("two.onnx").string(), std::nullopt, "Twin"));
  ASSERT_TRUE(
      cmd::import_custom_model_from_file(source("three.onnx").string(), std::nullopt, "?!"));
  // "Twin" is taken the second time, so the import moves on to "Twin-2". Nothing in "?!" can be
  // used in a directory name, which leaves the fallback "custom-model". Capitals sort before small
  // letters here.
  EXPECT_EQ(store_dirs(), (std::vector<std::string>{"Twin", "Twin-2", "custom-model"}));
}

TEST_F(ImportFile, CompanionKeepsTheNameTheModelRefersTo) {
  // The model's weights live in "encoder.onnx.data" and it names that file itself.
  auto r =
      cmd::import_custom_model_from_file(model("external/encoder.onnx").string(),
                                         model("external/encoder.onnx.data").string(), "Encoder");
  // An import succeeds only if the model loads, and this one needs its weights to load, so success
  // already means that they were stored under the name the model asks for.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(mt::read_text(root() / "Encoder/encoder.onnx.data"),
            mt::read_text(model("external/encoder.onnx.data")));
  // The size covers the model file alone; the companion's bytes are not added.
  EXPECT_EQ(r->at("sizeBytes"), fs::file_size(model("external/encoder.onnx")));

  struct Case {
    std::string companion, stored;
  } names[] = {
      {"/x/model.onnx.data", "model.onnx.data"}, {"/x/w.bin", "w.bin"},
      {"/x/meta.json", "model.onnx.data"},       {"/x/model.onnx", "model.onnx.data"},
      {"/x/.hidden", "model.onnx.data"},         {"/x/a b.data", "model.onnx.data"},
      {"/x/t.partial", "model.onnx.data"},
  };
  // A plain name is kept. The others become model.onnx.data: meta.json and model.onnx are names
  // the store uses itself, and a file ending in .partial would count as an unfinished download and
  // be deleted as one. A leading dot or a space is not kept either.
  for (const auto& c : names)
    EXPECT_EQ(cm::companion_store_name(c.companion), c.stored) << c.companion;
}

TEST_F(ImportFile, CompanionRefusals) {
  // The model itself is valid, so each refusal can only come from the companion.
  fs::path src = source("m.onnx");
  fs::create_symlink(model("external/model.onnx.data"), src_.path() / "linked.data");
  struct Case {
    std::string companion;
    json want;
  } cases[] = {
      {(src_.path() / "linked.data").string(),
       {{"code", "SymlinkRejected"}, {"message", "Companion file must be a regular file"}}},
      {(src_.path() / "none.data").string(),
       {{"code", "CorruptOrInvalid"},
        {"message", "Cannot read companion file: No such file or directory (os error 2)"}}},
  };
  for (const auto& c : cases) {
    auto r = cmd::import_custom_model_from_file(src.string(), c.companion, "C");
    ASSERT_FALSE(r);
    EXPECT_EQ(json::parse(r.error()), c.want);
  }
  // Neither refusal leaves a directory behind, not even an empty one.
  EXPECT_TRUE(store_dirs().empty());
}

TEST_F(ImportFile, AModelThatDoesNotLoadLeavesNothingBehind) {
  for (const char* bad :
       {"not_onnx/model.onnx", "external/model.onnx"}) {  // the second lacks its weights
    // No companion is passed, so the second model has no weights when it is loaded and gets the
    // same message as a file that is not ONNX at all.
    auto r = cmd::import_custom_model_from_file(model(bad).string(), std::nullopt, "Bad");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(json::parse(r.error()), (json{{"code", "CorruptOrInvalid"},
                                            {"message",
                                             "ONNX Runtime could not load this file - it does not "
                                             "appear to be a valid ONNX model"}}));
    EXPECT_TRUE(store_dirs().empty()) << bad;
  }
  // The record is written only for an import that succeeded; otherwise the settings would point to
  // a directory that is gone.
  EXPECT_FALSE(saved_settings().custom_model_path);
}

// A tokenizer beside the model is read as every later load reads it; one that does not load
// refuses the import, naming the file, and leaves nothing behind.
TEST_F(ImportFile, ATokenizerThatDoesNotLoadRefusesTheImport) {
  for (const auto& [what, text] :
       mt::broken_tokenizers(mt::read_text(model("valid/tokenizer.json")))) {
    SCOPED_TRACE(what);
    // Each text gets a folder of its own, named after the case, with a fresh copy of the valid
    // model, so only the tokenizer can be the cause of the refusal.
    fs::path src = source(std::string(what) + "/model.onnx");
    mt::write_text(src.parent_path() / "tokenizer.json", text);
    auto r = cmd::import_custom_model_from_file(src.string(), std::nullopt, "Speech");
    ASSERT_FALSE(r);
    const auto e = json::parse(r.error());
    EXPECT_EQ(e["code"], "CorruptOrInvalid");
    // rfind with position 0 can match only at the very start, so this checks the beginning of the
    // message; the reason that follows depends on how the text is broken.
    EXPECT_EQ(e["message"].get<std::string>().rfind(
                  "tokenizer.json beside the model cannot be loaded: ", 0),
              0u)
        << e.dump();
    EXPECT_TRUE(store_dirs().empty());
    EXPECT_FALSE(saved_settings().custom_model_path);
  }
}

TEST_F(ImportFile, TheSelectedImportTranscribes) {
  // Import, pick it in the list, select the model id "custom": the dispatcher runs it.
  fs::path src = source("speech.onnx");
  ASSERT_TRUE(cmd::import_custom_model_from_file(src.string(), std::nullopt, "Speech"));
  // The tokenizer is not part of a file import; the user adds it beside the model.
  fs::copy_file(model("valid/tokenizer.json"), root() / "Speech/tokenizer.json");
  auto list = cmd::list_custom_models().value();
  ASSERT_EQ(list.size(), 1u);
  // The path is passed on exactly as the list gives it. Selecting only records the model, so the
  // id "custom" has to be set separately before the dispatcher uses it.
  ASSERT_TRUE(cmd::select_custom_model(list[0]["path"].get<std::string>()));
  ASSERT_TRUE(st::update_settings([](auto& s) { s.model = "custom"; }));

  murmurline::transcription::install_transcription();
  // Emptied first so that no session left by an earlier test can answer in place of the model just
  // imported.
  murmurline::transcription::clear_onnx_session_slot();
  auto text = murmurline::transcription::transcribe_source(
      murmurline::transcription::Samples{{0.1f, 0.2f, 0.8f}, 16000}, false);  // peak already at 0.8
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "hello world now");

  // Removing the selected model also puts the model id back to the default, as the next line
  // checks.
  ASSERT_EQ(cmd::remove_custom_model(list[0]["path"].get<std::string>()).value(), nullptr);
  EXPECT_EQ(saved_settings().model, st::kDefaultModel);
  // The slot could still hold a session for the directory just removed; later tests start without
  // it.
  murmurline::transcription::clear_onnx_session_slot();
}

}  // namespace
