/*
 * Turns mono samples into the band-major log-mel array. Each frame is cut from the reflected
 * signal, windowed, transformed to a power spectrum and summed through triangular mel filters; a
 * final pass over the whole array clamps and scales it. The window, filters and band ranges are
 * function-local statics, built on first use and read-only afterwards. The clamp depends on the
 * loudest value of the whole call, so splitting the audio differently changes the output.
 */
#include "transcription/qwen3_asr/mel.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace murmurline::transcription::qwen3_asr {

namespace {

using cd = std::complex<double>;

// Mixed-radix forward DFT for n = 400 = 4·4·5·5, in double precision.
class Fft400 {
 public:
  Fft400() {
    for (std::size_t j = 0; j < kNfft; ++j) {
      const double a =
          -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(kNfft);
      tw_[j] = cd(std::cos(a), std::sin(a));
    }
  }
  void forward(const cd* in, cd* out) const { rec(out, in, kNfft, 1, kFactors.data()); }

 private:
  static constexpr std::array<std::size_t, 4> kFactors{4, 4, 5, 5};

  // Splits the input into p interleaved sequences of length m, transforms each into its own block
  // of out, then combines the blocks with p-point butterflies. The lengths go 400, 100, 25, 5, and
  // the recursion ends at m == 1, so the factors must multiply to kNfft. No factor may exceed 5,
  // the size of tmp and col.
  void rec(cd* out, const cd* in, std::size_t n, std::size_t stride, const std::size_t* f) const {
    const std::size_t p = *f, m = n / p;
    if (m == 1) {
      for (std::size_t i = 0; i < p; ++i) out[i] = in[i * stride];
    } else {
      for (std::size_t i = 0; i < p; ++i) rec(out + i * m, in + i * stride, m, stride * p, f + 1);
    }
    std::array<cd, 5> tmp;
    std::array<cd, 5> col;
    for (std::size_t k = 0; k < m; ++k) {
      for (std::size_t r = 0; r < p; ++r) col[r] = out[r * m + k];
      for (std::size_t q = 0; q < p; ++q) {
        cd s = col[0];
        // W_n^(r·idx) = W_N^(r·idx·stride mod N), since n·stride = N; stepped without division.
        const std::size_t step = ((k + q * m) * stride) % kNfft;
        // Both j and step stay below 400, so one subtraction is enough to wrap. With step 240, r =
        // 2 gives 480, which becomes 80.
        std::size_t j = 0;
        for (std::size_t r = 1; r < p; ++r) {
          j += step;
          if (j >= kNfft) j -= kNfft;
          // Written out: std::complex's operator* takes the slow Annex G path for inf/NaN.
          const cd a = col[r], w = tw_[j];
          s += cd(a.real() * w.real() - a.imag() * w.imag(),
                  a.real() * w.imag() + a.imag() * w.real());
        }
        tmp[q] = s;
      }
      for (std::size_t q = 0; q < p; ++q) out[k + q * m] = tmp[q];
    }
  }

  std::array<cd, kNfft> tw_;
};

// Places 130 edge points evenly on the mel scale and builds each band from three neighbours, so
// adjacent triangles overlap. The scale is linear up to 1000 Hz at mel 15 and exponential above,
// ending at 8000 Hz. The factor 2 / (hi - lo) is the peak height that gives each triangle unit
// area in Hz, so wide high bands do not outweigh narrow low ones.
std::vector<double> make_filters() {
  std::array<double, kMels + 2> f{};
  for (std::size_t j = 0; j < kMels + 2; ++j) {
    const double m = static_cast<double>(j) * 45.245640471924965 / 129.0;
    f[j] = m < 14.999999999999998
               ? m * 66.66666666666667
               : 1000.0 * std::exp((m - 14.999999999999998) * 0.06875177742094912);
  }
  std::array<double, kBins> b{};
  for (std::size_t k = 0; k < kBins - 1; ++k) b[k] = static_cast<double>(k) * 16000.0 / 400.0;
  b[kBins - 1] = 8000.0;
  std::vector<double> w(kMels * kBins, 0.0);
  for (std::size_t j = 0; j < kMels; ++j) {
    const double lo = f[j], centre = f[j + 1], hi = f[j + 2];
    const double s = 2.0 / (hi - lo);
    for (std::size_t k = 0; k < kBins; ++k) {
      double v = 0.0;
      if (lo < b[k] && b[k] < centre) {
        v = (b[k] - lo) * s / (centre - lo);
      } else if (centre <= b[k] && b[k] < hi) {
        v = (hi - b[k]) * s / (hi - centre);
      }
      w[j * kBins + k] = v;
    }
  }
  return w;
}

// Each band's non-zero bin range, so the mel sum touches only its triangle.
struct BandRange {
  std::size_t first = 0, last = 0;  // [first, last)
};

const std::vector<BandRange>& band_ranges() {
  static const std::vector<BandRange> ranges = [] {
    const auto& w = qwen3_mel_filters();
    std::vector<BandRange> r(kMels);
    for (std::size_t j = 0; j < kMels; ++j) {
      std::size_t first = kBins, last = 0;
      for (std::size_t k = 0; k < kBins; ++k) {
        if (w[j * kBins + k] != 0.0) {
          first = std::min(first, k);
          last = k + 1;
        }
      }
      // A row without weights gets an empty range, so its energy stays 0 and later hits the 1e-10
      // floor.
      r[j] = first < last ? BandRange{first, last} : BandRange{0, 0};
    }
    return r;
  }();
  return ranges;
}

}  // namespace

const std::array<double, kNfft>& qwen3_hann_window() {
  static const std::array<double, kNfft> w = [] {
    std::array<double, kNfft> a{};
    // Dividing by 400 rather than 399 makes this the periodic Hann window, whose closing zero is
    // left out.
    for (std::size_t i = 0; i < kNfft; ++i)
      a[i] = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 400.0));
    return a;
  }();
  return w;
}

const std::vector<double>& qwen3_mel_filters() {
  static const std::vector<double> w = make_filters();
  return w;
}

LogMel compute_qwen3_log_mel(std::span<const float> x) {
  const std::size_t n = x.size();
  // The first frame reaches back to index -200, which mirrors to 200, so at least 201 samples must
  // exist.
  if (n < 201) return {};
  const std::size_t T = n / kHop;
  const auto& window = qwen3_hann_window();
  const auto& filters = qwen3_mel_filters();
  const auto& ranges = band_ranges();
  const Fft400 fft;

  std::vector<float> out(kMels * T);
  std::array<cd, kNfft> frame;
  std::array<cd, kNfft> spec;
  std::array<double, kBins> power;
  float max_l = -std::numeric_limits<float>::infinity();
  const auto nn = static_cast<std::ptrdiff_t>(n);
  // Frame T is computed by the reference framing but never used; it is skipped here.
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t i = 0; i < kNfft; ++i) {
      // The subtraction is signed because early frames start before the signal. Both ends mirror
      // without repeating the edge sample: -3 reads 3, and with n = 480000, index 480039 reads
      // 479959.
      std::ptrdiff_t p = static_cast<std::ptrdiff_t>(t * kHop + i) - 200;
      if (p < 0) p = -p;
      if (p >= nn) p = 2 * nn - 2 - p;
      frame[i] = cd(static_cast<double>(x[static_cast<std::size_t>(p)]) * window[i], 0.0);
    }
    fft.forward(frame.data(), spec.data());
    for (std::size_t k = 0; k < kBins; ++k)
      power[k] = spec[k].real() * spec[k].real() + spec[k].imag() * spec[k].imag();
    for (std::size_t j = 0; j < kMels; ++j) {
      double e = 0.0;
      const double* row = &filters[j * kBins];
      for (std::size_t k = ranges[j].first; k < ranges[j].last; ++k) {
        if (row[k] != 0.0) e += row[k] * power[k];
      }
      // std::max(NaN, 1e-10) would return the NaN, so it is replaced first.
      if (std::isnan(e)) e = 1e-10;
      const float l = static_cast<float>(std::log10(std::max(e, 1e-10)));
      out[j * T + t] = l;
      if (l > max_l) max_l = l;
    }
  }
  // With a peak of 1, the floor is -7, so -10 is raised to -7 and becomes -0.75, while the peak
  // becomes 1.25. This needs the final max_l, hence the second pass.
  const float floor = max_l - 8.0f;
  for (auto& v : out) v = (std::max(v, floor) + 4.0f) * 0.25f;
  return LogMel{T, std::move(out)};
}

}  // namespace murmurline::transcription::qwen3_asr
