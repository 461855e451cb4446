#pragma once
// Test environment for audio: a private HOME whose .asoundrc defines file-backed capture PCMs
// (ALSA `file` over `null`), stand-in programs on PATH, and raw/WAV writers.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testing.hpp"

namespace murmurline::testing::audio {

// PCMs (infile chosen by environment variable, read at open time). The capture engine opens
// each at its own configuration, so the infile holds raw samples in that form:
//   default, testmic : float32 mono 16 kHz, infile $MURMUR_TEST_MIC
//   testmic48        : float32 mono 48 kHz (rate fixed), infile $MURMUR_TEST_MIC48
//   testlin          : S16_LE mono 16 kHz (no float offered), infile $MURMUR_TEST_LIN
// Install once per test binary, before the first ALSA call: ALSA reads ~/.asoundrc once.
void install_audio_home();
const std::filesystem::path& audio_home();

// A folder put first on PATH for this binary; stand-in scripts go here.
const std::filesystem::path& bin_dir();
void write_script(const std::string& name, const std::string& body);  // #!/bin/sh + body
void remove_script(const std::string& name);

// Raw little-endian S16 of the samples (rounded, clamped), as the PCM infile.
void write_raw_s16(const std::filesystem::path& p, const std::vector<float>& samples);
std::vector<std::int16_t> to_s16(const std::vector<float>& samples);
void write_raw_f32(const std::filesystem::path& p, const std::vector<float>& samples);

// A test tone: n samples of a 440 Hz sine at `rate`, amplitude 0.5.
std::vector<float> tone(std::size_t n, double rate);

}  // namespace murmurline::testing::audio
