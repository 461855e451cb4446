/*
 * Checks encoding, decoding and token lookups against a second implementation run under Node and
 * against ids written out by hand. The comparing tests load a tokenizer.json, pass the same texts
 * to reference() and match the answers by index, so that list must have the length and order of
 * the texts. Two real files bring large vocabularies, while three small builders supply Unigram,
 * WordPiece and byte-level BPE setups, written to a temporary directory because the other
 * implementation is given a directory and not a string. The remaining tests cover lookups,
 * added-token options, repeated keys, invalid UTF-8 and malformed files without starting Node.
 */
#include "tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "support/testing.hpp"

namespace {

using murmurline::tokenizer::Tokenizer;
using nlohmann::json;
namespace fs = std::filesystem;
namespace mt = murmurline::testing;

// Texts that exercise the pre-tokenizer regexes, normalisation, byte handling and added
// tokens of real files.
const std::vector<std::string> kTexts = {
    "Hello world",
    "",
    " leading space and trailing  ",
    "  two   gaps\tand\ttabs\n\nnew lines\r\n",
    "It's we'll they'RE I'd",
    "Numbers 1234567 and 3.14159, 2024-12-15!",
    "Grüße aus Köln — naïve café",
    "e\xCC\x81 decomposed vs \xC3\xA9 composed",  // NFC turns e + U+0301 into é
    "你好，世界！这是一个测试。",
    "日本語のテキストと한국어",
    "emoji 😀👍🏽 and symbols ∑∫√ ©®",
    "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n",
    "a <|endoftext|> b <s> c </s> d",
    "<unk> inside text",
    "code: for (int i = 0; i < n; ++i) { x[i] *= 2; }",
    "URL https://example.com/path?q=1&r=two#frag",
    "mixed\xC2\xA0no-break\u2009thin space",
};

// Answers for one text. The decoded strings belong to ids, not to ids_special: decoded is compared
// with decode(ids, true), which drops special tokens, and decoded_all with decode(ids, false),
// which keeps them. An empty ids_special means there is no answer with special tokens, and the
// tests then skip that comparison.
struct Reference {
  std::vector<std::uint32_t> ids;
  std::optional<std::vector<std::uint32_t>> ids_special;
  std::string decoded, decoded_all;
};

// Asks the JavaScript port of the tokenizers library for reference results.
std::vector<Reference> reference(const fs::path& dir, const std::vector<std::string>& texts) {
  // The npm package lies beside the fixtures directory, not in it, while the script comes from the
  // source tree. The script gets the package path first and the directory of the tokenizer under
  // test second.
  const fs::path pkg = mt::fixtures_dir().parent_path() / "npm/lenml-tokenizers-3.7.2/package";
  const fs::path script = mt::source_dir() / "tests/tokenizer/reference.js";
  murmurline::core::process::SpawnOptions opt;
  opt.argv = {"node", script.string(), pkg.string(), dir.string()};
  opt.pipe_stdin = true;
  opt.capture_stdout = true;
  opt.capture_stderr = true;
  // All texts travel as one JSON array on stdin, so one Node process serves the whole list and
  // blanks, newlines and empty texts arrive intact. dump() throws on invalid UTF-8, so the texts
  // given here must be well formed.
  auto out = murmurline::core::process::run(opt, std::nullopt, json(texts).dump());
  // EXPECT and an explicit return are used because ASSERT macros only work in functions returning
  // void. The empty list then stops the caller at its size check, before it indexes into refs.
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  if (!out) return {};
  // Shows just the last 400 characters of stderr: with 1000 characters the substring starts at
  // 600, with 400 or fewer it starts at 0.
  EXPECT_EQ(out->status, 0) << out->err.substr(out->err.size() > 400 ? out->err.size() - 400 : 0);
  if (out->status != 0) return {};
  std::vector<Reference> refs;
  for (const auto& r : json::parse(out->out)) {
    Reference ref{r["ids"].get<std::vector<std::uint32_t>>(), std::nullopt,
                  r["decoded"].get<std::string>(), r["decoded_all"].get<std::string>()};
    // A null cannot be converted to a vector and get() would throw, so the optional is filled only
    // when there is an array.
    if (!r["ids_special"].is_null())
      ref.ids_special = r["ids_special"].get<std::vector<std::uint32_t>>();
    refs.push_back(std::move(ref));
  }
  return refs;
}

class RealTokenizer : public ::testing::TestWithParam<std::string> {};

TEST_P(RealTokenizer, MatchesReferenceImplementation) {
  const fs::path dir = mt::fixtures_dir() / GetParam();
  auto tok = Tokenizer::from_file(dir / "tokenizer.json");
  ASSERT_TRUE(tok.has_value()) << tok.error();
  const auto refs = reference(dir, kTexts);
  // Must stop the test on a mismatch, since the loop reads refs[i] for each text; a failed Node
  // run gives 0 entries against 17 texts.
  ASSERT_EQ(refs.size(), kTexts.size());
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    SCOPED_TRACE("text: " + json(kTexts[i]).dump());
    const auto ids = tok->encode(kTexts[i], false);
    EXPECT_EQ(ids, refs[i].ids);
    if (refs[i].ids_special) {
      EXPECT_EQ(tok->encode(kTexts[i], true), *refs[i].ids_special);
    }
    // Decodes the reference's ids and not our own, so a wrong encoding is reported once and does
    // not show up again as a decoding failure.
    EXPECT_EQ(tok->decode(refs[i].ids, true), refs[i].decoded);
    EXPECT_EQ(tok->decode(refs[i].ids, false), refs[i].decoded_all);
  }
}

// Each value is a directory name below the fixtures directory and must hold a tokenizer.json.
INSTANTIATE_TEST_SUITE_P(Files, RealTokenizer, ::testing::Values("qwen3", "llama2"));

TEST(Tokenizer, VocabularyAndTokenLookups) {
  auto qwen = Tokenizer::from_file(mt::fixtures_dir() / "qwen3/tokenizer.json");
  ASSERT_TRUE(qwen.has_value()) << qwen.error();
  EXPECT_EQ(qwen->vocab_size(false), 151643u);
  // The flag adds the tokens that are not in the model's own vocabulary, here 26. Id 151645 lies
  // in that range, past the last model id 151642, so the lookups below go through the added
  // tokens.
  EXPECT_EQ(qwen->vocab_size(true), 151643u + 26u);
  EXPECT_EQ(qwen->token_to_id("<|im_end|>"), 151645u);
  EXPECT_EQ(qwen->id_to_token(151645), "<|im_end|>");
  EXPECT_TRUE(qwen->is_special(151645));
  EXPECT_EQ(qwen->token_to_id("no such token"), std::nullopt);
  EXPECT_EQ(qwen->id_to_token(999999), std::nullopt);
  // Unknown ids are left out of the text rather than failing it.
  const std::vector<std::uint32_t> ids = {9707, 999999, 1879};
  // 9707 gives "Hello" and 1879 gives " world" with its own blank, so dropping the id between them
  // leaves no gap or doubled blank.
  EXPECT_EQ(qwen->decode(ids), "Hello world");

  auto llama = Tokenizer::from_file(mt::fixtures_dir() / "llama2/tokenizer.json");
  ASSERT_TRUE(llama.has_value()) << llama.error();
  // Its added tokens are already in the model's vocabulary.
  EXPECT_EQ(llama->vocab_size(true), 32000u);
  EXPECT_EQ(llama->token_to_id("<0x0A>"), 13u);

  // Ids need not be dense: one far past the others is found without a table up to it, also
  // when the others fill in past an id kept aside.
  std::string vocab = R"({"?": 0, "far": 60000000, "mid": 200000)";
  // Steps of 997 give t1, t998 and so on up to 1 + 200 * 997 = 199401, the last one below 200100.
  // None of them hits 200000, so "mid" keeps its id. "far" and "mid" stand before these entries in
  // the text, so the large ids are met first.
  for (int i = 1; i < 200100; i += 997)
    vocab += ", \"t" + std::to_string(i) + "\": " + std::to_string(i);
  // The vocab string is still open at this point; the three closing braces end the vocab, the
  // model and the document.
  auto sparse = Tokenizer::from_json(
      R"({"model": {"type": "WordLevel", "unk_token": "?", "vocab": )" + vocab + "}}}");
  ASSERT_TRUE(sparse.has_value()) << sparse.error();
  EXPECT_EQ(sparse->id_to_token(60000000), "far");
  EXPECT_EQ(sparse->id_to_token(200000), "mid");
  EXPECT_EQ(sparse->id_to_token(199401), "t199401");
  // The direct neighbour of "far" must read as absent, not as an empty token, although a larger id
  // exists.
  EXPECT_EQ(sparse->id_to_token(59999999), std::nullopt);
  EXPECT_EQ(sparse->token_to_id("far"), 60000000u);
}

// Small hand-written files for the models and stages the two real files do not use.
json unigram_file() {
  return json::parse(R"({
    "added_tokens": [{"id": 0, "content": "<pad>", "special": true, "normalized": false},
                     {"id": 1, "content": "</s>", "special": true, "normalized": false},
                     {"id": 2, "content": "<unk>", "special": true, "normalized": false}],
    "normalizer": {"type": "Sequence", "normalizers": [
        {"type": "NFKC"}, {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        {"type": "WhitespaceSplit"},
        {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true,
         "add_prefix_space": true}]},
    "post_processor": {"type": "TemplateProcessing",
        "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
        "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}}},
    "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true,
                "add_prefix_space": true},
    "model": {"type": "Unigram", "unk_id": 2, "vocab": [
        ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0],
        ["\u2581", -2.0], ["\u2581the", -3.0], ["\u2581th", -4.0], ["e", -4.5], ["\u2581cat", -3.5],
        ["c", -5.0], ["a", -5.0], ["t", -5.0], ["s", -4.0], ["\u2581cats", -7.5], ["fi", -3.0]]}
  })");
}

json wordpiece_file() {
  // WordPiece takes the longest matching piece from the left, and later pieces carry the ##
  // prefix: "Unaffable" is lower-cased and becomes un, ##aff, ##able, ids 4, 5, 6. "CAFÉ" loses
  // its accent and finds "cafe". Chinese characters are split one by one, so "中国" gives 11 and
  // then [UNK], as only the first is in the vocab. With special tokens the ids are framed by 2 and
  // 3, which must agree with the vocab.
  return json::parse(R"({
    "added_tokens": [{"id": 0, "content": "[PAD]", "special": true}, {"id": 1, "content": "[UNK]", "special": true},
                     {"id": 2, "content": "[CLS]", "special": true}, {"id": 3, "content": "[SEP]", "special": true}],
    "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                   "strip_accents": null, "lowercase": true},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
    "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 100,
              "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "un": 4, "##aff": 5, "##able": 6,
                        "hello": 7, ",": 8, "cafe": 9, "!": 10, "中": 11}}
  })");
}

// GPT-2 style byte-level BPE (as Whisper files use): every byte has a token, a few merges.
json byte_level_file() {
  json vocab = json::object();
  std::vector<std::u32string> chars;
  // The printable stand-ins of the 256 bytes, in the order GPT-2 assigns them.
  std::vector<int> direct;
  // The three ranges hold 94, 12 and 82 values, so 188 bytes stand for themselves. The other 68
  // are control characters, the blank, 0x7F to 0xA0 and 0xAD.
  for (int b = '!'; b <= '~'; ++b) direct.push_back(b);
  for (int b = 0xA1; b <= 0xAC; ++b) direct.push_back(b);
  for (int b = 0xAE; b <= 0xFF; ++b) direct.push_back(b);
  std::vector<char32_t> map(256);
  std::vector<bool> is_direct(256, false);
  for (int b : direct) is_direct[b] = true;
  char32_t n = 0;
  // The remaining bytes get the code points from 256 up in byte order, which makes n the count of
  // such bytes so far. The blank is byte 32 with 32 of them before it, so it becomes 256 + 32 =
  // 288, or U+0120. The last one, 0xAD, gets 323.
  for (int b = 0; b < 256; ++b) map[b] = is_direct[b] ? static_cast<char32_t>(b) : 256 + n++;
  // Handles one-byte and two-byte sequences only, enough for code points below 0x800; the highest
  // used here is 323. U+0120 becomes 0xC0 | 4 and 0x80 | 0x20, the bytes C4 A0.
  auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return s;
  };
  // The id of a single-byte token is the byte value itself, so ids 0 to 255 are taken and the
  // merged tokens start at 256.
  for (int b = 0; b < 256; ++b) vocab[utf8(map[b])] = b;
  const std::string G = utf8(map[' ']);
  const std::vector<std::pair<std::string, std::string>> merges = {
      {G, "t"}, {"h", "e"}, {G + "t", "he"}, {"l", "l"},
      {G, "w"}, {"o", "r"}, {G + "w", "or"}, {"ll", "o"}};
  json m = json::array();
  int id = 256;
  // List order is merge priority, and both halves of a merge must already be tokens. Ids follow
  // that order: " t" is 256, "he" 257, " the" 258 and "llo" 263. At the start of a text "the" has
  // no blank, so it stays "t" + "he", ids 116 and 257.
  for (const auto& [a, b] : merges) {
    m.push_back(a + " " + b);
    vocab[a + b] = id++;
  }
  // After the loop id is 264, the first free one, so <|endoftext|> gets 264 and <|notimestamps|>
  // 265. The template repeats both numbers and has to stay in step with added_tokens. nlohmann
  // turns a braced list of string-keyed pairs into an object, while {id} becomes an array of one
  // number.
  json file = {
      {"added_tokens",
       json::array(
           {{{"id", id}, {"content", "<|endoftext|>"}, {"special", true}, {"normalized", false}},
            {{"id", id + 1},
             {"content", "<|notimestamps|>"},
             {"special", true},
             {"normalized", false}}})},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "ByteLevel"},
        {"add_prefix_space", false},
        {"trim_offsets", true},
        {"use_regex", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", json::array({{{"SpecialToken", {{"id", "<|notimestamps|>"}, {"type_id", 0}}}},
                                {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                {{"SpecialToken", {{"id", "<|endoftext|>"}, {"type_id", 0}}}}})},
        {"special_tokens",
         {{"<|notimestamps|>",
           {{"id", "<|notimestamps|>"}, {"ids", {id + 1}}, {"tokens", {"<|notimestamps|>"}}}},
          {"<|endoftext|>",
           {{"id", "<|endoftext|>"}, {"ids", {id}}, {"tokens", {"<|endoftext|>"}}}}}}}},
      {"decoder",
       {{"type", "ByteLevel"},
        {"add_prefix_space", true},
        {"trim_offsets", true},
        {"use_regex", true}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", m}, {"unk_token", nullptr}}}};
  return file;
}

TEST(Tokenizer, SmallFilesMatchReference) {
  struct Case {
    const char* name;
    json file;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"unigram",
       unigram_file(),
       {"the cats", "  the   cat  ", "thecat", "fi", "ｆｉ the", "dog", "the</s>cat"}},
      {"wordpiece",
       wordpiece_file(),
       {"Unaffable, hello!", "CAFÉ 中国", "xyz hello", "[CLS] hello"}},
      {"byte-level",
       byte_level_file(),
       {"the world hello", " the  the\n", "it's 42 héllo 😀", "a<|endoftext|>the"}},
  };
  // Both sides must see the same file, so it is written once, read by from_file and handed to Node
  // through its directory. The TempDir lives for one round and has to outlast the reference()
  // call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mt::TempDir dir;
    mt::write_text(dir / "tokenizer.json", c.file.dump());
    auto tok = Tokenizer::from_file(dir / "tokenizer.json");
    ASSERT_TRUE(tok.has_value()) << tok.error();
    const auto refs = reference(dir.path(), c.texts);
    ASSERT_EQ(refs.size(), c.texts.size());
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      SCOPED_TRACE("text: " + json(c.texts[i]).dump());
      EXPECT_EQ(tok->encode(c.texts[i], false), refs[i].ids);
      if (refs[i].ids_special) {
        EXPECT_EQ(tok->encode(c.texts[i], true), *refs[i].ids_special);
      }
      EXPECT_EQ(tok->decode(refs[i].ids, true), refs[i].decoded);
    }
  }
}

TEST(Tokenizer, AddedTokenOptions) {
  // No decoder and no post-processor are set, so the results depend only on the added-token
  // options and the word lookup. "CAT" in the vocab cannot be reached, because the text is
  // lower-cased before the lookup.
  json file = json::parse(R"({
    "added_tokens": [
      {"id": 10, "content": "<EOU>", "special": true, "lstrip": true, "rstrip": true, "normalized": false},
      {"id": 11, "content": "cat", "special": false, "single_word": true, "normalized": true}],
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordLevel", "unk_token": "?", "vocab": {"?": 0, "a": 1, "b": 2, "CAT": 3}},
    "normalizer": {"type": "Lowercase"}
  })");
  auto tok = Tokenizer::from_json(file.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error();
  struct Case {
    const char* text;
    std::vector<std::uint32_t> ids;
  };
  // "cats" and "<eou>" are each one word for WhitespaceSplit and not in the vocab, so they fall
  // back to "?" with id 0.
  const Case cases[] = {
      {"a <EOU> b", {1, 10, 2}},  // lstrip/rstrip eat the blanks
      {"a<EOU>b", {1, 10, 2}},
      {"a CAT b", {1, 11, 2}},  // matched after lower-casing
      {"a cats b", {1, 0, 2}},  // single_word: not inside a longer word
      {"<eou>", {0}},           // raw match is case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(tok->encode(c.text), c.ids) << c.text;
  const std::vector<std::uint32_t> ids = {1, 10, 11, 2};
  // Skipping drops only tokens marked special: 10 goes, while 11 is an added token but not a
  // special one and stays. Without a decoder the tokens are joined with single blanks.
  EXPECT_EQ(tok->decode(ids, true), "a cat b");
  EXPECT_EQ(tok->decode(ids, false), "a <EOU> cat b");
  EXPECT_EQ(tok->token_to_id("<EOU>"), 10u);
  // Four model tokens plus two added ones; "cat" and "CAT" differ, so neither replaces the other.
  EXPECT_EQ(tok->vocab_size(true), 6u);
}

// The documents are raw strings because building them as json objects would already drop the
// repeated key and sort the rest, leaving nothing to test.
TEST(Tokenizer, RepeatedTokensAndIdsReadAsTheDocumentHasThem) {
  // A repeated key keeps its last value, and of two tokens with one id the id names the later
  // one in key order, however the vocabulary is read.
  auto tok = Tokenizer::from_json(
      R"({"model": {"type": "WordLevel", "unk_token": "a", "vocab": {"y": 5, "a": 0, "b": 1, "a": 2, "x": 5}}})");
  ASSERT_TRUE(tok.has_value()) << tok.error();
  EXPECT_EQ(tok->token_to_id("a"), 2u);
  // Id 0 belonged to the first "a" and must not keep naming it once the second entry has moved "a"
  // to 2.
  EXPECT_EQ(tok->id_to_token(0), std::nullopt);
  // "y" stands before "x" in the text but after it in key order, so it gets the id 5. Both tokens
  // still map to 5, and the count of 4 is of distinct tokens: a, b, x and y.
  EXPECT_EQ(tok->id_to_token(5), "y");
  EXPECT_EQ(tok->token_to_id("x"), 5u);
  EXPECT_EQ(tok->vocab_size(false), 4u);
  // Merges as "a b" strings and as ["a", "b"] pairs.
  for (const char* merges : {R"(["a b", "ab c"])", R"([["a", "b"], ["ab", "c"]])"}) {
    auto bpe = Tokenizer::from_json(
        std::string(
            R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "c": 2, "ab": 3, "abc": 4}, "merges": )") +
        merges + "}}");
    ASSERT_TRUE(bpe.has_value()) << merges << ": " << bpe.error();
    // Needs both merges in turn: a + b gives ab, then ab + c gives abc, id 4. A merge list that
    // was read wrongly would leave several ids.
    EXPECT_EQ(bpe->encode("abc"), std::vector<std::uint32_t>{4}) << merges;
  }
}

TEST(Tokenizer, InvalidUtf8IsReadAsReplacementCharacter) {
  auto tok = Tokenizer::from_file(mt::fixtures_dir() / "qwen3/tokenizer.json");
  ASSERT_TRUE(tok.has_value()) << tok.error();
  // F0 9F 98 is the start of a four-byte character cut off before its last byte and counts as one
  // replacement character, not three. FF never occurs in UTF-8 and gives another. Two encodings
  // are compared because such bytes cannot be sent to the reference as JSON.
  EXPECT_EQ(tok->encode("ok \xF0\x9F\x98 \xFF"), tok->encode("ok \xEF\xBF\xBD \xEF\xBF\xBD"));
}

TEST(Tokenizer, MalformedFilesGiveErrors) {
  struct Case {
    const char* json;
    const char* error_part;
  };
  // The second field is only a part of the expected message, so the wording around it may change.
  // Each document fails for one reason; the WordLevel rows use an empty vocab to get past the
  // model and reach the stage named in the message.
  const Case cases[] = {
      {"", "invalid tokenizer.json"},
      {"[1,2]", "not a JSON object"},
      {"{}", "has no model"},
      {R"({"model": {"type": "Magic"}})", "Unsupported model type: Magic"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})",
       "missing from the vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": -1}, "merges": []}})", "bad id"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a"]}})", "bad merge entry"},
      {R"({"model": {"type": "Unigram", "vocab": [["a"]]}})", "bad Unigram vocab entry"},
      {R"({"model": {"type": "WordLevel", "vocab": {}}, "normalizer": {"type": "Fancy"}})",
       "Unsupported normalizer type: Fancy"},
      {R"({"model": {"type": "WordLevel", "vocab": {}}, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "("}, "behavior": "Isolated"}})",
       "invalid regex"},
      {R"({"model": {"type": "WordLevel", "vocab": {}}, "decoder": {"type": "Sequence"}})",
       "without decoders"},
      {R"({"model": {"type": "WordLevel", "vocab": {}}, "added_tokens": [{"id": "x", "content": "a"}]})",
       "malformed added token"},
  };
  for (const auto& c : cases) {
    auto tok = Tokenizer::from_json(c.json);
    // Has to be an ASSERT: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(tok.has_value()) << c.json;
    EXPECT_NE(tok.error().find(c.error_part), std::string::npos) << c.json << " -> " << tok.error();
  }
  // A file that cannot be opened is also reported through the result and not by an exception.
  EXPECT_FALSE(Tokenizer::from_file("/nonexistent/tokenizer.json").has_value());
}

}  // namespace
