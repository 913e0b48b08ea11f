package com.quavora.app.demo;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

import com.quavora.app.audio.NativeEngine;

/**
 * The computer-keyboard piano: the demo arms the keyboard for the engine and forwards key events the
 * way the application's toolkit does (physical keys as Linux evdev codes, the window, the modifiers),
 * plays a tune and a chord on the loaded piano, renders them offline and measures the pitch of every
 * note it played; it also shows which events pass on to the application.
 */
final class KeysDemo {
    // Linux evdev codes of the keys the demo presses.
    static final int KEY_Z = 44, KEY_X = 45, KEY_C = 46, KEY_V = 47, KEY_B = 48, KEY_A = 30;
    static final int KEY_RIGHTBRACE = 27;
    static final int SHIFT = 0x20000, COMMAND = 0x100000;
    static final long WINDOW = 0x5100;

    /** The tune: "Ode to Joy" from the bottom row with the lowest note at C4. */
    static final String TUNE = "CCVBBVCXZZXCCXX";
    static final double NOTE_SECONDS = 0.3, GAP_SECONDS = 0.05;

    private final PrintStream out;
    private final Demo demo;
    private final int rate;
    private final List<float[]> audio = new ArrayList<>();
    private int frames;

    KeysDemo(Demo demo, PrintStream out, int rate) {
        this.demo = demo;
        this.out = out;
        this.rate = rate;
    }

    private static int code(char key) {
        return switch (key) {
            case 'Z' -> KEY_Z;
            case 'X' -> KEY_X;
            case 'C' -> KEY_C;
            case 'V' -> KEY_V;
            case 'B' -> KEY_B;
            default -> throw new IllegalArgumentException("no key " + key);
        };
    }

    private static boolean event(int code, boolean down, int modifiers) {
        return NativeEngine.nativeKeysEvent(code, down, WINDOW, modifiers, false);
    }

    /** Renders `seconds` of the engine into the recording; returns the frame where they start. */
    private int render(long engine, double seconds) {
        int n = (int) Math.round(seconds * rate);
        float[] buffer = new float[2 * n];
        NativeEngine.nativeRender(engine, buffer, n);
        audio.add(buffer);
        int start = frames;
        frames += n;
        return start;
    }

    void play(long engine, Path dir) throws IOException {
        NativeEngine.nativePause(engine);
        render(engine, 1.0); // whatever still sounds from the mix fades out first
        audio.clear();
        frames = 0;

        boolean armed = NativeEngine.nativeKeysArm(engine, true, 60);
        out.printf("  nativeKeysArm(lowest 60): %s; lowest note %d%n", armed, NativeEngine.nativeKeysLowest());
        demo.expect("keys", armed && NativeEngine.nativeKeysLowest() == 60, "arming gave lowest note " + NativeEngine.nativeKeysLowest());

        // The tune, one key at a time, each held for NOTE_SECONDS.
        int[] starts = new int[TUNE.length()];
        int[] expected = new int[TUNE.length()];
        int swallowed = 0;
        for (int i = 0; i < TUNE.length(); i++) {
            int code = code(TUNE.charAt(i));
            if (event(code, true, 0)) swallowed++;
            long[] held = NativeEngine.nativeKeysHeld();
            expected[i] = held[0] != 0 ? Long.numberOfTrailingZeros(held[0]) : 64 + Long.numberOfTrailingZeros(held[1]);
            starts[i] = render(engine, NOTE_SECONDS);
            if (event(code, false, 0)) swallowed++;
            render(engine, GAP_SECONDS);
        }
        float[] mono = mono();
        out.println("  key  note held  measured (median MIDI over the held part)");
        List<String> wrong = new ArrayList<>();
        StringBuilder line = new StringBuilder();
        for (int i = 0; i < TUNE.length(); i++) {
            double measured = medianPitch(mono, starts[i] + rate / 20, starts[i] + (int) (NOTE_SECONDS * rate));
            if (i < 5) out.printf("  %c    %-9s %s%n", TUNE.charAt(i), Song.noteName(expected[i]),
                    Double.isNaN(measured) ? "no pitch" : String.format("%.2f", measured));
            line.append(Song.noteName(expected[i])).append(i + 1 < TUNE.length() ? " " : "");
            if (Double.isNaN(measured) || Math.abs(measured - expected[i]) > 0.3) wrong.add(TUNE.charAt(i) + "@" + i);
        }
        out.printf("  ... %d key presses in all (%s): %s%n", TUNE.length(), TUNE, line);
        out.printf("  %d of %d key events swallowed; notes measured off their key's pitch: %s%n", swallowed,
                2 * TUNE.length(), wrong.isEmpty() ? "none" : wrong);
        demo.put("keys.tune", line.toString());
        demo.put("keys.tune_wrong_notes", wrong.toString());
        int[] wanted = {64, 64, 65, 67, 67, 65, 64, 62, 60, 60, 62, 64, 64, 62, 62};
        demo.expect("keys", Arrays.equals(expected, wanted), "the tune's keys held " + Arrays.toString(expected));
        demo.expect("keys", swallowed == 2 * TUNE.length(), "only " + swallowed + " key events were swallowed");
        demo.expect("keys", wrong.isEmpty(), "notes measured off their key's pitch: " + wrong);

        // An octave up, a C major chord held with three keys.
        boolean up = event(KEY_RIGHTBRACE, true, 0);
        event(KEY_RIGHTBRACE, false, 0);
        for (int code : new int[] {KEY_Z, KEY_C, KEY_B}) event(code, true, 0);
        long[] chord = NativeEngine.nativeKeysHeld();
        int chordStart = render(engine, 1.0);
        for (int code : new int[] {KEY_Z, KEY_C, KEY_B}) event(code, false, 0);
        render(engine, 0.6);
        List<Integer> chordNotes = notes(chord);
        float chordPeak = peak(mono(), chordStart, chordStart + rate);
        out.printf("  ] (octave up): swallowed %s, lowest note %d; chord Z C B holds %s (nativeKeysHeld %s), peak %.3f%n", up,
                NativeEngine.nativeKeysLowest(), names(chordNotes), Arrays.toString(chord), chordPeak);
        demo.put("keys.chord", names(chordNotes));
        demo.expect("keys", NativeEngine.nativeKeysLowest() == 72 && chordNotes.equals(List.of(72, 76, 79)) && chordPeak > 0.05,
                "the chord an octave up held " + chordNotes + " with peak " + chordPeak);

        // Events that are not the keyboard's pass on to the application.
        boolean command = event(KEY_Z, true, COMMAND);
        boolean letter = event(KEY_A, true, 0);
        boolean otherWindow = NativeEngine.nativeKeysEvent(KEY_Z, true, WINDOW + 1, 0, false);
        boolean shift = event(KEY_X, true, SHIFT);
        event(KEY_X, false, 0);
        out.printf("  passed on: Command-Z %s, A (no note) %s, Z in another window %s; Shift-X played %s%n", !command,
                !letter, !otherWindow, shift);
        demo.expect("keys", !command && !letter && !otherWindow && shift, "an event was swallowed or passed on wrongly");

        boolean disarmed = NativeEngine.nativeKeysArm(engine, false, 0);
        boolean after = event(KEY_Z, true, 0);
        event(KEY_Z, false, 0);
        render(engine, 0.5);
        out.printf("  nativeKeysArm(disarm): %s; a key-down afterwards %s%n", disarmed, after ? "was swallowed" : "passes on");
        demo.expect("keys", disarmed && !after, "the disarmed keyboard still swallowed a key-down");

        float[] all = interleaved();
        Wav.write(dir.resolve("keys.wav"), all, all.length, 2, rate);
        out.printf("  wrote keys.wav (%.2f s, stereo, %d Hz)%n", (double) frames / rate, rate);
        demo.put("keys.seconds", String.format("%.3f", (double) frames / rate));
    }

    /** The median MIDI pitch of the analysis hops whose windows lie within [from, to), NaN without any. */
    private double medianPitch(float[] mono, int from, int to) {
        float[] part = Arrays.copyOfRange(mono, from, Math.min(to, mono.length));
        float[] track = NativeEngine.nativeAnalyzePitch(part, rate, 0.01, 0.8f, -50f);
        double[] voiced = new double[track.length];
        int n = 0;
        for (float v : track) if (!Float.isNaN(v)) voiced[n++] = v;
        if (n == 0) return Double.NaN;
        Arrays.sort(voiced, 0, n);
        return voiced[n / 2];
    }

    private float[] interleaved() {
        float[] all = new float[2 * frames];
        int at = 0;
        for (float[] b : audio) {
            System.arraycopy(b, 0, all, at, b.length);
            at += b.length;
        }
        return all;
    }

    private float[] mono() {
        float[] all = interleaved();
        float[] left = new float[frames];
        for (int i = 0; i < frames; i++) left[i] = all[2 * i];
        return left;
    }

    private static float peak(float[] v, int from, int to) {
        float p = 0;
        for (int i = from; i < Math.min(to, v.length); i++) p = Math.max(p, Math.abs(v[i]));
        return p;
    }

    private static List<Integer> notes(long[] words) {
        List<Integer> list = new ArrayList<>();
        for (int n = 0; n < 128; n++)
            if ((words[n / 64] >>> (n % 64) & 1L) != 0) list.add(n);
        return list;
    }

    private static String names(List<Integer> notes) {
        List<String> names = new ArrayList<>();
        for (int n : notes) names.add(Song.noteName(n));
        return String.join(" ", names);
    }
}
