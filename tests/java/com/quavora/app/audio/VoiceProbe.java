package com.quavora.app.audio;

/** Test-only: drives an engine's output and microphone in lockstep, as its devices would. */
final class VoiceProbe {
    static {
        System.loadLibrary("quavora_voice_probe");
    }

    private VoiceProbe() {}

    /** Gives the engine devices that start but deliver nothing by themselves. */
    static native void installBackend(long engine);

    /**
     * One device period: renders an output buffer heard at {@code nanos} and delivers {@code mic},
     * which entered the microphone at the same moment. Returns the rendered stereo buffer.
     */
    static native float[] step(long engine, float[] mic, long nanos);
}
