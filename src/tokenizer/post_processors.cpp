// Post-processors of tokenizer.json files.
#include "tokenizer/pipeline.hpp"
#include "tokenizer/stage_util.hpp"

namespace murmurline::tokenizer::detail {

namespace {

// Items run in list order on one shared id vector, so a later item sees what the earlier ones
// added: with two Wraps in the list, the second ends up outermost.
struct PostSequence final : PostProcessor {
  std::vector<std::unique_ptr<PostProcessor>> items;
  void apply(std::vector<std::uint32_t>& ids) const override {
    for (const auto& p : items) p->apply(ids);
  }
};

// Stands in for a type that is accepted but adds no ids, so the caller still gets a non-null
// stage.
struct NoPost final : PostProcessor {
  void apply(std::vector<std::uint32_t>&) const override {}
};

// With `before` = {1} and `after` = {2}, the ids {7, 8} become {1, 7, 8, 2}, and an empty list
// becomes {1, 2}.
struct Wrap final : PostProcessor {
  std::vector<std::uint32_t> before, after;
  void apply(std::vector<std::uint32_t>& ids) const override {
    ids.insert(ids.begin(), before.begin(), before.end());
    ids.insert(ids.end(), after.begin(), after.end());
  }
};

}  // namespace

Made<PostProcessor> make_post_processor(
    const json& j, const Model& model,
    const std::unordered_map<std::string, std::uint32_t>& added) {
  const std::string type = type_of(j);
  // An added token takes precedence over a model entry of the same text, the same order as in
  // Tokenizer::token_to_id.
  auto id_of = [&](const std::string& token) -> std::optional<std::uint32_t> {
    if (const auto it = added.find(token); it != added.end()) return it->second;
    return model.token_to_id(token);
  };
  if (type == "Sequence")
    return make_sequence<PostSequence>(j, "processors", "post-processor", [&](const json& item) {
      // A nested item resolves its names against the same model and added tokens.
      return make_post_processor(item, model, added);
    });
  if (type == "ByteLevel") return std::make_unique<NoPost>();
  if (type == "TemplateProcessing") {
    auto w = std::make_unique<Wrap>();
    const json single = j.value("single", json::array());
    const json specials = j.value("special_tokens", json::object());
    if (!single.is_array() || !specials.is_object())
      return std::unexpected("TemplateProcessing: malformed template");
    // Flips at the first "Sequence" piece: ids of special tokens met earlier go to `before`, later
    // ones to `after`. For A, Sequence, B the result is `before` = {A}, `after` = {B}.
    bool seen_sequence = false;
    for (const auto& item : single) {
      if (item.is_object() && item.contains("Sequence")) {
        seen_sequence = true;
        continue;
      }
      if (!item.is_object() || !item.contains("SpecialToken") || !item["SpecialToken"].is_object())
        return std::unexpected("TemplateProcessing: malformed template piece");
      const std::string name = str_or(item["SpecialToken"], "id", "");
      std::vector<std::uint32_t> ids;
      // An "ids" list given by the template wins over a lookup by name, and may give several ids
      // for one token. The contains() tests must come first, because operator[] on a const json
      // needs the key to exist.
      if (specials.contains(name) && specials[name].is_object() && specials[name].contains("ids") &&
          specials[name]["ids"].is_array()) {
        for (const auto& id : specials[name]["ids"]) {
          if (!id.is_number_unsigned())
            return std::unexpected("TemplateProcessing: bad id for " + name);
          ids.push_back(id.get<std::uint32_t>());
        }
      } else if (const auto id = id_of(name)) {
        ids.push_back(*id);
      } else {
        return std::unexpected("TemplateProcessing: unknown special token " + name);
      }
      auto& dst = seen_sequence ? w->after : w->before;
      dst.insert(dst.end(), ids.begin(), ids.end());
    }
    return w;
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    auto w = std::make_unique<Wrap>();
    for (const char* key : {"cls", "sep"}) {
      // The pair is [token, id] and just the id is used. A missing key yields null, which fails
      // the array test and is reported as malformed.
      const json pair = j.value(key, json());
      if (!pair.is_array() || pair.size() != 2 || !pair[1].is_number_unsigned())
        return std::unexpected(type + ": malformed " + key);
      (std::string(key) == "cls" ? w->before : w->after).push_back(pair[1].get<std::uint32_t>());
    }
    return w;
  }
  return std::unexpected("Unsupported post_processor type: " +
                         (type.empty() ? std::string("(none)") : type));
}

}  // namespace murmurline::tokenizer::detail
