package com.quavora.app.audio;

import java.nio.ByteBuffer;

/** The audio engine's native methods in libquavora_audio. Failures are results, never exceptions. */
public final class NativeEngine {
    static {
        System.loadLibrary("quavora_audio");
    }

    private NativeEngine() {}

    public static native long nativeCreate(int sampleRate);
    public static native void nativeDestroy(long engine);
    public static native boolean nativeStart(long engine);
    public static native void nativeStop(long engine);

    public static native boolean nativeSetTrack(long engine, int slot, String path);
    public static native void nativeSetDuration(long engine, double seconds);
    public static native void nativePlay(long engine);
    public static native void nativePause(long engine);
    public static native void nativeSeek(long engine, double seconds);
    public static native boolean nativePlaying(long engine);
    public static native boolean nativeConsumeEnded(long engine);
    public static native double nativePosition(long engine);
    public static native double nativeSongAtCapture(long engine, long nanos);
    public static native long nativeNowNanos();
    public static native void nativeSetOutputDelay(long engine, double ms);

    public static native void nativeSetTrackGain(long engine, int slot, float gain);
    public static native void nativeSetTempo(long engine, double tempo);
    public static native void nativeSetSemitones(long engine, double semitones);
    public static native void nativeRender(long engine, float[] out, int frames);

    public static native void nativeSetNotes(long engine, double[] times, double[] durations, int[] pitches);
    public static native void nativeSetTicks(long engine, double[] times, int[] kinds);
    public static native void nativeSetPiano(long engine, boolean enabled, float volume);
    public static native void nativeSetClick(long engine, boolean enabled, float volume);
    public static native int nativeLoadPiano(long engine, String directory);
    public static native void nativePreviewPiano(long engine, int key, double seconds);
    public static native void nativePianoKey(long engine, int key, boolean down);

    public static native boolean nativeKeysArm(long engine, boolean arm, int lowest);
    public static native long[] nativeKeysHeld();
    public static native int nativeKeysLowest();
    /**
     * One key event of the application's windows for the computer-keyboard piano: the physical key's
     * Linux evdev code, the window's identity, the modifier flags (Shift 0x20000, Control 0x40000,
     * Option/Alt 0x80000, Command/Super 0x100000) and the automatic-repeat flag. True when the event
     * played or belongs to the keyboard and must be swallowed, false when it passes on.
     */
    public static native boolean nativeKeysEvent(int keyCode, boolean down, long window, int modifiers, boolean repeat);
    public static native boolean nativeAllowForeground();

    public static native String nativeListDevices(boolean input);
    public static native void nativeSetOutputDevice(long engine, String uid);
    public static native void nativeSetInputDevice(long engine, String uid);
    public static native String nativeActiveDevice(long engine, boolean input);
    public static native String nativePreferredMicrophone();
    public static native double nativeOutputLatency(long engine);
    public static native double nativeInputLatency(long engine);
    /**
     * Automatic latency calibration while the engine runs: {result code, round trip ms,
     * latency offset ms to pass to nativeSetLatencyOffset, confidence 0..1}. Code 0 found,
     * -1 output not running, -2 no microphone, -3 busy (recording), -4 signal not heard,
     * -5 input stalled; on failure the two figures are NaN. The offset is not changed.
     */
    public static native double[] nativeCalibrateLatency(long engine);
    /**
     * What went wrong on the way to the listener: {dropouts since the engine was made, render
     * calls that ended after their first frame was due, render CPU load median and maximum over
     * the last 5 s (share of the buffer's time), output buffer ms (0 while stopped)}; empty
     * without an engine.
     */
    public static native double[] nativeAudioStats(long engine);

    public static native boolean nativeMicStart(long engine);
    public static native void nativeMicStop(long engine);
    public static native void nativeRecordStart(long engine);
    public static native void nativeRecordStop(long engine);
    public static native float[] nativeTakeSamples(long engine);
    public static native double[] nativeTakeSegments(long engine);
    public static native void nativeSetLatencyOffset(long engine, double ms);

    public static native void nativeSetPitchParams(long engine, float gateDb, float clarityThreshold);
    public static native int nativePollPitch(long engine, double[] out);
    public static native float[] nativeAnalyzePitch(float[] samples, int rate, double hopSeconds,
                                                    float clarityThreshold, float gateDb);
    public static native int nativeSpectrum(long engine, float[] out);
    public static native float nativeMicLevel(long engine);

    public static native void nativeSetVoice(long engine, int slot, float[] samples, int sampleRate, double[] clips);
    public static native void nativeSetVoiceGain(long engine, int slot, float gain);
    public static native void nativeSetVoicePresence(long engine, int slot, float presence);
    public static native void nativeSetVoiceStyle(long engine, int slot, int style);
    public static native void nativeSetVoiceEchoBeat(long engine, double seconds);
    public static native void nativeSetVoiceReverb(long engine, float send);
    /** True: every take plays at the song's tempo with the pitch it was sung at; false (the default): resampled. */
    public static native void nativeSetVoiceKeepPitch(long engine, boolean on);

    public static native int nativeDecode(String source, String destination, int rate);
    public static native float[] nativeWaveform(String path, int valuesPerSecond, int capacity);
    public static native int nativeEncodeMp3(String source, String destination, int bitRate, String libraryPath);

    public static native String nativeTranscribe(String model, float[] samples, String language);
    public static native int nativeTranscribeProgress();
    public static native void nativeTranscribeCancel();
    public static native int nativePerformanceCores();
    public static native ByteBuffer nativeModelAllocate(long size);
    public static native void nativeModelFree(ByteBuffer buffer);
}
