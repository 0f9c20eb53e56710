/*
 * Computes Fourier transforms of real input with FFTW and builds Hann windows. A RealFft holds two
 * plans for one size: one for arrays at any address, the other for the aligned arrays of Buffers.
 * Making and destroying plans takes a global lock, while running them takes none. for_size shares
 * one instance per size among callers.
 */
#include "common/fft.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <mutex>
#include <numbers>

#include <fftw3.h>

#include "common/errors.hpp"

namespace kestrelune {
namespace {

// FFTW's planner is not thread-safe; executing a finished plan is.
std::mutex& planner_lock() {
    // Created on first use, which C++ guarantees to happen once even when several threads arrive
    // together.
    static std::mutex m;
    return m;
}

}  // namespace

RealFft::RealFft(std::size_t n) : n_(n), plan_(nullptr), aligned_plan_(nullptr) {
    if (n == 0) throw InvalidArgumentError("FFT size must be at least 1");
    // These arrays serve only for planning; the finished plans are run on the arrays passed to
    // forward.
    std::vector<double> in(n);
    std::vector<std::complex<double>> out(n / 2 + 1);
    Buffers aligned(n);
    std::lock_guard lock(planner_lock());
    plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                 FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_PRESERVE_INPUT);
    // Without the unaligned flag FFTW may choose faster code that relies on alignment, so this
    // plan is only run on Buffers, which must have been made for the same n.
    aligned_plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(n), aligned.in(),
                                         reinterpret_cast<fftw_complex*>(aligned.out()),
                                         FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    if (!plan_ || !aligned_plan_) throw InvalidArgumentError("cannot plan an FFT of size " + std::to_string(n));
}

RealFft::~RealFft() {
    std::lock_guard lock(planner_lock());
    fftw_destroy_plan(static_cast<fftw_plan>(plan_));
    fftw_destroy_plan(static_cast<fftw_plan>(aligned_plan_));
}

RealFft::Buffers::Buffers(std::size_t n)
    : in_(fftw_alloc_real(n)), out_(reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(n / 2 + 1))) {
    // The destructor does not run when a constructor throws, so whichever half was allocated is
    // released here.
    if (!in_ || !out_) {
        fftw_free(in_);
        fftw_free(out_);
        throw std::bad_alloc();
    }
    std::fill(in_, in_ + n, 0.0);
}

RealFft::Buffers::~Buffers() {
    fftw_free(in_);
    fftw_free(out_);
}

void RealFft::forward(Buffers& buf) const {
    fftw_execute_dft_r2c(static_cast<fftw_plan>(aligned_plan_), buf.in(), reinterpret_cast<fftw_complex*>(buf.out()));
}

const RealFft& RealFft::for_size(std::size_t n) {
    static std::mutex cache_lock;
    static std::map<std::size_t, std::unique_ptr<RealFft>> cache;
    // Held while a new plan is built, so two threads cannot build the same size twice. The planner
    // lock is taken inside it.
    std::lock_guard lock(cache_lock);
    // If construction throws, the slot stays empty and the next call tries again. Entries are
    // never removed, so returned references survive later insertions.
    auto& slot = cache[n];
    if (!slot) slot = std::make_unique<RealFft>(n);
    return *slot;
}

void RealFft::forward(const double* in, std::complex<double>* out) const {
    // The cast is sound because the plan was made with FFTW_PRESERVE_INPUT and leaves the input
    // unchanged.
    fftw_execute_dft_r2c(static_cast<fftw_plan>(plan_), const_cast<double*>(in), reinterpret_cast<fftw_complex*>(out));
}

std::vector<std::complex<double>> RealFft::forward(const std::vector<double>& in) const {
    if (in.size() != n_) throw InvalidArgumentError("FFT input has the wrong size");
    std::vector<std::complex<double>> out(bins());
    forward(in.data(), out.data());
    return out;
}

// `mag` must have room for bins() values.
void RealFft::magnitude(const double* in, double* mag) const {
    std::vector<std::complex<double>> out(bins());
    forward(in, out.data());
    for (std::size_t k = 0; k < out.size(); ++k) mag[k] = std::abs(out[k]);
}

std::vector<double> hann_symmetric(std::size_t n) {
    std::vector<double> w(n, 1.0);
    // Avoids dividing by n - 1 = 0; a single point gets weight 1. For n = 5 the window is 0, 0.5,
    // 1, 0.5, 0.
    if (n < 2) return w;
    for (std::size_t i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
    return w;
}

std::vector<double> hann_periodic(std::size_t n) {
    std::vector<double> w(n, 1.0);
    // Dividing by n leaves out the closing zero, which would be the first point of the next
    // period: n = 4 gives 0, 0.5, 1, 0.5.
    for (std::size_t i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    return w;
}

}  // namespace kestrelune
