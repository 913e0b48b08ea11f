// McLeod pitch detection over one window of mono samples, with a level gate,
// a clipping check, a clarity threshold, a restriction to the singing range
// and a stability filter over the last 16 accepted windows. Across windows it
// also reads a steady pitch a little less clear than the threshold, stops at
// the decaying tail of a note, and keeps the octave of the note before when
// that is the clearer maximum.
#pragma once

#include <complex>
#include <limits>
#include <vector>

#include "capture/fft.h"

namespace quavora {

// Result of one analysed window. midi is NaN when the window carries no
// reliable pitch; clarity is 0 when it was rejected before detection; level is
// the RMS of the window after removing its mean.
struct PitchEstimate {
    float midi;
    float clarity;
    float level;
};

// One live reading as the analysis thread publishes it.
struct PitchReading {
    double songSeconds = 0.0;
    bool playing = false;
    float midi = 0.0f;
    float clarity = 0.0f;
    float level = 0.0f;
};

class PitchAnalysis {
public:
    // Plans the transforms of the live window (2048 samples analysed, 4096
    // points) here, on the constructing thread, never on the audio threads.
    PitchAnalysis();

    // Analyses one window of `count` samples at `rate` Hz. Windows of 4096 or
    // more samples at 32000 Hz or above are decimated by two first.
    PitchEstimate sample(const float* samples, int count, int rate, float clarityThreshold, float levelGateDb);

    // The detector proper: frequency in Hz and clarity of the chosen maximum of
    // the normalised square difference function, or 0 and 0 when there is none.
    void findPitch(const float* samples, int count, float rate, float& frequency, float& clarity);

    // In-place FFT of a power-of-two length; the inverse divides by the length.
    static void transform(std::vector<std::complex<double>>& data, bool inverse);

    // ---- fields, in declaration order ----
    float history[16] = {};   // midi of the last 16 accepted windows, oldest first
    int historyCount = 0;     // consecutive accepted windows, saturating at 16
    bool rangeLimited = false;
    std::vector<float> work;
    std::vector<double> nsdf;
    fft::Array<double> padded;                  // the window zero-padded to the FFT size
    fft::Array<double> frame;                   // its autocorrelation, FFT size points
    fft::Array<std::complex<double>> spectrum;  // its spectrum: FFT size / 2 + 1 bins (a real transform)
    std::vector<int> maxima;

private:
    void plan(int points);
    // Voicing across windows: a weaker window that continues a steady pitch is
    // voiced, and the decaying tail of a note is not.
    PitchEstimate voicing(PitchEstimate estimate, float candidateMidi, bool candidate, bool attack, double headEnergy,
                          double tailEnergy);
    void forgetNote();

    double holdBelow_ = 0.0;      // the clarity threshold while findPitch runs
    float expectedHz_ = 0.0f;  // the previous window's reading in Hz while findPitch runs; 0 for none
    float lastReported_ = std::numeric_limits<float>::quiet_NaN();   // the previous window's reading
    float lastCandidate_ = std::numeric_limits<float>::quiet_NaN();  // its candidate pitch; NaN for none
    int steadyWindows_ = 0;       // consecutive candidates within a semitone of the one before
    bool voiced_ = false;         // the previous window reported a pitch
    float notePeakDb_ = 0.0f;     // loudest window of the current steady note
    float tailFloorDb_ = 0.0f;    // quietest window since the note's tail began
    bool inTail_ = false;         // the note is decaying: its pitch is no longer reported

    int planned_ = 0;  // FFT size of the plans below
    size_t paddedUsed_ = 0;  // leading entries of padded that may be non-zero; the rest stay 0
    fftw_plan forward_ = nullptr;
    fftw_plan inverse_ = nullptr;
};

}  // namespace quavora
