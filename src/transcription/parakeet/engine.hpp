#pragma once
// The Parakeet engines behind the one engine face (transcription/engine.hpp): the TDT model
// and the end-of-utterance model, each kept resident in its cache (loader.hpp).
#include <memory>
#include <string>
#include <string_view>

#include "transcription/engine.hpp"

namespace murmurline::transcription::parakeet {

std::unique_ptr<Engine> make_tdt_engine(const std::string& model_id);
std::unique_ptr<Engine> make_eou_engine(const std::string& model_id);

// The end-of-utterance model's raw text as a sentence: the "[EOU]" markers gone, "▁" as
// spaces, runs of white space as one, the first letter upper-case and a closing full stop.
std::string clean_eou_text(std::string_view raw);

}  // namespace murmurline::transcription::parakeet
