// libsndfile and libsoxr, which only the command line's transcode uses, opened the first time it
// runs rather than with every start of the program (libsndfile alone pulls in the FLAC, Ogg,
// Vorbis, Opus, MP3 and LAME libraries). These are the functions transcode calls, under the
// libraries' own names and declarations, each forwarding to the library's; when a library
// cannot be opened they fail as the library documents, with the reason as the error text.
//
// libsndfile decodes MP3 (and probes unknown files) through libmpg123 without asking it to
// be quiet, and libmpg123 then writes its own notes ("Note: Illegal Audio-MPEG-Header …",
// "[src/libmpg123/id3.c:…] warning: …") on the program's standard error. mpg123_new is
// defined here too, exported from the program (the dynamic linker looks there before
// libsndfile's own libraries): it makes each handle quiet, and transcode says what is wrong
// with a file in its own words.
#include <mpg123.h>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include "murmur_base/lazy_library.hpp"

namespace {

murmur::base::LazyLibrary& sndfile_library() {
  static murmur::base::LazyLibrary library("libsndfile.so.1");
  return library;
}

murmur::base::LazyLibrary& mpg123_library() {
  static murmur::base::LazyLibrary library("libmpg123.so.0");
  return library;
}

murmur::base::LazyLibrary& soxr_library() {
  static murmur::base::LazyLibrary library("libsoxr.so.0");
  return library;
}

}  // namespace

extern "C" {

SNDFILE* sf_open_fd(int fd, int mode, SF_INFO* info, int close_desc) {
  auto* f = MURMUR_LAZY_SYMBOL(sndfile_library(), sf_open_fd);
  if (!f && close_desc) ::close(fd);
  return f ? f(fd, mode, info, close_desc) : nullptr;
}

// Only a file sf_open_fd gave can reach the others, so without the library they are never
// asked about a file; sf_error and sf_strerror are also asked about the failed open.
int sf_close(SNDFILE* file) {
  auto* f = MURMUR_LAZY_SYMBOL(sndfile_library(), sf_close);
  return f ? f(file) : SF_ERR_SYSTEM;
}

int sf_command(SNDFILE* file, int command, void* data, int size) {
  auto* f = MURMUR_LAZY_SYMBOL(sndfile_library(), sf_command);
  return f ? f(file, command, data, size) : 0;
}

sf_count_t sf_readf_float(SNDFILE* file, float* frames, sf_count_t count) {
  auto* f = MURMUR_LAZY_SYMBOL(sndfile_library(), sf_readf_float);
  return f ? f(file, frames, count) : -1;
}

int sf_error(SNDFILE* file) {
  auto* f = MURMUR_LAZY_SYMBOL(sndfile_library(), sf_error);
  return f ? f(file) : SF_ERR_SYSTEM;
}

const char* sf_strerror(SNDFILE* file) {
  auto* f = MURMUR_LAZY_SYMBOL(sndfile_library(), sf_strerror);
  return f ? f(file) : sndfile_library().error_text();
}

soxr_io_spec_t soxr_io_spec(soxr_datatype_t in, soxr_datatype_t out) {
  auto* f = MURMUR_LAZY_SYMBOL(soxr_library(), soxr_io_spec);
  return f ? f(in, out) : soxr_io_spec_t{};
}

soxr_quality_spec_t soxr_quality_spec(unsigned long recipe, unsigned long flags) {
  auto* f = MURMUR_LAZY_SYMBOL(soxr_library(), soxr_quality_spec);
  return f ? f(recipe, flags) : soxr_quality_spec_t{};
}

soxr_t soxr_create(double in_rate, double out_rate, unsigned channels, soxr_error_t* error,
                   soxr_io_spec_t const* io, soxr_quality_spec_t const* quality,
                   soxr_runtime_spec_t const* runtime) {
  auto* f = MURMUR_LAZY_SYMBOL(soxr_library(), soxr_create);
  if (f) return f(in_rate, out_rate, channels, error, io, quality, runtime);
  if (error) *error = soxr_library().error_text();
  return nullptr;
}

soxr_error_t soxr_process(soxr_t resampler, soxr_in_t in, size_t in_length, size_t* in_done,
                          soxr_out_t out, size_t out_length, size_t* out_done) {
  auto* f = MURMUR_LAZY_SYMBOL(soxr_library(), soxr_process);
  return f ? f(resampler, in, in_length, in_done, out, out_length, out_done)
           : soxr_library().error_text();
}

void soxr_delete(soxr_t resampler) {
  if (auto* f = MURMUR_LAZY_SYMBOL(soxr_library(), soxr_delete)) f(resampler);
}

mpg123_handle* mpg123_new(const char* decoder, int* error) {
  auto* make = MURMUR_LAZY_SYMBOL(mpg123_library(), mpg123_new);
  if (!make) {
    if (error) *error = MPG123_ERR;
    return nullptr;
  }
  mpg123_handle* handle = make(decoder, error);
  if (auto* param = MURMUR_LAZY_SYMBOL(mpg123_library(), mpg123_param2); handle && param)
    param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  return handle;
}

}  // extern "C"
