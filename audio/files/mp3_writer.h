// MP3 export: an audio file that the built-in decoders read (WAV, FLAC, MP3)
// encoded as constant-bit-rate MP3 with LAME. LAME is not linked: the caller
// names its shared library and it is loaded for the duration of the call.
#pragma once

namespace quavora {

// Result codes of encodeMp3.
enum Mp3Result : int {
    kMp3Ok = 0,
    kMp3CannotOpenSource = -1,  // the built-in decoders do not open the source, or reading it failed
    kMp3NoLame = -2,            // no LAME path, it does not load, or an entry point is missing
    kMp3CannotWrite = -3,       // the destination cannot be created, written, closed or put in place
    kMp3EncoderFailed = -4,     // LAME did not initialise, rejected the settings, or failed to encode
    kMp3EncoderErrors = -5,     // encoding finished but LAME reported errors
};

// Encodes source into an MP3 file at destination at bitRate kbit/s, mono for
// a mono source and joint stereo otherwise, at the source's rate up to 48000
// Hz, with an Info frame carrying the encoder delay and padding first. The
// file is written as destination + ".part" and moved into place when
// complete: on any failure nothing is left behind and an existing
// destination is untouched. LAME's error messages go to standard error.
int encodeMp3(char const* source, char const* destination, int bitRate, char const* lamePath);

}  // namespace quavora
