// The track mixer: cache files mapped into slots, the direct track mix and the
// stretched one. Everything the render thread calls here allocates nothing,
// blocks on nothing and touches no file.
#include "engine/mixer/track_mixer.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/limits.h"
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
    std::fclose(file);
    if (got < 1) {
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
    : stretcher_(std::make_unique<Stretcher>(sampleRate)),
      sourceScratch_(2 * kMaxSourceFrames, 0.0f),
      sampleRate_(sampleRate) {}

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
    return old;
}

void TrackMixer::unmapAll() {
    for (Track& t : tracks_) unmap(t);
}

// ---- render thread ----

void TrackMixer::retune(double tempo, double semitones, SongFrame at) {
    const bool wasStretching = stretching_;
    stretching_ = tempo != 1.0 || semitones != 0.0;
    const float factor =
        static_cast<float>(std::pow(2.0, static_cast<double>(static_cast<float>(semitones) * (1.0f / 12.0f))));
    const float limit =
        sampleRate_ < 1 ? 1.0f : static_cast<float>(8000.0 / sampleRate_ / std::sqrt(static_cast<double>(factor)));
    stretcher_->setTransposition(factor, limit);
    stretcher_->setTempo(tempo);
    if (stretching_ && !wasStretching) {
        startStretch(at, tempo);
    } else if (!stretching_) {
        // The direct path continues exactly at the song position.
        sourceFrame_ = std::llround(at.value());
    }
}

void TrackMixer::jumpTo(SongFrame target, double tempo) {
    sourceFrame_ = std::llround(target.value());
    if (stretching_) startStretch(target, tempo);
}

bool TrackMixer::render(float* out, int b, double tempo) {
    if (!stretching_) {
        mixSource(out, b, sourceFrame_);
        sourceFrame_ += b;
        return false;
    }
    const double x = tempo * b + sourceCarry_;
    const int m = static_cast<int>(x);
    const int k = std::min(m, kMaxSourceFrames);
    sourceCarry_ = x - k;
    Stretcher& st = *stretcher_;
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

void TrackMixer::startStretch(SongFrame at, double tempo) {
    Stretcher& st = *stretcher_;
    const int64_t from = std::llround(at.value());
    // The restart reads from a little before the aligned frame (silence before
    // the start of the tracks) and may use fewer frames than it was given.
    const int64_t pad = st.seekPadding();
    const int latency = static_cast<int>(static_cast<float>(st.outputLatency()) * static_cast<float>(tempo) +
                                         static_cast<float>(st.inputLatency()));
    const int k = std::clamp(latency, 0, kMaxSourceFrames);
    if (k >= 1) {
        mixSource(sourceScratch_.data(), k, from - pad);
        const float* src = sourceScratch_.data();
        for (int i = 0; i < k; ++i) {
            st.inputLeft[static_cast<size_t>(i)] = src[2 * i];
            st.inputRight[static_cast<size_t>(i)] = src[2 * i + 1];
        }
    }
    const int used = st.outputSeek(k);
    sourceFrame_ = from - pad + used;
    sourceCarry_ = 0.0;
}

}  // namespace quavora
