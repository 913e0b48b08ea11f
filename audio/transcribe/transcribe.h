// Lyrics transcription: speech recognition with whisper.cpp over 16 kHz mono
// samples, returning the recognised words with their times as a JSON document
// (document.h). One run at a time; its progress and a cancel request are
// process-wide and may be read or set from any thread.
#pragma once

#include <string>

namespace quavora {

// Tuning of a run that callers other than the application may choose.
struct TranscribeOptions {
    int threads = 0;  // worker threads; 0 keeps whisper.cpp's default (the smaller of 4 and the CPU count)
};

// Runs recognition on the calling thread until it ends. True with the
// document on success; false with the error message ("Could not load the
// Whisper model", "Cancelled", "Whisper could not hear the song") otherwise,
// the document then left as it was. A null or empty language means "auto".
bool transcribe(char const* model, float const* samples, int count, char const* language, std::string& document,
                std::string& error);
bool transcribe(char const* model, float const* samples, int count, char const* language, std::string& document,
                std::string& error, const TranscribeOptions& options);

// The last percentage the running (or last) run reached, 0 to 100.
int transcribeProgress();

// Asks the running run to stop at whisper.cpp's next check. A request made
// while no run is under way is forgotten when the next run starts.
void cancelTranscription();

// Number of performance cores: those of the fastest kind on a hybrid CPU,
// else the physical cores; 0 when the topology cannot be read.
int performanceCores();

// The same, read from a sysfs tree rooted at sysRoot ("/sys" normally).
int performanceCoresUnder(const std::string& sysRoot);

}  // namespace quavora
