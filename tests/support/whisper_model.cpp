/*
 * Writes a small Whisper model file in ggml layout through a Writer that streams a fixed header,
 * mel filters, a vocabulary and then named tensors in a fixed order. One seeded random generator
 * feeds every weight in that order, so the same design always yields the same file. Zero output
 * projections in the decoder blocks and zero cross-attention output leave each decoder position's
 * result equal to its input. Each input is built to point at a scripted token. WhisperTokens gives
 * the ids that tests use to build that script.
 */
#include "support/whisper_model.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

namespace qxtest {

// English-only 51864 gives eot 50256, sot 50257, 99 languages, shift 0, transcribe 50358 and
// timestampBase 50363. Multilingual 51866 gives eot 50257, 100 languages, shift 2, transcribe
// 50360 and timestampBase 50365.
WhisperTokens::WhisperTokens(int vocab) : multilingual(vocab >= 51865) {
    // whisper.cpp's numbering: multilingual vocabularies shift every special
    // token by one, and by the number of languages beyond 98 after them.
    eot = multilingual ? 50257 : 50256;
    sot = eot + 1;
    // The multilingual count subtracts one more, for the extra special token that comes before the
    // language tokens.
    const int languages = vocab - 51765 - (multilingual ? 1 : 0);
    const int shift = multilingual ? languages - 98 : 0;
    transcribe = 50358 + shift;
    timestampBase = 50363 + shift;
}

// Timestamps step by 0.02 s and round to the nearest step: 1.5 s gives timestampBase + 75 and
// 0.013 s gives timestampBase + 1.
int WhisperTokens::timestamp(double seconds) const {
    return timestampBase + static_cast<int>(std::lround(seconds / 0.02));
}

namespace {
// Converts a float to IEEE half bits. Results that would be subnormal become signed zero, and
// values too large become signed infinity.
uint16_t half(float value) {
    uint32_t x;
    std::memcpy(&x, &value, sizeof x);
    const uint32_t sign = (x >> 16) & 0x8000u;
    // Rebiases the exponent from float's 127 to half's 15, so 1.0f (exponent 127) becomes 15 and
    // encodes as 0x3C00.
    const int exponent = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
    const uint32_t mantissa = x & 0x7FFFFFu;
    if (exponent <= 0) return static_cast<uint16_t>(sign);  // tiny values become zero
    if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
    uint32_t h = sign | static_cast<uint32_t>(exponent) << 10 | mantissa >> 13;
    const uint32_t rest = mantissa & 0x1FFFu;
    // The 13 dropped mantissa bits decide rounding: above half a step rounds up, and exactly half
    // rounds to an even result. A carry out of the mantissa moves into the exponent, which is
    // still the right value.
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // round to nearest even
    return static_cast<uint16_t>(h);
}

// Writes raw native-endian values to the file. The first write that fails clears ok_ for good, and
// the short-circuit in put then skips every later fwrite.
class Writer {
public:
    explicit Writer(FILE* file) : file_(file) {}
    void i32(int32_t v) { put(&v, sizeof v); }
    void u32(uint32_t v) { put(&v, sizeof v); }
    void bytes(const std::string& s) { put(s.data(), s.size()); }
    void put(const void* p, size_t n) { ok_ = ok_ && std::fwrite(p, 1, n, file_) == n; }
    bool ok() const { return ok_; }

    // One tensor: dims in ggml order (fastest first); f16 or f32 data.
    void tensor(const std::string& name, std::vector<int> dims, const std::vector<float>& data, bool f16) {
        // Tensor header: dimension count, name length, type flag (1 for f16, 0 for f32), then each
        // dimension, the name bytes and the data.
        i32(static_cast<int32_t>(dims.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(f16 ? 1 : 0);
        for (int d : dims) i32(d);
        bytes(name);
        if (f16) {
            std::vector<uint16_t> halves(data.size());
            for (size_t i = 0; i < data.size(); ++i) halves[i] = half(data[i]);
            put(halves.data(), halves.size() * sizeof(uint16_t));
        } else {
            put(data.data(), data.size() * sizeof(float));
        }
    }

private:
    FILE* file_;
    bool ok_ = true;
};

// Random direction with zero mean (so that layer norm keeps it) and the given norm.
std::vector<float> direction(std::mt19937& rng, int n, float norm) {
    // With n == 1 the lone value equals the mean, so the vector becomes zero. The 1e-12 floor
    // keeps the division finite in that case.
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    double mean = 0;
    for (float& x : v) mean += (x = normal(rng));
    mean /= n;
    double length = 0;
    for (float& x : v) {
        x -= static_cast<float>(mean);
        length += static_cast<double>(x) * x;
    }
    const float scale = norm / static_cast<float>(std::sqrt(std::max(length, 1e-12)));
    for (float& x : v) x *= scale;
    return v;
}
}  // namespace

bool writeWhisperModel(const std::string& path, const WhisperModelDesign& design) {
    // The unique_ptr closes the file on every return path, including a failed write.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return false;
    Writer w(file.get());
    // The generator is shared by every random tensor and by direction. Adding, removing or
    // reordering tensors therefore changes every value drawn after that point.
    std::mt19937 rng(design.seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const int n = design.state;
    // An explicit mels value wins. Otherwise vocabulary 51866 selects 128 bands and any other
    // vocabulary selects 80.
    const int mels = design.mels > 0 ? design.mels : design.vocab == 51866 ? 128 : 80;
    auto randomValues = [&](size_t count, float amplitude) {
        std::vector<float> v(count);
        for (float& x : v) x = amplitude * uniform(rng);
        return v;
    };
    auto constant = [](size_t count, float value) { return std::vector<float>(count, value); };
    const auto N = static_cast<size_t>(n);

    // The magic value comes first. The hyperparameters follow in this order, with the state width
    // written once for each stack and a final 1 after the band count.
    w.u32(0x67676d6c);
    for (int v : {design.vocab, design.audioContext, n, design.audioHeads, design.audioLayers, design.textContext, n,
                  design.textHeads, design.textLayers, mels, 1}) {
        w.i32(v);
    }
    // Mel filters: each band a triangle over a few FFT bins.
    const int fftBins = 201;
    w.i32(mels);
    w.i32(fftBins);
    std::vector<float> filters(static_cast<size_t>(mels * fftBins), 0.0f);
    for (int m = 0; m < mels; ++m) {
        // Centres spread across bins 1 to 199. With 80 bands, band 0 centres on bin 1 with weights
        // 0.01, 0.02, 0.03, 0.02, 0.01, and its bin −1 is skipped. Band 79 centres on 1 + 15721/80
        // = 197.
        const int centre = 1 + m * (fftBins - 2) / mels;
        for (int k = -2; k <= 2; ++k) {
            const int bin = centre + k;
            if (bin >= 0 && bin < fftBins) filters[static_cast<size_t>(m * fftBins + bin)] = 0.01f * (3 - std::abs(k));
        }
    }
    w.put(filters.data(), filters.size() * sizeof(float));

    // Vocabulary: " " and the words; whisper.cpp names the rest itself.
    w.i32(static_cast<int32_t>(design.words.size() + 1));
    // Id 0 is a single space, so design.words[i] becomes id i + 1, matching WhisperTokens::word.
    w.u32(1);
    w.bytes(" ");
    for (const std::string& word : design.words) {
        w.u32(static_cast<uint32_t>(word.size()));
        w.bytes(word);
    }

    // Encoder: random weights, unit layer norms.
    w.tensor("encoder.positional_embedding", {n, design.audioContext}, randomValues(N * design.audioContext, 0.1f), false);
    w.tensor("encoder.conv1.weight", {3, mels, n}, randomValues(3 * mels * N, 0.1f), true);
    w.tensor("encoder.conv1.bias", {1, n}, constant(N, 0.0f), false);
    w.tensor("encoder.conv2.weight", {3, n, n}, randomValues(3 * N * N, 0.1f), true);
    w.tensor("encoder.conv2.bias", {1, n}, constant(N, 0.0f), false);
    w.tensor("encoder.ln_post.weight", {n}, constant(N, 1.0f), false);
    w.tensor("encoder.ln_post.bias", {n}, constant(N, 0.0f), false);
    // With zeroOutputs set, the MLP output and attention output weights are zero and the block
    // adds nothing to its residual input. Encoder blocks use a 0.05 amplitude instead.
    auto block = [&](const std::string& prefix, bool zeroOutputs) {
        const float out = zeroOutputs ? 0.0f : 0.05f;
        w.tensor(prefix + "mlp_ln.weight", {n}, constant(N, 1.0f), false);
        w.tensor(prefix + "mlp_ln.bias", {n}, constant(N, 0.0f), false);
        w.tensor(prefix + "mlp.0.weight", {n, 4 * n}, randomValues(4 * N * N, 0.1f), true);
        w.tensor(prefix + "mlp.0.bias", {4 * n}, constant(4 * N, 0.0f), false);
        w.tensor(prefix + "mlp.2.weight", {4 * n, n}, randomValues(4 * N * N, out), true);
        w.tensor(prefix + "mlp.2.bias", {n}, constant(N, 0.0f), false);
        w.tensor(prefix + "attn_ln.weight", {n}, constant(N, 1.0f), false);
        w.tensor(prefix + "attn_ln.bias", {n}, constant(N, 0.0f), false);
        w.tensor(prefix + "attn.query.weight", {n, n}, randomValues(N * N, 0.3f), true);
        w.tensor(prefix + "attn.query.bias", {n}, constant(N, 0.0f), false);
        w.tensor(prefix + "attn.key.weight", {n, n}, randomValues(N * N, 0.3f), true);
        w.tensor(prefix + "attn.value.weight", {n, n}, randomValues(N * N, 0.3f), true);
        w.tensor(prefix + "attn.value.bias", {n}, constant(N, 0.0f), false);
        w.tensor(prefix + "attn.out.weight", {n, n}, randomValues(N * N, out), true);
        w.tensor(prefix + "attn.out.bias", {n}, constant(N, 0.0f), false);
    };
    for (int i = 0; i < design.audioLayers; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);

    // Decoder: small embeddings for every token, large ones for the scripted
    // tokens, and each position pointing at its scripted token.
    const auto vocab = static_cast<size_t>(design.vocab);
    std::vector<float> tokenEmbedding(vocab * N);
    std::vector<bool> scripted(vocab, false);
    // Negative ids and ids at or beyond the vocabulary are ignored here. In the position loop, a
    // negative id cast to size_t fails the id >= vocab test too.
    for (int id : design.script) {
        if (id >= 0 && static_cast<size_t>(id) < vocab) scripted[static_cast<size_t>(id)] = true;
    }
    for (size_t id = 0; id < vocab; ++id) {
        // Scripted rows get norm 20 and all other rows get norm 1, so attention to the token
        // embedding favours the scripted tokens.
        const std::vector<float> row = direction(rng, n, scripted[id] ? 20.0f : 1.0f);
        std::copy(row.begin(), row.end(), tokenEmbedding.begin() + static_cast<long>(id * N));
    }
    std::vector<float> positions(static_cast<size_t>(design.textContext) * N, 0.0f);
    // Script entries past textContext are dropped. Positions without a script entry keep zero
    // embeddings.
    for (size_t p = 0; p < design.script.size() && p < static_cast<size_t>(design.textContext); ++p) {
        const auto id = static_cast<size_t>(design.script[p]);
        if (id >= vocab) continue;
        for (size_t k = 0; k < N; ++k) positions[p * N + k] = 8.0f * tokenEmbedding[id * N + k];
    }
    w.tensor("decoder.positional_embedding", {n, design.textContext}, positions, false);
    w.tensor("decoder.token_embedding.weight", {n, design.vocab}, tokenEmbedding, true);
    w.tensor("decoder.ln.weight", {n}, constant(N, 1.0f), false);
    w.tensor("decoder.ln.bias", {n}, constant(N, 0.0f), false);
    for (int i = 0; i < design.textLayers; ++i) {
        const std::string prefix = "decoder.blocks." + std::to_string(i) + ".";
        block(prefix, true);
        w.tensor(prefix + "cross_attn_ln.weight", {n}, constant(N, 1.0f), false);
        w.tensor(prefix + "cross_attn_ln.bias", {n}, constant(N, 0.0f), false);
        w.tensor(prefix + "cross_attn.query.weight", {n, n}, randomValues(N * N, 0.3f), true);
        w.tensor(prefix + "cross_attn.query.bias", {n}, constant(N, 0.0f), false);
        w.tensor(prefix + "cross_attn.key.weight", {n, n}, randomValues(N * N, 0.3f), true);
        w.tensor(prefix + "cross_attn.value.weight", {n, n}, randomValues(N * N, 0.3f), true);
        w.tensor(prefix + "cross_attn.value.bias", {n}, constant(N, 0.0f), false);
        // Zero cross-attention output removes the encoder's influence on the decoder, so the
        // emitted tokens do not depend on the audio.
        w.tensor(prefix + "cross_attn.out.weight", {n, n}, constant(N * N, 0.0f), true);
        w.tensor(prefix + "cross_attn.out.bias", {n}, constant(N, 0.0f), false);
    }
    // Returns false if any write failed, even though the file was opened.
    return w.ok();
}

std::vector<int> decoderScript(const WhisperTokens& tokens, const std::vector<int>& emitted, int languageIndex) {
    std::vector<int> script;
    // English-only models have no prompt entries, so languageIndex is unused and the script is
    // just the emitted tokens.
    if (tokens.multilingual) {
        // Prompt <|sot|><|lang|><|transcribe|>: position 0 answers language
        // detection, the first emitted token comes out of position 2.
        script = {tokens.language(languageIndex), tokens.transcribe};
    }
    script.insert(script.end(), emitted.begin(), emitted.end());
    return script;
}

std::vector<float> testAudio(double seconds) {
    // Samples are at 16 kHz, so 31 s gives 496000 samples. The fixed seed makes the noise
    // identical on every call.
    const auto count = static_cast<size_t>(seconds * 16000.0);
    std::vector<float> samples(count);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0)) +
                     noise(rng);
    }
    return samples;
}

}  // namespace qxtest
