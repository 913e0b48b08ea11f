/*
 * Runs whisper.cpp on a buffer of samples and turns the result into the JSON transcript.
 * transcribe resets the shared progress and cancel flags and calls run. run checks the input and
 * the model file, and turns on DTW token timing when the path names a preset the model can serve.
 * It then creates the context, chooses the language and decoding parameters, and calls
 * whisper_full with callbacks that write gProgress and poll gCancelled. buildDocument then feeds
 * segments and tokens into a TranscriptWriter. gProgress and gCancelled are process-wide atomics,
 * which lets transcribeProgress and cancelTranscription be used from other threads.
 */
#include "transcribe/transcribe.h"

#include <whisper.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include "transcribe/document.h"
#include "transcribe/model_file.h"

namespace quavora {

namespace {
// Turns the sample count into seconds for the time limit, e.g. 480000 samples give 30.0 s.
constexpr int kSampleRate = 16000;  // the rate whisper.cpp works at

std::atomic<int> gProgress{0};
std::atomic<bool> gCancelled{false};

// Installed as the library's log callback, it discards every message.
void ignoreLog(ggml_log_level, const char*, void*) {}

// whisper.cpp reports (seek - start) * 100 / length at each 30 s window, which
// goes past 100 when the last window starts beyond the nominal end.
void storeProgress(whisper_context*, whisper_state*, int percent, void*) {
    // E.g. 104 is stored as 100 and -3 as 0.
    gProgress.store(percent < 0 ? 0 : percent > 100 ? 100 : percent);
}

// A failure of whisper_full while this flag is set is reported as "Cancelled".
bool cancelRequested(void*) { return gCancelled.load(); }

whisper_alignment_heads_preset whisperPreset(AlignmentHeads heads) {
    switch (heads) {
        case AlignmentHeads::Tiny: return WHISPER_AHEADS_TINY;
        case AlignmentHeads::Base: return WHISPER_AHEADS_BASE;
        case AlignmentHeads::Small: return WHISPER_AHEADS_SMALL;
        case AlignmentHeads::Medium: return WHISPER_AHEADS_MEDIUM;
        case AlignmentHeads::LargeV2: return WHISPER_AHEADS_LARGE_V2;
        case AlignmentHeads::LargeV3: return WHISPER_AHEADS_LARGE_V3;
        case AlignmentHeads::LargeV3Turbo: return WHISPER_AHEADS_LARGE_V3_TURBO;
        case AlignmentHeads::TinyEn: return WHISPER_AHEADS_TINY_EN;
        case AlignmentHeads::BaseEn: return WHISPER_AHEADS_BASE_EN;
        case AlignmentHeads::SmallEn: return WHISPER_AHEADS_SMALL_EN;
        case AlignmentHeads::MediumEn: return WHISPER_AHEADS_MEDIUM_EN;
        case AlignmentHeads::None: break;
    }
    return WHISPER_AHEADS_NONE;
}

struct ContextDeleter {
    void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
using Context = std::unique_ptr<whisper_context, ContextDeleter>;

std::string buildDocument(whisper_context* ctx, bool dtw, double audioSeconds) {
    TranscriptWriter writer(audioSeconds);
    const whisper_token eot = whisper_token_eot(ctx);
    // One language for the whole run, attached to every segment that has words.
    const char* language = whisper_lang_str(whisper_full_lang_id(ctx));
    const int segments = whisper_full_n_segments(ctx);
    for (int i = 0; i < segments; ++i) {
        const int tokens = whisper_full_n_tokens(ctx, i);
        for (int j = 0; j < tokens; ++j) {
            if (whisper_full_get_token_id(ctx, i, j) >= eot) continue;  // special and timestamp tokens
            const char* text = whisper_full_get_token_text(ctx, i, j);
            if (text == nullptr || *text == '\0') continue;
            const whisper_token_data data = whisper_full_get_token_data(ctx, i, j);
            // With DTW the word start comes from t_dtw, falling back to t0 when t_dtw is negative;
            // the end is always t1.
            const int64_t start = dtw && data.t_dtw >= 0 ? data.t_dtw : data.t0;
            writer.addToken(text, start, data.t1);
        }
        writer.endSegment(whisper_full_get_segment_t0(ctx, i), whisper_full_get_segment_t1(ctx, i), language);
    }
    return writer.finish();
}

bool run(char const* model, float const* samples, int count, char const* language, std::string& document,
         std::string& error, const TranscribeOptions& options) {
    // The library logs through one process-wide callback; set it once.
    static std::once_flag silenced;
    std::call_once(silenced, [] { whisper_log_set(ignoreLog, nullptr); });
    // A negative count, or a positive one with null samples, is refused; zero samples with a null
    // pointer go on.
    if (count < 0 || (count > 0 && samples == nullptr)) {
        error = "Whisper could not hear the song";
        return false;
    }

    // The preset a path names is used only when the model has the heads it
    // reads; otherwise the run keeps plain token timestamps.
    WhisperModelShape shape;
    // The header and then the whole file are checked before whisper.cpp is given the path.
    if (model == nullptr || !readModelShape(model, shape) || !modelFileComplete(model, shape)) {
        error = "Could not load the Whisper model";
        return false;
    }
    whisper_context_params contextParams = whisper_context_default_params();
    const AlignmentHeads heads = alignmentHeadsNamedBy(model);
    const bool dtw = modelHasAlignmentHeads(heads, shape);
    if (dtw) {
        contextParams.flash_attn = false;
        contextParams.dtw_token_timestamps = true;
        contextParams.dtw_aheads_preset = whisperPreset(heads);
    }
    Context ctx;
    try {
        // An exception here leaves ctx empty, so it ends in the same load error as a null return.
        ctx.reset(whisper_init_from_file_with_params(model, contextParams));
    } catch (const std::exception&) {
        // whisper.cpp throws on some malformed model data and on allocation failures.
    }
    if (!ctx) {
        error = "Could not load the Whisper model";
        return false;
    }

    // An English-only model cannot detect a language: "auto" would report an
    // arbitrary one. It always transcribes English.
    const bool automatic = language == nullptr || *language == '\0';
    const char* lang = automatic ? "auto" : language;
    // Only "auto" or an empty language becomes "en" for an English-only model; an explicit code
    // such as "de" is passed on unchanged.
    if (!whisper_is_multilingual(ctx.get()) && (automatic || std::string_view(lang) == "auto")) lang = "en";

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.token_timestamps = true;
    // lang points at either the caller's string or a literal, so it stays valid through
    // whisper_full.
    params.language = lang;
    params.detect_language = false;
    params.suppress_blank = true;
    params.progress_callback = storeProgress;
    params.abort_callback = cancelRequested;
    // Zero or negative thread counts keep the library default.
    if (options.threads > 0) params.n_threads = options.threads;

    if (whisper_full(ctx.get(), params, samples, count) != 0) {
        // The message depends on the cancel flag at the moment whisper_full returns.
        error = gCancelled.load() ? "Cancelled" : "Whisper could not hear the song";
        return false;
    }
    // Token and segment times are capped at the audio length, count / 16000 seconds.
    document = buildDocument(ctx.get(), dtw, static_cast<double>(count) / kSampleRate);
    return true;
}
}  // namespace

bool transcribe(char const* model, float const* samples, int count, char const* language, std::string& document,
                std::string& error, const TranscribeOptions& options) {
    // Reset before each run, so a cancel made between runs is forgotten and progress starts at 0.
    gProgress.store(0);
    gCancelled.store(false);
    bool ok = false;
    try {
        ok = run(model, samples, count, language, document, error, options);
    } catch (const std::exception&) {
        error = gCancelled.load() ? "Cancelled" : "Whisper could not hear the song";
        ok = false;
    }
    // Progress is set to 100 only on success; a failed run leaves the last value reported.
    if (ok) gProgress.store(100);
    return ok;
}

bool transcribe(char const* model, float const* samples, int count, char const* language, std::string& document,
                std::string& error) {
    // Default options: threads 0, keeping whisper.cpp's thread count.
    return transcribe(model, samples, count, language, document, error, TranscribeOptions{});
}

int transcribeProgress() { return gProgress.load(); }

void cancelTranscription() { gCancelled.store(true); }

}  // namespace quavora
