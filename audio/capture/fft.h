// FFTs of the pitch detector (double precision) and the output spectrum meter
// (single precision) on FFTW.
//
// Plans are made once per kind, size and precision and kept for the life of
// the process. FFTW's planner is not thread-safe: every plan is made under one
// process-wide mutex, and only where waiting is allowed (engine construction,
// the analysis thread, application threads), never on the render or capture
// thread. Executing a plan is thread-safe; each caller runs it on arrays of
// its own, allocated by fftw_malloc (Array) so that they have the alignment
// the plan was made for.
#pragma once

#include <fftw3.h>

#include <complex>
#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace quavora::fft {

enum class Kind { realForward, realInverse, complexForward, complexInverse };

// Planning flags: FFTW_ESTIMATE picks the plan from the sizes alone, so it is
// quick to make and the same on every run (results reproducible to the bit).
// Measured plans (FFTW_MEASURE) made the whole pitch analysis only about 3 %
// faster, for tens of milliseconds of planning and run-to-run differences.
constexpr unsigned kPlanFlags = FFTW_ESTIMATE;

template <typename T>
struct Fftw;

template <>
struct Fftw<double> {
    using Plan = fftw_plan;
    using Complex = fftw_complex;
    static void* allocate(size_t bytes) { return fftw_malloc(bytes); }
    static void release(void* p) { fftw_free(p); }
    static Plan make(Kind kind, int n, double* real, Complex* bins, unsigned flags) {
        switch (kind) {
        case Kind::realForward: return fftw_plan_dft_r2c_1d(n, real, bins, flags);
        case Kind::realInverse: return fftw_plan_dft_c2r_1d(n, bins, real, flags);
        case Kind::complexForward: return fftw_plan_dft_1d(n, bins, bins, FFTW_FORWARD, flags | FFTW_UNALIGNED);
        case Kind::complexInverse: return fftw_plan_dft_1d(n, bins, bins, FFTW_BACKWARD, flags | FFTW_UNALIGNED);
        }
        return nullptr;
    }
    static void forward(Plan p, double* in, std::complex<double>* out) {
        fftw_execute_dft_r2c(p, in, reinterpret_cast<Complex*>(out));
    }
    static void inverse(Plan p, std::complex<double>* in, double* out) {
        fftw_execute_dft_c2r(p, reinterpret_cast<Complex*>(in), out);
    }
    static void inPlace(Plan p, std::complex<double>* data) {
        fftw_execute_dft(p, reinterpret_cast<Complex*>(data), reinterpret_cast<Complex*>(data));
    }
};

template <>
struct Fftw<float> {
    using Plan = fftwf_plan;
    using Complex = fftwf_complex;
    static void* allocate(size_t bytes) { return fftwf_malloc(bytes); }
    static void release(void* p) { fftwf_free(p); }
    static Plan make(Kind kind, int n, float* real, Complex* bins, unsigned flags) {
        switch (kind) {
        case Kind::realForward: return fftwf_plan_dft_r2c_1d(n, real, bins, flags);
        case Kind::realInverse: return fftwf_plan_dft_c2r_1d(n, bins, real, flags);
        case Kind::complexForward: return fftwf_plan_dft_1d(n, bins, bins, FFTW_FORWARD, flags | FFTW_UNALIGNED);
        case Kind::complexInverse: return fftwf_plan_dft_1d(n, bins, bins, FFTW_BACKWARD, flags | FFTW_UNALIGNED);
        }
        return nullptr;
    }
    static void forward(Plan p, float* in, std::complex<float>* out) {
        fftwf_execute_dft_r2c(p, in, reinterpret_cast<Complex*>(out));
    }
    static void inverse(Plan p, std::complex<float>* in, float* out) {
        fftwf_execute_dft_c2r(p, reinterpret_cast<Complex*>(in), out);
    }
    static void inPlace(Plan p, std::complex<float>* data) {
        fftwf_execute_dft(p, reinterpret_cast<Complex*>(data), reinterpret_cast<Complex*>(data));
    }
};

// An array from fftw_malloc. resize() reallocates only to grow (the contents
// are not kept then); smaller sizes reuse the storage.
template <typename T>
class Array {
public:
    Array() = default;
    explicit Array(size_t n) { resize(n); }
    ~Array() { Fftw<Real>::release(data_); }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array(Array&& other) noexcept { swap(other); }
    Array& operator=(Array&& other) noexcept {
        swap(other);
        return *this;
    }

    void resize(size_t n) {
        if (n > capacity_) {
            void* p = Fftw<Real>::allocate(n * sizeof(T));
            if (p == nullptr) throw std::bad_alloc();
            Fftw<Real>::release(data_);
            data_ = static_cast<T*>(p);
            capacity_ = n;
        }
        size_ = n;
    }
    size_t size() const { return size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

private:
    template <typename U>
    struct RealOf {
        using type = U;
    };
    template <typename U>
    struct RealOf<std::complex<U>> {
        using type = U;
    };
    using Real = typename RealOf<T>::type;

    void swap(Array& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

inline std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}

// The plan of `kind` for n points in precision T, made on first use (under
// the planner mutex) and kept. Null when FFTW cannot plan it.
template <typename T>
typename Fftw<T>::Plan plan(Kind kind, int n) {
    using Plans = std::map<std::pair<Kind, int>, typename Fftw<T>::Plan>;
    std::lock_guard<std::mutex> lock(plannerMutex());
    // Never destroyed: plans stay valid until the process ends.
    static Plans* plans = new Plans;
    auto [it, added] = plans->try_emplace({kind, n}, nullptr);
    if (added) {
        // Scratch arrays of the plan's shape and alignment; estimated plans
        // do not touch them.
        Array<T> real(static_cast<size_t>(n));
        Array<std::complex<T>> bins(static_cast<size_t>(n));
        it->second = Fftw<T>::make(kind, n, real.data(), reinterpret_cast<typename Fftw<T>::Complex*>(bins.data()),
                                   kPlanFlags);
    }
    return it->second;
}

// In-place complex transform of n points (any alignment), unscaled.
template <typename T>
void complexInPlace(std::complex<T>* data, size_t n, bool inverse) {
    if (n < 2) return;
    typename Fftw<T>::Plan p = plan<T>(inverse ? Kind::complexInverse : Kind::complexForward, static_cast<int>(n));
    if (p != nullptr) Fftw<T>::inPlace(p, data);
}

}  // namespace quavora::fft
