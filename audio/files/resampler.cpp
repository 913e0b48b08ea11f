#include "files/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "files/cache_filter.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define QX_RESAMPLER_X86 1
#endif

namespace quavora {
namespace {
std::atomic<Resampler::Vectors> widest{Resampler::Vectors::avx512};

[[maybe_unused]] Resampler::Vectors widestVectors() { return widest.load(std::memory_order_relaxed); }

// Output frames per converter call: the buffer stays small whatever the ratio.
constexpr size_t kOutputFrames = 8192;

// Taps per phase are a multiple of this, for the SIMD loops (the prototype's
// design rounds them up to it).
constexpr int kTapMultiple = 8;
// Most coefficients in the four-frame group rows.
constexpr long kMostCoefficients = 1L << 20;
// Input frames taken per step; frames no output needs any more are dropped
// once there are more than this many.
constexpr size_t kInputFrames = 8192;

// Where the filter stands: the newest input frame the next output frame
// takes (an index into the history planes) and its phase; each output frame
// moves on by stepFrames frames and stepPhase phases of `up`.
struct Walk {
    long long centre;
    long phase;
    long up;
    long stepFrames;
    long stepPhase;
    void next() {
        centre += stepFrames;
        phase += stepPhase;
        if (phase >= up) {
            phase -= up;
            ++centre;
        }
    }
};

// The loops that make `count` output frames from the history planes (x0, x1)
// with `taps` coefficients per phase (64-byte aligned rows, taps a multiple
// of kTapMultiple); each rounds to signed 16-bit with saturation.
using StereoLoop = void (*)(const float* coefficients, int taps, const float* x0, const float* x1, Walk& walk,
                            int16_t* out, size_t count);
using MonoLoop = void (*)(const float* coefficients, int taps, const float* x, Walk& walk, int16_t* out,
                          size_t count);

[[maybe_unused]] int16_t toS16(float v) {
    return static_cast<int16_t>(std::lrintf(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
}

[[maybe_unused]] void stereoPlain(const float* coefficients, int taps, const float* x0, const float* x1, Walk& state,
                                  int16_t* out, size_t count) {
    Walk walk = state;  // in registers, not through the reference
    for (size_t k = 0; k < count; ++k, walk.next()) {
        const float* c = coefficients + static_cast<size_t>(walk.phase) * static_cast<size_t>(taps);
        const float* a = x0 + (walk.centre - taps + 1);
        const float* b = x1 + (walk.centre - taps + 1);
        float l = 0.0f, r = 0.0f;
        for (int i = 0; i < taps; ++i) {
            l += c[i] * a[i];
            r += c[i] * b[i];
        }
        out[2 * k] = toS16(l);
        out[2 * k + 1] = toS16(r);
    }
    state = walk;
}

[[maybe_unused]] void monoPlain(const float* coefficients, int taps, const float* x, Walk& state, int16_t* out,
                                size_t count) {
    Walk walk = state;  // in registers, not through the reference
    for (size_t k = 0; k < count; ++k, walk.next()) {
        const float* c = coefficients + static_cast<size_t>(walk.phase) * static_cast<size_t>(taps);
        const float* a = x + (walk.centre - taps + 1);
        float s = 0.0f;
        for (int i = 0; i < taps; ++i) s += c[i] * a[i];
        out[k] = toS16(s);
    }
    state = walk;
}

#ifdef QX_RESAMPLER_X86
// Four floats (L R L R after the sums) to two saturated 16-bit samples.
inline int32_t packPair(__m128 v) {
    const __m128i i = _mm_cvtps_epi32(_mm_mul_ps(v, _mm_set1_ps(32768.0f)));
    return _mm_cvtsi128_si32(_mm_packs_epi32(i, i));
}

// SSE2, which every x86-64 processor has.
void stereoSse(const float* coefficients, int taps, const float* x0, const float* x1, Walk& state, int16_t* out,
               size_t count) {
    Walk walk = state;  // in registers, not through the reference
    for (size_t k = 0; k < count; ++k, walk.next()) {
        const float* c = coefficients + static_cast<size_t>(walk.phase) * static_cast<size_t>(taps);
        const float* a = x0 + (walk.centre - taps + 1);
        const float* b = x1 + (walk.centre - taps + 1);
        __m128 l0 = _mm_setzero_ps(), l1 = l0, r0 = l0, r1 = l0;
        for (int i = 0; i < taps; i += 8) {
            const __m128 c0 = _mm_load_ps(c + i), c1 = _mm_load_ps(c + i + 4);
            l0 = _mm_add_ps(l0, _mm_mul_ps(c0, _mm_loadu_ps(a + i)));
            l1 = _mm_add_ps(l1, _mm_mul_ps(c1, _mm_loadu_ps(a + i + 4)));
            r0 = _mm_add_ps(r0, _mm_mul_ps(c0, _mm_loadu_ps(b + i)));
            r1 = _mm_add_ps(r1, _mm_mul_ps(c1, _mm_loadu_ps(b + i + 4)));
        }
        const __m128 l = _mm_add_ps(l0, l1), r = _mm_add_ps(r0, r1);
        // (l0+l1, l2+l3, r0+r1, r2+r3), then each pair summed: L R L R.
        const __m128 h = _mm_add_ps(_mm_shuffle_ps(l, r, _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm_shuffle_ps(l, r, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128 s = _mm_add_ps(_mm_shuffle_ps(h, h, _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm_shuffle_ps(h, h, _MM_SHUFFLE(3, 1, 3, 1)));
        const int32_t pair = packPair(s);
        std::memcpy(out + 2 * k, &pair, 4);
    }
    state = walk;
}

void monoSse(const float* coefficients, int taps, const float* x, Walk& state, int16_t* out, size_t count) {
    Walk walk = state;  // in registers, not through the reference
    for (size_t k = 0; k < count; ++k, walk.next()) {
        const float* c = coefficients + static_cast<size_t>(walk.phase) * static_cast<size_t>(taps);
        const float* a = x + (walk.centre - taps + 1);
        __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (int i = 0; i < taps; i += 8) {
            s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_load_ps(c + i), _mm_loadu_ps(a + i)));
            s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_load_ps(c + i + 4), _mm_loadu_ps(a + i + 4)));
        }
        __m128 s = _mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
        out[k] = static_cast<int16_t>(packPair(s) & 0xFFFF);
    }
    state = walk;
}

// AVX2 with fused multiply-add, where the processor has them.
__attribute__((target("avx2,fma"))) void stereoAvx2(const float* coefficients, int taps, const float* x0,
                                                    const float* x1, Walk& state, int16_t* out, size_t count) {
    Walk walk = state;  // in registers, not through the reference
    for (size_t k = 0; k < count; ++k, walk.next()) {
        const float* c = coefficients + static_cast<size_t>(walk.phase) * static_cast<size_t>(taps);
        const float* a = x0 + (walk.centre - taps + 1);
        const float* b = x1 + (walk.centre - taps + 1);
        __m256 l0 = _mm256_setzero_ps(), l1 = l0, r0 = l0, r1 = l0;
        int i = 0;
        for (; i + 16 <= taps; i += 16) {
            const __m256 c0 = _mm256_load_ps(c + i), c1 = _mm256_load_ps(c + i + 8);
            l0 = _mm256_fmadd_ps(c0, _mm256_loadu_ps(a + i), l0);
            l1 = _mm256_fmadd_ps(c1, _mm256_loadu_ps(a + i + 8), l1);
            r0 = _mm256_fmadd_ps(c0, _mm256_loadu_ps(b + i), r0);
            r1 = _mm256_fmadd_ps(c1, _mm256_loadu_ps(b + i + 8), r1);
        }
        if (i < taps) {
            const __m256 c0 = _mm256_load_ps(c + i);
            l0 = _mm256_fmadd_ps(c0, _mm256_loadu_ps(a + i), l0);
            r0 = _mm256_fmadd_ps(c0, _mm256_loadu_ps(b + i), r0);
        }
        // Pairs summed across both channels: l01 l23 r01 r23 | l45 l67 r45 r67,
        // the halves added (la lb ra rb), the pairs again: L R L R.
        const __m256 h = _mm256_hadd_ps(_mm256_add_ps(l0, l1), _mm256_add_ps(r0, r1));
        __m128 q = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
        q = _mm_hadd_ps(q, q);
        const int32_t pair = packPair(q);
        std::memcpy(out + 2 * k, &pair, 4);
    }
    state = walk;
}

// A group's eight sums (left and right of frames 0 to 3, eight floats each)
// to four stereo frames of saturated 16-bit: per frame (la lb ra rb | lc ld
// rc rd), two frames at once (la+lb ra+rb la'+lb' ra'+rb' | ...), the halves
// added: L R L' R'.
__attribute__((target("avx2,fma"))) inline void storeGroup(__m256 l0, __m256 r0, __m256 l1, __m256 r1, __m256 l2,
                                                           __m256 r2, __m256 l3, __m256 r3, int16_t* out) {
    const __m256 h01 = _mm256_hadd_ps(_mm256_hadd_ps(l0, r0), _mm256_hadd_ps(l1, r1));
    const __m256 h23 = _mm256_hadd_ps(_mm256_hadd_ps(l2, r2), _mm256_hadd_ps(l3, r3));
    const __m128 s01 = _mm_add_ps(_mm256_castps256_ps128(h01), _mm256_extractf128_ps(h01, 1));
    const __m128 s23 = _mm_add_ps(_mm256_castps256_ps128(h23), _mm256_extractf128_ps(h23, 1));
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128i v = _mm_packs_epi32(_mm_cvtps_epi32(_mm_mul_ps(s01, scale)), _mm_cvtps_epi32(_mm_mul_ps(s23, scale)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
}

// Four output frames at a time, stereo: the frames k .. k+3 read windows
// that differ by a frame or so, so each takes its coefficients shifted to a
// common window of `width` frames (a group row, one per phase of frame k),
// and every load of history serves four frames. Frames that do not fill a
// group, or whose window would run past the history (`end`), go through the
// loop above.
__attribute__((target("avx2,fma"))) void stereoGroupsAvx2(const float* coefficients, const float* groups, int width,
                                                          int taps, const float* x0, const float* x1, long long end,
                                                          Walk& state, int16_t* out, size_t count) {
    Walk walk = state;  // in registers, not through the reference
    size_t k = 0;
    // A group's window may reach a few frames past its last frame's centre:
    // only where the history holds them (their coefficients are zero).
    for (; k + 4 <= count && walk.centre - taps + width < end; k += 4) {
        const float* g = groups + static_cast<size_t>(walk.phase) * static_cast<size_t>(width) * 4;
        const float* a = x0 + (walk.centre - taps + 1);
        const float* b = x1 + (walk.centre - taps + 1);
        __m256 l0 = _mm256_setzero_ps(), l1 = l0, l2 = l0, l3 = l0, r0 = l0, r1 = l0, r2 = l0, r3 = l0;
        for (int i = 0; i < width; i += 8, g += 32) {
            const __m256 xl = _mm256_loadu_ps(a + i), xr = _mm256_loadu_ps(b + i);
            const __m256 c0 = _mm256_load_ps(g), c1 = _mm256_load_ps(g + 8);
            const __m256 c2 = _mm256_load_ps(g + 16), c3 = _mm256_load_ps(g + 24);
            l0 = _mm256_fmadd_ps(c0, xl, l0);
            r0 = _mm256_fmadd_ps(c0, xr, r0);
            l1 = _mm256_fmadd_ps(c1, xl, l1);
            r1 = _mm256_fmadd_ps(c1, xr, r1);
            l2 = _mm256_fmadd_ps(c2, xl, l2);
            r2 = _mm256_fmadd_ps(c2, xr, r2);
            l3 = _mm256_fmadd_ps(c3, xl, l3);
            r3 = _mm256_fmadd_ps(c3, xr, r3);
        }
        storeGroup(l0, r0, l1, r1, l2, r2, l3, r3, out + 2 * k);
        for (int i = 0; i < 4; ++i) walk.next();
    }
    state = walk;
    if (k < count) stereoAvx2(coefficients, taps, x0, x1, state, out + 2 * k, count - k);
}

__attribute__((target("avx2,fma"))) void monoAvx2(const float* coefficients, int taps, const float* x, Walk& state,
                                                  int16_t* out, size_t count) {
    Walk walk = state;  // in registers, not through the reference
    for (size_t k = 0; k < count; ++k, walk.next()) {
        const float* c = coefficients + static_cast<size_t>(walk.phase) * static_cast<size_t>(taps);
        const float* a = x + (walk.centre - taps + 1);
        __m256 s0 = _mm256_setzero_ps(), s1 = s0;
        int i = 0;
        for (; i + 16 <= taps; i += 16) {
            s0 = _mm256_fmadd_ps(_mm256_load_ps(c + i), _mm256_loadu_ps(a + i), s0);
            s1 = _mm256_fmadd_ps(_mm256_load_ps(c + i + 8), _mm256_loadu_ps(a + i + 8), s1);
        }
        if (i < taps) s0 = _mm256_fmadd_ps(_mm256_load_ps(c + i), _mm256_loadu_ps(a + i), s0);
        const __m256 s8 = _mm256_add_ps(s0, s1);
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
        s = _mm_hadd_ps(s, s);
        s = _mm_hadd_ps(s, s);
        out[k] = static_cast<int16_t>(packPair(s) & 0xFFFF);
    }
    state = walk;
}

bool hasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has && widestVectors() >= Resampler::Vectors::avx2;
}

bool hasAvx512() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f");
    }();
    return has && hasAvx2() && widestVectors() >= Resampler::Vectors::avx512;
}

// Sixteen floats to eight: the high half added to the low.
__attribute__((target("avx512f,avx2,fma"))) inline __m256 fold512(__m512 v) {
    const __m256 high = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
    return _mm256_add_ps(_mm512_castps512_ps256(v), high);
}

// The four-frame groups of stereoGroupsAvx2 with 16-float vectors, where the
// processor has AVX-512: half the loads and multiply-adds per group.
__attribute__((target("avx512f,avx2,fma"))) void stereoGroupsAvx512(const float* coefficients, const float* groups,
                                                                    int width, int taps, const float* x0,
                                                                    const float* x1, long long end, Walk& state,
                                                                    int16_t* out, size_t count) {
    Walk walk = state;  // in registers, not through the reference
    size_t k = 0;
    for (; k + 4 <= count && walk.centre - taps + width < end; k += 4) {
        const float* g = groups + static_cast<size_t>(walk.phase) * static_cast<size_t>(width) * 4;
        const float* a = x0 + (walk.centre - taps + 1);
        const float* b = x1 + (walk.centre - taps + 1);
        __m512 l0 = _mm512_setzero_ps(), l1 = l0, l2 = l0, l3 = l0, r0 = l0, r1 = l0, r2 = l0, r3 = l0;
        for (int i = 0; i < width; i += 16, g += 64) {
            const __m512 xl = _mm512_loadu_ps(a + i), xr = _mm512_loadu_ps(b + i);
            const __m512 c0 = _mm512_load_ps(g), c1 = _mm512_load_ps(g + 16);
            const __m512 c2 = _mm512_load_ps(g + 32), c3 = _mm512_load_ps(g + 48);
            l0 = _mm512_fmadd_ps(c0, xl, l0);
            r0 = _mm512_fmadd_ps(c0, xr, r0);
            l1 = _mm512_fmadd_ps(c1, xl, l1);
            r1 = _mm512_fmadd_ps(c1, xr, r1);
            l2 = _mm512_fmadd_ps(c2, xl, l2);
            r2 = _mm512_fmadd_ps(c2, xr, r2);
            l3 = _mm512_fmadd_ps(c3, xl, l3);
            r3 = _mm512_fmadd_ps(c3, xr, r3);
        }
        // Each sum folded to eight floats, then stored as the AVX2 groups are.
        storeGroup(fold512(l0), fold512(r0), fold512(l1), fold512(r1), fold512(l2), fold512(r2), fold512(l3),
                   fold512(r3), out + 2 * k);
        for (int i = 0; i < 4; ++i) walk.next();
    }
    state = walk;
    if (k < count) stereoAvx2(coefficients, taps, x0, x1, state, out + 2 * k, count - k);
}
#endif

StereoLoop stereoLoop() {
#ifdef QX_RESAMPLER_X86
    if (widestVectors() == Resampler::Vectors::plain) return stereoPlain;
    return hasAvx2() ? stereoAvx2 : stereoSse;
#else
    return stereoPlain;
#endif
}

MonoLoop monoLoop() {
#ifdef QX_RESAMPLER_X86
    if (widestVectors() == Resampler::Vectors::plain) return monoPlain;
    return hasAvx2() ? monoAvx2 : monoSse;
#else
    return monoPlain;
#endif
}

}  // namespace

// Rational resampling by L/M through a polyphase FIR filter. The prototype
// low-pass runs at L times the input rate; output frame k lies at input time
// k * M / L and takes, for its phase, every L-th coefficient around the
// prototype's centre, so the filter's delay is compensated exactly. Frames
// before the start and after the end are silence, and the output holds
// round(frames * L / M) frames, as libsoxr gives. The history is kept as one
// plane per channel, so both channels share each load of coefficients.
class PolyphaseFilter {
public:
    // Null when the rates' ratio needs too many phases or coefficients.
    static std::unique_ptr<PolyphaseFilter> create(int rateIn, int rateOut, int channels, bool s16In) {
        if (channels != 1 && channels != 2) return nullptr;
        std::optional<CacheFilter> design = designCacheFilter(rateIn, rateOut);
        if (!design || design->taps % kTapMultiple != 0) return nullptr;
        const long up = design->up;
        const long taps = design->taps;
        auto f = std::unique_ptr<PolyphaseFilter>(new PolyphaseFilter());
        f->taps_ = static_cast<int>(taps);
        f->channels_ = channels;
        f->s16In_ = s16In;
        f->up_ = up;
        f->down_ = design->down;
        f->delay_ = design->delay;
        f->layRows(design->prototype);
        f->stereo_ = stereoLoop();
        f->mono_ = monoLoop();
#ifdef QX_RESAMPLER_X86
        if (channels == 2 && hasAvx512()) {
            f->groupRows(16);
            f->wideGroups_ = f->groups_ != nullptr;
        } else if (channels == 2 && hasAvx2()) {
            f->groupRows(8);
        }
#endif
        // The history before the first frame is silence: index 0 of the
        // planes is input frame -(taps - 1).
        for (int c = 0; c < channels; ++c) f->planes_[c].assign(static_cast<size_t>(taps - 1), 0.0f);
        f->walk_ = Walk{f->delay_ / up + (taps - 1), f->delay_ % up, up, f->down_ / up, f->down_ % up};
        return f;
    }

    ~PolyphaseFilter() {
        std::free(coefficients_);
        std::free(groups_);
    }

    // Takes up to kInputFrames frames of `in` (none when the output buffer
    // filled first) and makes up to `capacity` frames into out. With in null,
    // the input has ended: the filter's tail follows, up to the full length.
    long step(const void* in, size_t frames, size_t& used, int16_t* out, size_t capacity) {
        used = 0;
        size_t made = produce(out, capacity);
        if (in == nullptr) {
            if (!ended_) {
                ended_ = true;
                // round(frames * L / M), with silence past the end for the last frames' taps.
                total_ = (2 * inputFrames_ * up_ + down_) / (2 * down_);
                const size_t tail = static_cast<size_t>(delay_ / up_ + 2);
                for (int c = 0; c < channels_; ++c) planes_[c].resize(planes_[c].size() + tail, 0.0f);
                made += produce(out + made * channels_, capacity - made);
            }
            return static_cast<long>(made);
        }
        if (made < capacity && frames > 0) {
            used = std::min(frames, kInputFrames);
            append(in, used);
            made += produce(out + made * channels_, capacity - made);
        }
        return static_cast<long>(made);
    }

private:
    PolyphaseFilter() = default;

    // The prototype (files/cache_filter.h) laid out per phase: coefficient j
    // of a phase multiplies history frame (centre - taps + 1 + j), the
    // prototype's order reversed so that each phase is a plain dot product.
    void layRows(const std::vector<float>& prototype) {
        const size_t bytes = (prototype.size() * sizeof(float) + 63) / 64 * 64;
        coefficients_ = static_cast<float*>(std::aligned_alloc(64, bytes));
        if (coefficients_ == nullptr) throw std::bad_alloc();
        for (long phase = 0; phase < up_; ++phase) {
            float* row = coefficients_ + static_cast<size_t>(phase) * static_cast<size_t>(taps_);
            // Tap i of this phase lies i * L prototype samples after the phase's first.
            for (int i = 0; i < taps_; ++i)
                row[taps_ - 1 - i] = prototype[static_cast<size_t>(phase + static_cast<long>(i) * up_)];
        }
    }

    // The rows of four-frame groups (stereoGroupsAvx2, stereoGroupsAvx512),
    // one for each phase of a group's first frame: block b of a row holds,
    // for each frame i of the group, its coefficients for window frames
    // block*b .. block*b+block-1 (block: the vector's floats), shifted by how
    // many frames its centre lies after the first's. None when they would
    // take too much memory.
    void groupRows(long block) {
        const long maxShift = (up_ - 1 + 3 * down_) / up_;
        const long width = (taps_ + maxShift + block - 1) / block * block;
        const size_t floats = static_cast<size_t>(up_) * static_cast<size_t>(width) * 4;
        if (floats > static_cast<size_t>(kMostCoefficients)) return;
        groups_ = static_cast<float*>(std::aligned_alloc(64, (floats * sizeof(float) + 63) / 64 * 64));
        if (groups_ == nullptr) return;
        groupWidth_ = static_cast<int>(width);
        for (long phase = 0; phase < up_; ++phase) {
            float* row = groups_ + static_cast<size_t>(phase) * static_cast<size_t>(width) * 4;
            for (int i = 0; i < 4; ++i) {
                const long q = phase + i * down_;
                const long shift = q / up_;
                const float* own = coefficients_ + static_cast<size_t>(q % up_) * static_cast<size_t>(taps_);
                for (long at = 0; at < width; ++at) {
                    const long j = at - shift;
                    row[(at / block) * 4 * block + i * block + at % block] = j >= 0 && j < taps_ ? own[j] : 0.0f;
                }
            }
        }
    }

    void append(const void* in, size_t frames) {
        for (int c = 0; c < channels_; ++c) {
            std::vector<float>& plane = planes_[c];
            const size_t start = plane.size();
            plane.resize(start + frames);
            float* dst = plane.data() + start;
            if (s16In_) {
                const auto* src = static_cast<const int16_t*>(in) + c;
                for (size_t i = 0; i < frames; ++i)
                    dst[i] = static_cast<float>(src[i * channels_]) * (1.0f / 32768.0f);
            } else {
                const auto* src = static_cast<const float*>(in) + c;
                for (size_t i = 0; i < frames; ++i) dst[i] = src[i * channels_];
            }
        }
        inputFrames_ += static_cast<long long>(frames);
    }

    // Every output frame whose taps all lie in the history, up to capacity
    // (and up to the full length once the input has ended).
    size_t produce(int16_t* out, size_t capacity) {
        const long long end = static_cast<long long>(planes_[0].size());
        size_t count = 0;
        if (walk_.centre < end) {
            // Output frames whose centre lies before `end`: frame k's centre is
            // at most the first's plus k * M / L rounded up.
            const long long frames = end - walk_.centre;  // at least 1
            const long long fit = (frames * up_ - walk_.phase + down_ - 1) / down_;
            count = static_cast<size_t>(std::max(1LL, fit));
        }
        count = std::min(count, capacity);
        if (ended_) count = static_cast<size_t>(std::min<long long>(static_cast<long long>(count), total_ - produced_));
        // The estimate above may overshoot by one: trim to centres inside the history.
        while (count > 0 && centreAfter(count - 1) >= end) --count;
        if (count > 0) {
            if (channels_ == 2 && groups_ != nullptr)
                stereoGroups(end, out, count);
            else if (channels_ == 2)
                stereo_(coefficients_, taps_, planes_[0].data(), planes_[1].data(), walk_, out, count);
            else
                mono_(coefficients_, taps_, planes_[0].data(), walk_, out, count);
            produced_ += static_cast<long long>(count);
        }
        // Frames no later output reaches are dropped once there are many.
        const long long drop = walk_.centre - taps_ + 1;
        if (drop > static_cast<long long>(kInputFrames)) {
            for (int c = 0; c < channels_; ++c)
                planes_[c].erase(planes_[c].begin(), planes_[c].begin() + static_cast<std::ptrdiff_t>(drop));
            walk_.centre -= drop;
        }
        return count;
    }

    void stereoGroups([[maybe_unused]] long long end, [[maybe_unused]] int16_t* out, [[maybe_unused]] size_t count) {
#ifdef QX_RESAMPLER_X86
        const auto loop = wideGroups_ ? stereoGroupsAvx512 : stereoGroupsAvx2;
        loop(coefficients_, groups_, groupWidth_, taps_, planes_[0].data(), planes_[1].data(), end, walk_, out, count);
#endif
    }

    // The centre of the output frame k frames after the next one.
    long long centreAfter(size_t k) const {
        const long long phases = walk_.phase + static_cast<long long>(k) * down_;
        return walk_.centre + phases / up_;
    }

    int taps_ = 0;
    int channels_ = 0;
    bool s16In_ = false;
    long up_ = 1;
    long down_ = 1;
    long delay_ = 0;  // the prototype's centre, in prototype samples
    float* coefficients_ = nullptr;
    StereoLoop stereo_ = nullptr;
    MonoLoop mono_ = nullptr;
    float* groups_ = nullptr;  // rows of four-frame groups, where used
    int groupWidth_ = 0;
    bool wideGroups_ = false;       // the rows are laid out for 16-float vectors
    std::vector<float> planes_[2];  // the input's history, one plane per channel
    Walk walk_{};
    long long inputFrames_ = 0;
    long long produced_ = 0;
    long long total_ = 0;
    bool ended_ = false;
};

void Resampler::setWidestVectors(Vectors vectors) { widest.store(vectors, std::memory_order_relaxed); }

Resampler::Resampler() = default;

Resampler::~Resampler() {
    if (soxr_ != nullptr) soxr_delete(soxr_);
}

bool Resampler::open(int rateIn, int rateOut, int channels, Output output, Input input) {
    if (soxr_ != nullptr) soxr_delete(soxr_);
    soxr_ = nullptr;
    polyphase_.reset();
    if (rateIn < 1 || rateOut < 1 || channels < 1) return false;
    channels_ = channels;
    outFrames_ = kOutputFrames;
    const size_t sampleBytes = output == Output::s16 ? sizeof(int16_t) : sizeof(float);
    out_.assign(outFrames_ * static_cast<size_t>(channels) * sampleBytes, 0);
    if (output == Output::s16) {
        polyphase_ = PolyphaseFilter::create(rateIn, rateOut, channels, input == Input::s16);
        if (polyphase_) return true;
    }
    // Signed 16-bit output is rounded and clipped without dither: the same
    // input always gives the same cache file.
    soxr_io_spec_t io = soxr_io_spec(input == Input::s16 ? SOXR_INT16_I : SOXR_FLOAT32_I,
                                     output == Output::s16 ? SOXR_INT16_I : SOXR_FLOAT32_I);
    io.flags |= SOXR_NO_DITHER;
    // 16-bit output gains nothing from a filter finer than its last bit.
    const soxr_quality_spec_t quality = soxr_quality_spec(output == Output::s16 ? SOXR_16_BITQ : SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(rateIn, rateOut, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
    if (error != nullptr || soxr_ == nullptr) {
        if (soxr_ != nullptr) soxr_delete(soxr_);
        soxr_ = nullptr;
        return false;
    }
    return true;
}

long Resampler::step(const void* in, size_t frames, size_t& used) {
    used = 0;
    if (polyphase_) return polyphase_->step(in, frames, used, reinterpret_cast<int16_t*>(out_.data()), outFrames_);
    if (soxr_ == nullptr) return -1;
    size_t made = 0;
    const soxr_error_t error =
        soxr_process(soxr_, in, in != nullptr ? frames : 0, &used, out_.data(), outFrames_, &made);
    if (error != nullptr) return -1;
    return static_cast<long>(made);
}

}  // namespace quavora
