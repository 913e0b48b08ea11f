// Small Whisper model files for tests and benchmarks, in the ggml format that
// whisper.cpp loads. The weights are random except for a scripted decoder:
// its blocks' output projections are zero, so each position's output is its
// input, and each decoder position embedding points at a chosen token's
// (large) embedding row. The decoder then emits the scripted tokens in order
// whatever the audio, which makes the transcript's words assertable while
// whisper.cpp still runs its whole pipeline (mel, encoder, beam search,
// timestamps, alignment).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

struct WhisperModelDesign {
    // 51864: English-only; 51865: multilingual; 51866: v3 (128 mel bands).
    int vocab = 51864;
    int state = 32;  // width of both stacks; a multiple of the head counts
    int audioHeads = 4;
    int audioLayers = 1;
    int textHeads = 4;
    int textLayers = 1;  // two layers make whisper.cpp treat the model as distilled
    int audioContext = 1500;
    int textContext = 448;
    int mels = 0;  // 0: 128 for v3 vocabularies, else 80
    // Text tokens of the vocabulary, from id 1 on (id 0 is " ").
    std::vector<std::string> words;
    // Token emitted at each decoder position (see WhisperTokens).
    std::vector<int> script;
    uint32_t seed = 1;
};

// Token ids of a model with the given vocabulary size.
struct WhisperTokens {
    explicit WhisperTokens(int vocab);
    int eot;
    int sot;
    int transcribe;
    int timestampBase;  // <|0.00|>
    // A word of WhisperModelDesign::words by its index there.
    static int word(int index) { return index + 1; }
    // <|t|>, t in seconds (steps of 0.02 s).
    int timestamp(double seconds) const;
    // A language token by whisper.cpp's language index (en 0, zh 1, de 2, es 3, ...).
    int language(int index) const { return sot + 1 + index; }
    bool multilingual;
};

// Writes the model file; false when it cannot be written.
bool writeWhisperModel(const std::string& path, const WhisperModelDesign& design);

// A full decoder script: the prompt positions (for a multilingual model the
// language token at position 0, so that "auto" detects it, then
// <|transcribe|>), followed by the tokens to emit in order.
std::vector<int> decoderScript(const WhisperTokens& tokens, const std::vector<int>& emitted, int languageIndex = 0);

// A tone with a little noise, 16 kHz mono, for runs whose words do not depend
// on the audio.
std::vector<float> testAudio(double seconds);

}  // namespace qxtest
