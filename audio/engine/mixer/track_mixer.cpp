// The track mixer: cache files mapped into slots, the direct track mix and the
// stretched one. Everything the render thread calls here allocates nothing,
// blocks on nothing and touches no file.
#include "engine/mixer/track_mixer.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/limits.h"
#include "files/file_layer.h"

namespace quavora {

namespace {

constexpr float kSampleScale = 1.0f / 32768.0f;

// A private copy of a whole cache file in anonymous memory; null when the file
// cannot be opened or read, or is empty. The track plays this copy rather than
// a mapping of the file: another process may truncate, rewrite or replace the
// file while it plays, and a shared mapping would then fault (SIGBUS) on the
// render thread at the first page past the new end. A copy cannot change
// underneath, needs no signal handler in a process the JVM shares, and costs
// the file's size in memory, which the old mapping kept resident as well
// (every page was touched so that the render thread took no page faults). Every
// page of the copy is written here, so the render thread takes no faults on it.
const void* snapshotFile(const char* path, uint64_t& size) {
    FILE* file = openFile(path, "rb");
    if (file == nullptr) return nullptr;
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0 || st.st_size < 1) {
        std::fclose(file);
        return nullptr;
    }
    const auto capacity = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::fclose(file);
        return nullptr;
    }
    // The file may shrink while it is read: the copy holds what was there.
    const size_t got = std::fread(p, 1, capacity, file);
    // A read error is no shorter file: the track would end early without a word.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (got < 1 || failed) {
        ::munmap(p, capacity);
        return nullptr;
    }
    // Whole pages past what was read go back at once; unmapping `got` bytes
    // later releases the rest.
    const auto page = static_cast<size_t>(std::max(::sysconf(_SC_PAGESIZE), 1L));
    const size_t used = (got + page - 1) / page * page;
    if (used < capacity) ::munmap(static_cast<char*>(p) + used, capacity - used);
    ::mprotect(p, got, PROT_READ);
    size = got;
    return p;
}

void unmapRegion(const void* p, uint64_t size) {
    unmapFile(const_cast<void*>(p), static_cast<unsigned long>(size));
}

uint32_t readLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

TrackMixer::TrackMixer(int sampleRate)
    : a_(std::make_unique<Stretcher>(sampleRate)),
      b_(std::make_unique<Stretcher>(sampleRate)),
      sampleRate_(sampleRate),
      active_(a_.get()),
      spare_(b_.get()),
      sourceScratch_(2 * kMaxSourceFrames, 0.0f),
      fadeScratch_(2 * kCrossfade, 0.0f) {}

TrackMixer::~TrackMixer() = default;

// ---- slots (application threads) ----

bool TrackMixer::mapCacheFile(const char* path, TrackContents& contents) {
    contents = TrackContents{};
    if (path == nullptr || path[0] == '\0') return true;
    uint64_t mappingSize = 0;
    const void* mapping = snapshotFile(path, mappingSize);
    if (mapping == nullptr) return false;
    const auto* head = static_cast<const unsigned char*>(mapping);
    const uint32_t headerChannels = mappingSize >= 16 ? readLe32(head + 8) : 0;
    if (mappingSize < 16 || std::memcmp(head, "QPCM", 4) != 0 || (headerChannels != 1 && headerChannels != 2)) {
        unmapRegion(mapping, mappingSize);
        return false;
    }
    contents.mapping = mapping;
    contents.mappingSize = mappingSize;
    contents.channels = static_cast<int>(headerChannels);
    contents.samples = reinterpret_cast<const int16_t*>(head + 16);
    const int64_t present =
        static_cast<int64_t>((mappingSize - 16) / (static_cast<uint64_t>(contents.channels) * 2));
    contents.frames = std::min(static_cast<int64_t>(readLe32(head + 12)), present);
    return true;
}

void TrackMixer::unmap(TrackContents& contents) {
    unmapRegion(contents.mapping, contents.mappingSize);
    contents.mapping = nullptr;
    contents.mappingSize = 0;
    contents.samples = nullptr;
    contents.frames = 0;
}

void TrackMixer::setTrackGain(int slot, float gain) {
    if (static_cast<unsigned>(slot) >= static_cast<unsigned>(kTrackSlots)) return;
    // A gain that is not a number is refused; a huge one is limited (limits.h).
    if (const auto g = limits::gain(gain)) tracks_[static_cast<size_t>(slot)].gain.store(*g, std::memory_order_release);
}

TrackContents TrackMixer::swapTrack(int slot, const TrackContents& contents) {
    Track& t = tracks_[static_cast<size_t>(slot)];
    const TrackContents old = t;
    static_cast<TrackContents&>(t) = contents;
    ++trackGeneration_;  // a stretcher primed on the old contents is stale
    return old;
}

void TrackMixer::unmapAll() {
    for (Track& t : tracks_) unmap(t);
}

// ---- render thread ----

void TrackMixer::beginCall(bool worker, int frames) {
    worker_ = worker;
    callFrames_ = frames;
}

float TrackMixer::factorOf(double semitones) const {
    return static_cast<float>(std::pow(2.0, static_cast<double>(static_cast<float>(semitones) * (1.0f / 12.0f))));
}

float TrackMixer::limitOf(float factor) const {
    return sampleRate_ < 1 ? 1.0f : static_cast<float>(8000.0 / sampleRate_ / std::sqrt(static_cast<double>(factor)));
}

TrackMixer::Restart TrackMixer::restartFor(double at, double tempo, float factor) const {
    Restart r;
    r.from = std::llround(at);
    r.tempo = tempo;
    r.factor = factor;
    r.tracks = trackGeneration_;
    return r;
}

bool TrackMixer::retune(double tempo, double semitones, const RetuneAt& at) {
    if (tempo == 1.0 && semitones == 0.0) {
        // Back to direct reading: exact and at once, continuing at the song position.
        stretching_ = false;
        waiting_ = false;
        takeoverAt_ = -1;
        lead_ = kSwapLead;
        fadeFrames_ = 0;
        sourceFrame_ = std::llround(at.song.value());
        return true;
    }
    const float factor = factorOf(semitones);
    if (stretching_ && !waiting_ && factor == active_->transposition()) {
        // Only the tempo changes: the playing stretcher follows it at once
        // (the library takes a new ratio without restarting or allocating),
        // and a takeover planned for other settings is dropped.
        takeoverAt_ = -1;
        lead_ = kSwapLead;
        active_->setTempo(tempo);
        return true;
    }
    if (!at.playing || !flowing_ || waiting_ || !worker_) {
        // Nothing plays on that must continue (or this call may take its
        // time): the new settings apply now, at the song position.
        const bool fade = at.playing && flowing_ && !waiting_;
        wanted_ = restartFor(at.song.value(), tempo, factor);
        takeoverAt_ = -1;
        lead_ = kSwapLead;
        if (request(wanted_)) {
            takeOver(wanted_, fade);
        } else {
            stretching_ = true;
            waiting_ = true;
        }
        return true;
    }
    // The tracks play and the worker primes: the sound at the old settings
    // plays on, and a stretcher primed for the new ones takes over at a chunk
    // boundary ahead, where the transport applies them.
    if (takeoverAt_ < 0 || wanted_.tempo != tempo || wanted_.factor != factor) {
        plan(tempo, factor, at);
        return false;
    }
    wanted_ = refreshed(wanted_);
    if (at.output.value() < takeoverAt_) {
        request(wanted_);
        return false;
    }
    if (at.output.value() == takeoverAt_ && std::llround(at.song.value()) == wanted_.from && request(wanted_)) {
        takeOver(wanted_, true);
        return true;
    }
    // Not primed in time (or the song did not arrive where it was expected):
    // the old settings play on and the takeover moves further ahead. After a
    // miss at the longest lead the change applies now and the song holds
    // until the stretcher is primed, so that a starved worker delays a change
    // but never loses it.
    ++missed_;
    if (lead_ >= kMaxSwapLead) {
        wanted_ = restartFor(at.song.value(), tempo, factor);
        takeoverAt_ = -1;
        lead_ = kSwapLead;
        if (request(wanted_)) {
            takeOver(wanted_, true);
        } else {
            stretching_ = true;
            waiting_ = true;
        }
        return true;
    }
    lead_ = std::min(2 * lead_, kMaxSwapLead);
    plan(tempo, factor, at);
    return false;
}

void TrackMixer::plan(double tempo, float factor, const RetuneAt& at) {
    const int lead = std::max(lead_, 2 * callFrames_);
    takeoverAt_ = at.output.value() + lead;
    wanted_ = restartFor(at.song.value() + at.tempo * lead, tempo, factor);
    request(wanted_);
}

void TrackMixer::keepRate() {
    takeoverAt_ = -1;
    lead_ = kSwapLead;
}

void TrackMixer::jumpTo(SongFrame target, double tempo, double semitones) {
    sourceFrame_ = std::llround(target.value());
    sourceCarry_ = 0.0;
    flowing_ = false;
    takeoverAt_ = -1;
    lead_ = kSwapLead;
    fadeFrames_ = 0;
    if (!stretching_) {
        waiting_ = false;
        return;
    }
    wanted_ = restartFor(target.value(), tempo, factorOf(semitones));
    if (request(wanted_)) {
        takeOver(wanted_, false);
    } else {
        waiting_ = true;
    }
}

void TrackMixer::poll() {
    if (!waiting_) return;
    wanted_ = refreshed(wanted_);
    if (request(wanted_)) takeOver(wanted_, false);
}

int TrackMixer::framesBeforeTakeover(OutputFrame now) const {
    if (takeoverAt_ <= now.value()) return INT_MAX;
    return static_cast<int>(std::min<int64_t>(takeoverAt_ - now.value(), INT_MAX));
}

bool TrackMixer::ready(const Restart& r) const {
    if (activeFresh_ && activeRestart_ == r) return true;
    return spareValid_ && primer_.primed() && spareRestart_ == r;
}

int TrackMixer::prepare(const Restart& r) {
    Stretcher& st = *spare_;
    st.setTransposition(r.factor, limitOf(r.factor));
    st.setTempo(r.tempo);
    // The restart reads from a little before the aligned frame (silence before
    // the start of the tracks) and may use fewer frames than it was given.
    const int pad = st.seekPadding();
    const int latency = static_cast<int>(static_cast<float>(st.outputLatency()) * static_cast<float>(r.tempo) +
                                         static_cast<float>(st.inputLatency()));
    const int k = std::clamp(latency, 0, kMaxSourceFrames);
    if (k >= 1) {
        mixSource(sourceScratch_.data(), k, r.from - pad);
        const float* src = sourceScratch_.data();
        for (int i = 0; i < k; ++i) {
            st.inputLeft[static_cast<size_t>(i)] = src[2 * i];
            st.inputRight[static_cast<size_t>(i)] = src[2 * i + 1];
        }
    }
    spareRestart_ = r;
    sparePad_ = pad;
    spareValid_ = true;
    return k;
}

bool TrackMixer::request(const Restart& r) {
    if (ready(r)) return true;
    if (!worker_) {
        // Rendering offline (or without a worker): prime here. A job the
        // worker still runs from before gives up within one block.
        while (!primer_.reclaim()) sched_yield();
        primer_.primeHere(*spare_, prepare(r));
        return true;
    }
    if (primer_.held()) {
        primer_.post(*spare_, prepare(r));
    } else if (!(spareValid_ && spareRestart_ == r) && primer_.reclaim()) {
        // The worker had not started on a job that is no longer wanted.
        primer_.post(*spare_, prepare(r));
    }
    return false;
}

void TrackMixer::takeOver(const Restart& r, bool fade) {
    if (!(activeFresh_ && activeRestart_ == r)) {
        fadeFrames_ = 0;
        if (fade && !waiting_) {
            // The sound so far, continued over the fade: the direct mix, or
            // what the old stretcher has already computed (nothing new is run).
            if (!stretching_) {
                mixSource(fadeScratch_.data(), kCrossfade, sourceFrame_);
                fadeFrames_ = kCrossfade;
            } else {
                Stretcher& old = *active_;
                fadeFrames_ = old.takeReady(kCrossfade, old.outputs[0], old.outputs[1]);
                for (int i = 0; i < fadeFrames_; ++i) {
                    fadeScratch_[static_cast<size_t>(2 * i)] = old.outputLeft[static_cast<size_t>(i)];
                    fadeScratch_[static_cast<size_t>(2 * i + 1)] = old.outputRight[static_cast<size_t>(i)];
                }
            }
        }
        std::swap(active_, spare_);
        ++takeovers_;
        activeRestart_ = r;
        activeFresh_ = true;
        spareValid_ = false;
        activeFeed_ = r.from - sparePad_ + primer_.used();
    }
    // The stretcher primed for `r` has read its source up to activeFeed_
    // (a jump since it took over moved the cursor back to r.from): reading
    // goes on from there, so that its output stays on the song position.
    sourceFrame_ = activeFeed_;
    sourceCarry_ = 0.0;
    stretching_ = true;
    waiting_ = false;
    takeoverAt_ = -1;
    lead_ = kSwapLead;
}

bool TrackMixer::render(float* out, int b, double tempo) {
    if (!stretching_) {
        mixSource(out, b, sourceFrame_);
        sourceFrame_ += b;
        flowing_ = true;
        return false;
    }
    if (waiting_) {
        // Not reached: the pipeline holds the song while the stretcher is primed.
        std::fill_n(out, 2 * static_cast<size_t>(b), 0.0f);
        return false;
    }
    const double x = tempo * b + sourceCarry_;
    const int m = static_cast<int>(x);
    const int k = std::min(m, kMaxSourceFrames);
    sourceCarry_ = x - k;
    Stretcher& st = *active_;
    if (m >= 1) {
        mixSource(sourceScratch_.data(), k, sourceFrame_);
        const float* src = sourceScratch_.data();
        for (int i = 0; i < k; ++i) {
            st.inputLeft[static_cast<size_t>(i)] = src[2 * i];
            st.inputRight[static_cast<size_t>(i)] = src[2 * i + 1];
        }
    }
    const long long underrunBefore = st.underrunFrames();
    st.process(std::max(k, 0), b);
    sourceFrame_ += std::max(k, 0);
    for (int i = 0; i < b; ++i) {
        out[2 * i] = st.outputLeft[static_cast<size_t>(i)];
        out[2 * i + 1] = st.outputRight[static_cast<size_t>(i)];
    }
    activeFresh_ = false;
    flowing_ = true;
    if (fadeFrames_ > 0) {
        // Raised-cosine crossfade from the sound before the takeover.
        const int n = std::min(fadeFrames_, b);
        for (int i = 0; i < n; ++i) {
            const float g = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * (i + 0.5) / n));
            for (int c = 0; c < 2; ++c) {
                const size_t j = static_cast<size_t>(2 * i + c);
                out[j] = g * out[j] + (1.0f - g) * fadeScratch_[j];
            }
        }
        fadeFrames_ = 0;
    }
    return st.underrunFrames() != underrunBefore;
}

void TrackMixer::mixSource(float* out, int frames, int64_t from) const {
    std::fill_n(out, 2 * static_cast<size_t>(frames), 0.0f);
    const int64_t lead = std::max<int64_t>(-from, 0);
    for (const Track& t : tracks_) {
        if (t.samples == nullptr) continue;
        const float gain = t.gain.load(std::memory_order_acquire);
        if (!(gain > 0.0f)) continue;
        const float g = gain * kSampleScale;
        const int64_t last = std::min<int64_t>(t.frames - from, frames);
        if (last <= lead) continue;
        const int16_t* src = t.samples;
        if (t.channels == 2) {
            const int16_t* in = src + 2 * (from + lead);
            for (int64_t i = lead; i < last; ++i, in += 2) {
                out[2 * i] += g * in[0];
                out[2 * i + 1] += g * in[1];
            }
        } else {
            const int16_t* in = src + (from + lead);
            for (int64_t i = lead; i < last; ++i, ++in) {
                const float v = g * in[0];
                out[2 * i] += v;
                out[2 * i + 1] += v;
            }
        }
    }
}

}  // namespace quavora
