package com.quavora.app.demo;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

import com.quavora.app.audio.NativeEngine;

/**
 * Makes a folder of piano-like recordings the engine's piano loads: one MP3 every three semitones,
 * named C, Ds, Fs, A and the octave (C4 is middle C). Each recording is synthesised as a WAV file and
 * encoded with the lame command; without it, with the library's own MP3 encoder.
 */
final class PianoFolder {
    private static final String[] NAMES = {"C", "Ds", "Fs", "A"};
    private static final int[] STEPS = {0, 3, 6, 9};
    private static final String[] LAME_LIBRARIES = {
        "/usr/lib/x86_64-linux-gnu/libmp3lame.so.0", "/usr/lib/aarch64-linux-gnu/libmp3lame.so.0",
        "/usr/lib64/libmp3lame.so.0", "/usr/lib/libmp3lame.so.0"};

    /** What was made: MP3 files written, and how (or why not). */
    static final class Result {
        final List<Path> files = new ArrayList<>();
        final List<String> problems = new ArrayList<>();
        String encoder = "none";
    }

    private PianoFolder() {}

    static Result make(Path folder, int firstOctave, int lastOctave, int rate, Progress progress) throws IOException {
        Files.createDirectories(folder);
        Path staging = Files.createTempDirectory(folder.getParent(), "piano-wav");
        Result result = new Result();
        int total = (lastOctave - firstOctave + 1) * NAMES.length;
        int done = 0;
        Boolean lameWorks = null;
        try {
            for (int octave = firstOctave; octave <= lastOctave; octave++) {
                for (int j = 0; j < NAMES.length; j++) {
                    int midi = 12 * (octave + 1) + STEPS[j];
                    String name = NAMES[j] + octave;
                    Path wav = staging.resolve(name + ".wav");
                    Path mp3 = folder.resolve(name + ".mp3");
                    Wav.writeMono(wav, tone(midi, rate), rate);
                    String problem = null;
                    if (lameWorks == null || lameWorks) {
                        problem = lame(wav, mp3);
                        if (lameWorks == null) lameWorks = problem == null;
                        if (lameWorks) result.encoder = "lame command";
                    }
                    if (!lameWorks) {
                        problem = encodeInLibrary(wav, mp3);
                        if (problem == null) result.encoder = "nativeEncodeMp3";
                    }
                    if (problem == null && Files.size(mp3) > 0) result.files.add(mp3);
                    else result.problems.add(name + ".mp3: " + (problem != null ? problem : "empty file"));
                    progress.update(++done, total);
                }
            }
        } finally {
            try (var walk = Files.list(staging)) {
                for (Path p : (Iterable<Path>) walk::iterator) Files.deleteIfExists(p);
            }
            Files.deleteIfExists(staging);
        }
        return result;
    }

    /** A struck string: slightly inharmonic partials, two detuned strings, higher partials dying faster. */
    static float[] tone(int midi, int rate) {
        double f = Song.hz(midi);
        int n = (int) (3.0 * rate);
        float[] out = new float[n];
        double inharmonicity = 0.0004;
        for (int k = 1; k <= 14; k++) {
            double fk = k * f * Math.sqrt(1 + inharmonicity * k * k);
            if (fk > 0.45 * rate) break;
            double amp = 0.5 / Math.pow(k, 1.3);
            double decay = 1.2 + 0.7 * k + f / 400.0;
            for (int s = 0; s < 2; s++) {
                double detune = s == 0 ? 0.9995 : 1.0005;
                // A decaying sine by recurrence: y[i] = 2 r cos(w) y[i-1] - r^2 y[i-2].
                double w = 2 * Math.PI * fk * detune / rate;
                double r = Math.exp(-decay / rate);
                double c = 2 * r * Math.cos(w);
                double y1 = 0, y2 = -amp * Math.sin(w) / r; // y[0] and y[-1] of amp r^i sin(w i)
                for (int i = 0; i < n; i++) {
                    out[i] += (float) y1;
                    double y = c * y1 - r * r * y2;
                    y2 = y1;
                    y1 = y;
                }
            }
        }
        for (int i = 0; i < n; i++) {
            double t = (double) i / rate;
            double attack = Math.min(1.0, t / 0.002);
            double tail = Math.min(1.0, (n - i) / (0.05 * rate));
            out[i] *= (float) (0.4 * attack * tail);
        }
        return out;
    }

    private static String lame(Path wav, Path mp3) {
        try {
            Process p = new ProcessBuilder("lame", "--quiet", "-b", "128", wav.toString(), mp3.toString())
                    .redirectErrorStream(true).start();
            byte[] text = p.getInputStream().readAllBytes();
            if (!p.waitFor(60, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                return "lame did not finish";
            }
            if (p.exitValue() != 0) return "lame exited with " + p.exitValue() + ": " + new String(text).trim();
            return null;
        } catch (IOException e) {
            return "lame not available (" + e.getMessage() + ")";
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return "interrupted";
        }
    }

    private static String encodeInLibrary(Path wav, Path mp3) {
        for (String library : LAME_LIBRARIES) {
            if (!Files.exists(Path.of(library))) continue;
            int code = NativeEngine.nativeEncodeMp3(wav.toString(), mp3.toString(), 128, library);
            return code == 0 ? null : "nativeEncodeMp3 returned " + code;
        }
        return "no lame command and no libmp3lame found";
    }
}
