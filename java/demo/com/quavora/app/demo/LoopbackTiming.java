package com.quavora.app.demo;

import com.quavora.app.audio.NativeEngine;

import java.io.PrintStream;
import java.util.ArrayList;
import java.util.List;

/**
 * The live step's timing on a loopback (the output heard by the microphone): the synthetic sung
 * take plays as a voice from the start of the song, the microphone hears it, and the pitch
 * readings are lined up with the take's own pitch line to tell how many milliseconds of song time
 * they land off what was heard; once as the engine stamps them, once after the automatic latency
 * calibration. Runs only where the output reaches the input (make demo's private PulseAudio
 * loopback, QUAVORA_DEMO_LOOPBACK=1).
 */
final class LoopbackTiming {
    private static final double LISTEN_SECONDS = 6.0;
    private final Demo demo;
    private final PrintStream out;

    LoopbackTiming(Demo demo, PrintStream out) {
        this.demo = demo;
        this.out = out;
    }

    static boolean available() {
        return "1".equals(System.getenv("QUAVORA_DEMO_LOOPBACK"));
    }

    void run(Singer take, double songSeconds) throws InterruptedException {
        demo.heading("6b. Timing on the loopback: the sung take into the microphone, before and after automatic calibration");
        float[] contour = NativeEngine.nativeAnalyzePitch(take.samples, take.rate, 0.01, 0.9f, -45f);
        long engine = NativeEngine.nativeCreate(Demo.RATE);
        demo.expect("live", engine != 0, "nativeCreate returned a null handle for the loopback engine");
        if (engine == 0) return;
        try {
            double takeSeconds = (double) take.samples.length / take.rate;
            NativeEngine.nativeSetDuration(engine, songSeconds);
            NativeEngine.nativeSetTempo(engine, take.tempo);
            NativeEngine.nativeSetVoice(engine, 0, take.samples, take.rate,
                    new double[] {0.0, takeSeconds * take.tempo, 0.0, take.tempo});
            NativeEngine.nativeSetVoiceGain(engine, 0, 1.0f);
            boolean started = NativeEngine.nativeStart(engine);
            boolean mic = NativeEngine.nativeMicStart(engine);
            out.printf("  nativeStart %s, nativeMicStart %s on \"%s\" -> \"%s\"%n", started, mic,
                    NativeEngine.nativeActiveDevice(engine, false), NativeEngine.nativeActiveDevice(engine, true));
            demo.expect("live", started && mic, "the loopback engine's devices did not start");
            if (!started || !mic) return;
            Thread.sleep(300);
            out.printf("  latency as the stamps count it: output %.2f ms, input %.2f ms%n",
                    NativeEngine.nativeOutputLatency(engine), NativeEngine.nativeInputLatency(engine));

            double before = listen(engine, contour, take, "no calibration");
            long t0 = System.nanoTime();
            double[] c = NativeEngine.nativeCalibrateLatency(engine);
            double ms = (System.nanoTime() - t0) * 1e-6;
            int code = (int) c[0];
            out.printf("  nativeCalibrateLatency: code %d in %.0f ms: round trip %.2f ms, offset %.2f ms, confidence %.3f%n",
                    code, ms, c[1], c[2], c[3]);
            demo.put("live.calibration_code", code);
            demo.put("live.calibration_offset_ms", String.format("%.2f", c[2]));
            demo.put("live.calibration_round_trip_ms", String.format("%.2f", c[1]));
            demo.expect("live", code == 0, "the calibration did not find its signal on the loopback (code " + code + ")");
            double after = Double.NaN;
            if (code == 0) {
                NativeEngine.nativeSetLatencyOffset(engine, c[2]);
                after = listen(engine, contour, take, "after calibration");
            }
            demo.put("live.timing_error_ms_before", String.format("%.1f", before));
            demo.put("live.timing_error_ms_after", String.format("%.1f", after));
            out.printf("  readings' timing error: %+.1f ms before calibration, %+.1f ms after (positive: labelled late)%n",
                    before, after);
            demo.expect("live", Math.abs(after) <= 10.0, "readings land " + after + " ms off after calibration");
            NativeEngine.nativeMicStop(engine);
            NativeEngine.nativeStop(engine);
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }

    /** Plays from the start for a few seconds; the readings' song-time error in ms (NaN without readings). */
    private double listen(long engine, float[] contour, Singer take, String label) throws InterruptedException {
        NativeEngine.nativeSeek(engine, 0.0);
        NativeEngine.nativePlay(engine);
        double[] buffer = new double[5 * 256];
        List<double[]> readings = new ArrayList<>();
        long end = System.nanoTime() + (long) (LISTEN_SECONDS * 1e9);
        while (System.nanoTime() < end) {
            Thread.sleep(50);
            int n = NativeEngine.nativePollPitch(engine, buffer);
            for (int r = 0; r < n; r++) {
                if (buffer[5 * r + 1] != 0 && !Double.isNaN(buffer[5 * r + 2]))
                    readings.add(new double[] {buffer[5 * r], buffer[5 * r + 2]});
            }
        }
        NativeEngine.nativePause(engine);
        Thread.sleep(100);
        NativeEngine.nativePollPitch(engine, buffer);
        double error = timingError(readings, contour, take);
        out.printf("  %-18s %3d voiced readings; they line up best with the take %+.1f ms of song time off%n", label + ":",
                readings.size(), error);
        return error;
    }

    /**
     * The song-time shift (1 ms steps, within 150 ms) under which the readings' pitches agree best
     * with the take's own pitch line (median distance in semitones): a reading labelled with song
     * second s heard the take at (s - shift) / tempo.
     */
    static double timingError(List<double[]> readings, float[] contour, Singer take) {
        double window = (take.rate >= 32000 ? 4096 : 2048) / (double) take.rate;
        double bestShift = Double.NaN, bestCost = Double.MAX_VALUE;
        for (int k = -150; k <= 150; k++) {
            double shift = k * 0.001;
            List<Double> distances = new ArrayList<>();
            for (double[] r : readings) {
                double t = (r[0] - shift) / take.tempo - window / 2;  // window start in the take, in hops
                int i = (int) Math.floor(t / 0.01);
                if (i < 0 || i + 1 >= contour.length || Float.isNaN(contour[i]) || Float.isNaN(contour[i + 1])) continue;
                double f = t / 0.01 - i;
                double expected = contour[i] * (1 - f) + contour[i + 1] * f;
                distances.add(Math.min(Math.abs(r[1] - expected), 1.0));
            }
            if (distances.size() < 20) continue;
            distances.sort(null);
            double cost = 0;
            for (double d : distances) cost += d;
            cost /= distances.size();
            if (cost < bestCost) {
                bestCost = cost;
                bestShift = shift;
            }
        }
        return bestShift * 1000.0;
    }
}
