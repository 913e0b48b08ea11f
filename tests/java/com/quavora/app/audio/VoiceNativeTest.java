package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.Test;

/** The voice-take methods of NativeEngine, and a take recorded by the engine played back in place. */
class VoiceNativeTest {
    private static final int RATE = 48000;

    /**
     * The clips that play a take's segments in place: each segment's audio from its song position at
     * its tempo, ending where the next segment's audio begins.
     */
    static double[] clipsOf(double[] segments, int takeSamples, int rate) {
        int n = segments.length / 4;
        double[] clips = new double[4 * n];
        for (int i = 0; i < n; i++) {
            double take = segments[4 * i], song = segments[4 * i + 1], tempo = segments[4 * i + 2];
            double nextTake = i + 1 < n ? segments[4 * (i + 1)] : (double) takeSamples / rate;
            clips[4 * i] = song;
            clips[4 * i + 1] = song + (nextTake - take) * tempo;
            clips[4 * i + 2] = take;
            clips[4 * i + 3] = tempo;
        }
        return clips;
    }

    private static float[] render(long engine, int frames) {
        float[] out = new float[2 * frames];
        NativeEngine.nativeRender(engine, out, frames);
        return out;
    }

    private static float[] left(float[] stereo) {
        float[] l = new float[stereo.length / 2];
        for (int i = 0; i < l.length; i++) l[i] = stereo[2 * i];
        return l;
    }

    private static float peak(float[] x, int from, int to) {
        float p = 0f;
        for (int i = Math.max(from, 0); i < Math.min(to, x.length); i++) p = Math.max(p, Math.abs(x[i]));
        return p;
    }

    // Capture frames of the microphone's clicks: multiples of 6 frames, whose host times are whole
    // nanoseconds, and none near the seek at frame 28800.
    private static final int[] CLICKS = {3000, 10200, 17400, 24600, 31800, 39000, 46200, 53400};
    private static final int HALF_WIDTH = 24;

    private static float micAt(long frame) {
        for (int c : CLICKS) {
            long d = Math.abs(frame - c);
            if (d < HALF_WIDTH) return 0.9f * (1f - d / (float) HALF_WIDTH);
        }
        return 0f;
    }

    /** Rising zero crossings per second over x[from, to), interpolated between samples. */
    private static double frequency(float[] x, int from, int to) {
        double first = -1, last = -1;
        int count = 0;
        for (int i = from + 1; i < to; i++) {
            if (x[i - 1] < 0f && x[i] >= 0f) {
                double t = i - 1 + x[i - 1] / (double) (x[i - 1] - x[i]);
                if (first < 0) first = t;
                else count++;
                last = t;
            }
        }
        return count * RATE / (last - first);
    }

    @Test
    void keepPitchPlaysATakeSungAtAnotherTempoAtItsOwnPitch() {
        // A 330 Hz tone sung at tempo 0.8, played at tempo 1.
        float[] take = new float[2 * RATE];
        for (int i = 0; i < take.length; i++) take[i] = (float) (0.4 * Math.sin(2 * Math.PI * 330.0 * i / RATE));
        double[] clips = clipsOf(new double[] {0.0, 0.0, 0.8, 0.0}, take.length, RATE);
        for (boolean keep : new boolean[] {true, false}) {
            long engine = NativeEngine.nativeCreate(RATE);
            try {
                NativeEngine.nativeSetVoice(engine, 0, take, RATE, clips);
                NativeEngine.nativeSetVoiceGain(engine, 0, 1f);
                NativeEngine.nativeSetVoiceKeepPitch(engine, keep);
                NativeEngine.nativeSetTempo(engine, 1.0);
                NativeEngine.nativeSeek(engine, 0.0);
                NativeEngine.nativePlay(engine);
                float[] out = new float[RATE];
                for (int i = 0; i < out.length; i += 480) System.arraycopy(left(render(engine, 480)), 0, out, i, 480);
                double expected = keep ? 330.0 : 330.0 / 0.8;
                double cents = 1200 * Math.log(frequency(out, RATE / 10, RATE) / expected) / Math.log(2);
                assertEquals(0.0, cents, 5.0, (keep ? "kept" : "resampled") + ": " + frequency(out, RATE / 10, RATE) + " Hz");
            } finally {
                NativeEngine.nativeDestroy(engine);
            }
        }
        NativeEngine.nativeSetVoiceKeepPitch(0, true); // the null handle does nothing
    }

    @Test
    void takeRecordedByTheEngineIsPlayedBackInPlace() {
        long engine = NativeEngine.nativeCreate(RATE);
        try {
            // Recorded at practice tempo 0.8 from song 2.0 s, with a seek to 5.0 s after 0.6 s.
            VoiceProbe.installBackend(engine);
            NativeEngine.nativeSetTempo(engine, 0.8);
            assertTrue(NativeEngine.nativeMicStart(engine));
            NativeEngine.nativeSeek(engine, 2.0);
            NativeEngine.nativePlay(engine);
            NativeEngine.nativeRecordStart(engine);
            long t0 = NativeEngine.nativeNowNanos();
            int period = 480;
            for (int k = 0; k < 120; k++) {
                if (k == 60) NativeEngine.nativeSeek(engine, 5.0);
                float[] mic = new float[period];
                for (int j = 0; j < period; j++) mic[j] = micAt((long) k * period + j);
                VoiceProbe.step(engine, mic, t0 + k * 10_000_000L);
            }
            // The song position the singer heard as each click entered the microphone.
            double[] heard = new double[CLICKS.length];
            for (int i = 0; i < CLICKS.length; i++) {
                heard[i] = NativeEngine.nativeSongAtCapture(engine, t0 + CLICKS[i] * 125_000L / 6);
                double expected = CLICKS[i] < 28800 ? 2.0 + CLICKS[i] * 0.8 / RATE : 5.0 + (CLICKS[i] - 28800) * 0.8 / RATE;
                assertEquals(expected, heard[i], 1e-4, "click " + i);
            }
            NativeEngine.nativeRecordStop(engine);
            NativeEngine.nativePause(engine);
            NativeEngine.nativeMicStop(engine);
            float[] samples = NativeEngine.nativeTakeSamples(engine);
            double[] segments = NativeEngine.nativeTakeSegments(engine);
            assertEquals(120 * period, samples.length);
            assertEquals(8, segments.length, "one segment before the seek, one after");
            double[] clips = clipsOf(segments, samples.length, RATE);

            NativeEngine.nativeSetVoice(engine, 0, samples, RATE, clips);
            NativeEngine.nativeSetVoiceGain(engine, 0, 1.0f);
            for (double tempo : new double[] {0.8, 1.0}) {
                NativeEngine.nativeSetTempo(engine, tempo);
                NativeEngine.nativeSeek(engine, 2.0);
                NativeEngine.nativePlay(engine);
                float[] out = left(render(engine, (int) (4.0 / tempo * RATE)));
                NativeEngine.nativePause(engine);
                // Output frame m plays song time 2.0 + m * tempo / RATE.
                for (int i = 0; i < CLICKS.length; i++) {
                    int expected = (int) Math.round((heard[i] - 2.0) / tempo * RATE);
                    int found = expected - 200;
                    for (int m = expected - 200; m < expected + 200; m++)
                        if (Math.abs(out[m]) > Math.abs(out[found])) found = m;
                    assertTrue(Math.abs(found - expected) <= 2,
                            "tempo " + tempo + ": click " + i + " heard at frame " + found + ", in place at " + expected);
                    assertEquals(0.9f, out[found], 0.05f);
                }
                // Nothing between the end of the first segment's audio (song 2.48 s) and the seek target.
                assertEquals(0f, peak(out, (int) (0.5 / tempo * RATE), (int) (2.99 / tempo * RATE)));
            }
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }

    @Test
    void arraysAndParametersCrossTheBinding() {
        long engine = NativeEngine.nativeCreate(RATE);
        try {
            float[] take = new float[RATE / 10];
            java.util.Arrays.fill(take, 0.5f);
            NativeEngine.nativeSetVoiceGain(engine, 1, 1.0f);
            NativeEngine.nativePlay(engine);
            // A trailing partial clip is ignored.
            NativeEngine.nativeSetVoice(engine, 1, take, RATE, new double[] {0, 0.1, 0, 1, 7, 7});
            float[] out = left(render(engine, RATE / 5));
            assertEquals(0.5f, peak(out, 0, RATE / 10));
            assertEquals(0.5f, out[RATE / 10 - 1]);
            assertEquals(0f, peak(out, RATE / 10, RATE / 5));

            double[][] silent = {{0, 0.1, 0}, null};
            for (double[] clips : silent) {
                NativeEngine.nativeSetVoice(engine, 1, take, RATE, clips);
                NativeEngine.nativeSeek(engine, 0.0);
                assertEquals(0f, peak(render(engine, RATE / 10), 0, RATE / 5), "no whole clip");
            }
            NativeEngine.nativeSetVoice(engine, 1, null, RATE, new double[] {0, 0.1, 0, 1});
            NativeEngine.nativeSeek(engine, 0.0);
            assertEquals(0f, peak(render(engine, RATE / 10), 0, RATE / 5), "an emptied slot");
            NativeEngine.nativeSetVoice(engine, 1, new float[0], RATE, new double[] {0, 0.1, 0, 1});
            NativeEngine.nativeSeek(engine, 0.0);
            assertEquals(0f, peak(render(engine, RATE / 10), 0, RATE / 5), "an empty take");

            // Presence, style and reverb reach the engine: the telephone style changes the take, and
            // the reverb's two sides differ.
            NativeEngine.nativeSetVoice(engine, 1, take, RATE, new double[] {0, 0.1, 0, 1});
            NativeEngine.nativeSetVoicePresence(engine, 1, 1.5f);
            NativeEngine.nativeSetVoiceStyle(engine, 1, 9);
            NativeEngine.nativeSetVoiceEchoBeat(engine, 0.5);
            NativeEngine.nativeSetVoiceReverb(engine, 1.0f);
            NativeEngine.nativeSeek(engine, 0.0);
            float[] stereo = render(engine, RATE / 2);
            int differ = 0;
            for (int i = 0; i < stereo.length; i += 2) if (stereo[i] != stereo[i + 1]) differ++;
            assertTrue(differ > RATE / 10, "the reverb is heard");
            assertTrue(Math.abs(stereo[2 * (RATE / 20)] - 0.5f) > 0.05f, "the take goes through its effect");
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
        // No engine: nothing happens.
        NativeEngine.nativeSetVoice(0, 0, new float[10], RATE, new double[] {0, 1, 0, 1});
        NativeEngine.nativeSetVoiceGain(0, 0, 1f);
        NativeEngine.nativeSetVoicePresence(0, 0, 1f);
        NativeEngine.nativeSetVoiceStyle(0, 0, 1);
        NativeEngine.nativeSetVoiceEchoBeat(0, 0.5);
        NativeEngine.nativeSetVoiceReverb(0, 0.5f);
    }
}
