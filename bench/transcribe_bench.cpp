// Transcription benchmark, run on demand (make bench): one run of
// quavora::transcribe against whisper.cpp's own command-line tool (whisper-cli,
// built from the same tree and objects) on the same model, audio and thread
// count, alternating, several times; medians and their ratio.
//
// No real model can be downloaded here, so the model is a scripted one of the
// size of Whisper "tiny" (384 wide, 6 heads, 4 + 4 layers, 51865 tokens, about
// 75 MB): the encoder, the beam-search decoder (60 words in two segments) and
// the alignment all do the work a real tiny model does on one 30 s window.
// Two variants: the file named "tiny" (word times by time warping, whisper-cli
// with -dtw tiny -nfa) and a plain name (token timestamps only, whisper-cli
// with its defaults). whisper-cli gets -ojf so that it computes token
// timestamps too, and is timed as a whole process and by its own
// "total time" line (model load to end, without process start and WAV read).
//
// usage: transcribe_bench [runs=5] [threads=min(4, CPUs)] [work folder]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/whisper_model.h"
#include "transcribe/model_file.h"
#include "transcribe/transcribe.h"

#ifndef QX_WHISPER_CLI
#error "QX_WHISPER_CLI names the whisper-cli executable"
#endif

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void writeWav16(const std::string& path, const std::vector<int16_t>& samples) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::exit(1);
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(bytes);
    std::fwrite(samples.data(), 2, samples.size(), f);
    std::fclose(f);
}

// Runs whisper-cli; its wall time, and its own total time in seconds (-1 when absent).
std::pair<double, double> runCli(const std::string& command, const std::string& log) {
    const double start = now();
    const int status = std::system((command + " >" + log + " 2>&1").c_str());
    const double wall = now() - start;
    if (status != 0) {
        std::fprintf(stderr, "whisper-cli failed (%d), see %s\n", status, log.c_str());
        std::exit(1);
    }
    double total = -1;
    if (FILE* f = std::fopen(log.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            const char* at = std::strstr(line, "total time =");
            if (at != nullptr) total = std::atof(at + 12) / 1000.0;
        }
        std::fclose(f);
    }
    return {wall, total};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int threads =
        argc > 2 ? std::max(1, std::atoi(argv[2])) : std::min(4, static_cast<int>(std::thread::hardware_concurrency()));
    const std::string work = argc > 3 ? argv[3] : std::filesystem::path(argv[0]).parent_path().string() + "/transcribe-work";
    std::filesystem::create_directories(work);

    // Model of the size of "tiny", scripted to say 60 words in two segments.
    qxtest::WhisperModelDesign design;
    design.vocab = 51865;
    design.state = 384;
    design.audioHeads = design.textHeads = 6;
    design.audioLayers = design.textLayers = 4;
    const qxtest::WhisperTokens t(design.vocab);
    std::vector<int> emitted = {t.timestamp(0.0)};
    for (int i = 0; i < 60; ++i) {
        design.words.push_back(" word" + std::to_string(i));
        emitted.push_back(qxtest::WhisperTokens::word(i));
        if (i == 29) {
            emitted.push_back(t.timestamp(14.0));
            emitted.push_back(t.timestamp(14.0));
        }
    }
    emitted.push_back(t.timestamp(28.0));
    emitted.push_back(t.eot);
    design.script = qxtest::decoderScript(t, emitted, 0);
    const std::string dtwModel = work + "/ggml-tiny-scripted.bin";
    const std::string plainModel = work + "/scripted-plain.bin";
    if (!qxtest::writeWhisperModel(dtwModel, design) || !qxtest::writeWhisperModel(plainModel, design)) {
        std::fprintf(stderr, "cannot write the models under %s\n", work.c_str());
        return 1;
    }

    // 29 s of audio (one window), as whisper-cli reads it back from the WAV file.
    const std::vector<float> tone = qxtest::testAudio(29.0);
    std::vector<int16_t> pcm(tone.size());
    std::vector<float> samples(tone.size());
    for (size_t i = 0; i < tone.size(); ++i) {
        pcm[i] = static_cast<int16_t>(std::lround(std::clamp(tone[i], -1.0f, 1.0f) * 32767.0f));
        samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
    }
    const std::string wav = work + "/audio.wav";
    writeWav16(wav, pcm);

    std::printf("transcription of 29 s, model of tiny size (%.1f MB), %d threads, %d runs each, medians\n",
                static_cast<double>(std::filesystem::file_size(dtwModel)) / 1e6, threads, runs);
    struct Variant {
        const char* name;
        std::string model;
        std::string cliFlags;
    } variants[] = {
        {"word times by time warping", dtwModel, "-dtw tiny -nfa"},
        {"token timestamps", plainModel, ""},
    };
    const quavora::TranscribeOptions options{threads};
    for (const Variant& v : variants) {
        std::vector<double> ours, cliWall, cliTotal;
        std::string words;
        const std::string command = std::string(QX_WHISPER_CLI) + " -m " + v.model + " -f " + wav + " -t " +
                                    std::to_string(threads) + " -l en -bs 5 -ojf -of " + work + "/cli " + v.cliFlags;
        for (int r = 0; r < runs; ++r) {
            auto runOurs = [&] {
                std::string document, error;
                const double start = now();
                const bool ok = quavora::transcribe(v.model.c_str(), samples.data(), static_cast<int>(samples.size()),
                                                    "en", document, error, options);
                ours.push_back(now() - start);
                if (!ok) {
                    std::fprintf(stderr, "transcribe failed: %s\n", error.c_str());
                    std::exit(1);
                }
                words = document;
            };
            auto runPeer = [&] {
                const auto [wall, total] = runCli(command, work + "/cli.log");
                cliWall.push_back(wall);
                if (total >= 0) cliTotal.push_back(total);
            };
            if (r % 2 == 0) {
                runOurs();
                runPeer();
            } else {
                runPeer();
                runOurs();
            }
        }
        size_t count = 0;
        for (size_t at = words.find("\"w\":"); at != std::string::npos; at = words.find("\"w\":", at + 1)) ++count;
        std::printf("%s (%zu words):\n", v.name, count);
        // Ours runs in this process on samples already in memory (model load
        // included); whisper-cli's whole process also pays its start-up,
        // reading the WAV file and writing the JSON, so only its own "total
        // time" (model load to end) is measured like ours.
        std::printf("  quavora transcribe, in-process (model load to end)  %8.3f s\n", median(ours));
        if (!cliTotal.empty()) {
            std::printf("  whisper-cli, its total time (model load to end)     %8.3f s   ratio %.3f  (like for like)\n",
                        median(cliTotal), median(ours) / median(cliTotal));
        }
        std::printf("  whisper-cli, whole process (+ start-up, WAV, JSON)  %8.3f s   ratio %.3f  (not like for like)\n",
                    median(cliWall), median(ours) / median(cliWall));
    }
    // Part of our time: the model-file check before whisper.cpp loads it.
    std::vector<double> checks;
    for (int r = 0; r < std::max(runs, 5); ++r) {
        const double start = now();
        quavora::WhisperModelShape shape;
        const bool whole = quavora::readModelShape(dtwModel.c_str(), shape) &&
                           quavora::modelFileComplete(dtwModel.c_str(), shape);
        checks.push_back(now() - start);
        if (!whole) std::printf("  the model check refused the model\n");
    }
    std::printf("model-file check (part of quavora's time): %.1f ms\n", 1000.0 * median(checks));
    return 0;
}
