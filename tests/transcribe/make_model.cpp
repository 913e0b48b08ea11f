// Writes the scripted Whisper model that the Java transcription tests run:
// make_scripted_model <folder> -> <folder>/scripted-en.bin
#include <cstdio>
#include <filesystem>
#include <string>

#include "scripted_models.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    const std::string path = std::string(argv[1]) + "/scripted-en.bin";
    if (!qxtest::writeWhisperModel(path, qxtest::scriptedSpec(51864))) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
