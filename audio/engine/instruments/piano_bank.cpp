// Loading the sampled piano: a folder of MP3 recordings, one every three
// semitones, decoded and scaled on the calling thread; the engine swaps the
// bank in under the render lock.
#include <algorithm>
#include <cmath>
#include <string>

#include "engine/instruments/instruments.h"
#include "files/mono.h"

namespace quavora {

PianoBank Instruments::loadBank(const char* directory, int sampleRate) {
    static const char* const names[] = {"C", "Ds", "Fs", "A"};
    static const int steps[] = {0, 3, 6, 9};
    const std::string folder = directory != nullptr ? directory : "";

    std::vector<std::vector<float>> decoded;
    PianoBank bank;
    float peak = 0.0f;
    std::vector<float> mono;
    for (int octave = 0; octave <= 8; ++octave) {
        for (int j = 0; j < 4; ++j) {
            const std::string path = folder + "/" + names[j] + std::to_string(octave) + ".mp3";
            mono.clear();
            if (!decodeMono(path.c_str(), sampleRate, 5.0, mono) || mono.empty()) continue;
            for (float x : mono) peak = std::max(peak, std::fabs(x));
            decoded.push_back(std::move(mono));
            mono = {};
            bank.notes.push_back(12 * (octave + 1) + steps[j]);
        }
    }
    if (decoded.empty()) return bank;

    // One scale for the whole bank: its loudest sample sits at 85 % of full
    // scale and the notes keep their relative levels.
    const float scale = peak > 0.0f ? 0.85f / peak : 1.0f;
    bank.samples.reserve(decoded.size());
    for (const std::vector<float>& recording : decoded) {
        std::vector<int16_t> pcm(recording.size());
        for (size_t i = 0; i < recording.size(); ++i) {
            const float x = std::clamp(recording[i] * scale, -1.0f, 1.0f);
            pcm[i] = static_cast<int16_t>(std::lround(x * 32767.0f));
        }
        bank.samples.push_back(std::move(pcm));
    }
    return bank;
}

void Instruments::swapBank(PianoBank& bank) {
    // Sample voices point into the old bank: they stop before it goes.
    for (SampleVoice& v : sampleVoices_) v.active = false;
    pianoBank_.samples.swap(bank.samples);
    pianoBank_.notes.swap(bank.notes);
}

}  // namespace quavora
