#pragma once
// Real-input FFT (no scaling) over FFTW. Plans are made once per size and
// kept for the life of the process; executing a plan is safe from any number
// of threads at once (each call brings its own buffers).
#include <complex>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace kestrelune {

class RealFft {
public:
    // Plan for transforms of n real samples (n >= 1).
    explicit RealFft(std::size_t n);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;
    // The shared plan for size n, made on first use and kept for the life of
    // the process.
    static const RealFft& for_size(std::size_t n);
    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }

    // out[k] = sum_j in[j] * exp(-2*pi*i*j*k/n), k = 0 .. n/2. `in` must hold
    // n samples.
    void forward(const double* in, std::complex<double>* out) const;
    std::vector<std::complex<double>> forward(const std::vector<double>& in) const;
    // Magnitudes |out[k]|.
    void magnitude(const double* in, double* mag) const;

    // Work buffers aligned for FFTW's vector code, for callers that transform
    // many frames in a loop. One set per thread.
    class Buffers {
    public:
        explicit Buffers(std::size_t n);
        ~Buffers();
        Buffers(const Buffers&) = delete;
        Buffers& operator=(const Buffers&) = delete;
        double* in() { return in_; }
        std::complex<double>* out() { return out_; }

    private:
        double* in_;
        std::complex<double>* out_;
    };
    // buf.out() = the transform of buf.in(), through a plan that uses the
    // vector instructions (about three times faster than forward()). The
    // result equals forward()'s up to rounding.
    void forward(Buffers& buf) const;

private:
    std::size_t n_;
    void* plan_;          // fftw_plan for any alignment, created under the planner lock
    void* aligned_plan_;  // fftw_plan for Buffers
};

// The symmetric Hann window of length n: 0.5 - 0.5*cos(2*pi*i/(n-1)).
std::vector<double> hann_symmetric(std::size_t n);
// The periodic Hann window of length n: 0.5 - 0.5*cos(2*pi*i/n).
std::vector<double> hann_periodic(std::size_t n);

}  // namespace kestrelune
