package com.quavora.app.demo;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import com.quavora.app.audio.NativeEngine;

/**
 * Lyrics transcription: a verse of the song's lyrics, spoken by espeak-ng over the backing track
 * at 16 kHz mono, transcribed by nativeTranscribe with a Whisper model that the user gives. Without
 * a model the library can only answer that it has none, and that answer is what is shown.
 */
final class Lyrics {
    static final String VERSE = "Sing with me tonight, under silver light. Every note you find will carry you home.";
    static final int RATE = 16000; // the rate transcription works at
    static final double VERSE_START = 2.0; // after the count-in bar

    /** What the step got from the library. */
    static final class Result {
        String model = "";
        String document = "";
        double seconds;
        double audioSeconds;
        int progress;
        int performanceCores;
        final List<Word> words = new ArrayList<>();
        int segments;
        int lyricWordsHeard;
        int lyricWords;
        String problem; // why the verse could not be made, or null

        boolean failed() {
            return document.startsWith("!");
        }
    }

    record Word(double t0, double t1, String text) {}

    private Lyrics() {}

    static Result run(PrintStream out, Path dir, Song song, String model) throws IOException, InterruptedException {
        Result result = new Result();
        result.model = model == null ? "" : model;
        result.performanceCores = NativeEngine.nativePerformanceCores();
        out.println("  performance cores (nativePerformanceCores): " + result.performanceCores);

        float[] verse = verseOverBacking(dir, song, result);
        result.audioSeconds = verse.length / (double) RATE;
        if (result.problem != null) out.println("  " + result.problem);
        else out.printf(Locale.ROOT, "  verse.wav: \"%s\" spoken by espeak-ng over the backing track, %.1f s at %d Hz mono%n",
                VERSE, result.audioSeconds, RATE);

        // The run is synchronous; its progress is polled from here while a worker runs it.
        AtomicReference<String> document = new AtomicReference<>();
        float[] samples = verse;
        Thread worker = new Thread(() -> document.set(NativeEngine.nativeTranscribe(result.model, samples, "auto")),
                "transcription");
        long start = System.nanoTime();
        worker.start();
        Progress progress = new Progress(out, "nativeTranscribe");
        while (worker.isAlive()) {
            progress.update(NativeEngine.nativeTranscribeProgress(), 100);
            worker.join(100);
        }
        result.seconds = (System.nanoTime() - start) / 1e9;
        result.progress = NativeEngine.nativeTranscribeProgress();
        result.document = document.get() == null ? "" : document.get();
        Files.writeString(dir.resolve("transcript.json"), result.document, StandardCharsets.UTF_8);

        if (result.failed()) {
            out.println("  nativeTranscribe answered: " + result.document);
            if (result.model.isEmpty()) {
                out.println("  No Whisper model was given, so nothing was transcribed. Give one with");
                out.println("  --whisper-model PATH or QUAVORA_WHISPER_MODEL=PATH (a ggml model such as ggml-base.en.bin;");
                out.println("  the README says where to get one).");
            }
            return result;
        }
        parse(result);
        out.printf(Locale.ROOT, "  transcribed in %.2f s (progress %d%%): %d segments, %d words%n", result.seconds,
                result.progress, result.segments, result.words.size());
        StringBuilder line = new StringBuilder();
        for (Word w : result.words) {
            String item = String.format(Locale.ROOT, "%s [%.2f-%.2f]", w.text, w.t0, w.t1);
            if (line.length() + item.length() > 96) {
                out.println("   " + line);
                line.setLength(0);
            }
            line.append(' ').append(item);
        }
        if (line.length() > 0) out.println("   " + line);
        out.printf(Locale.ROOT, "  lyric words heard: %d of %d%n", result.lyricWordsHeard, result.lyricWords);
        return result;
    }

    /** The verse spoken by espeak-ng, mixed over the song's backing track at 16 kHz mono. */
    private static float[] verseOverBacking(Path dir, Song song, Result result) throws IOException, InterruptedException {
        float[] chords = song.renderChords(RATE);
        float[] bass = song.renderBass(RATE);
        float[] drums = song.renderDrums(RATE);
        int n = bass.length;
        float[] mix = new float[n];
        for (int i = 0; i < n; i++) mix[i] = 0.12f * (0.5f * (chords[2 * i] + chords[2 * i + 1]) + bass[i] + 0.5f * (drums[2 * i] + drums[2 * i + 1]));

        Path spoken = dir.resolve("verse-spoken.wav");
        Path log = dir.resolve("verse-spoken.log");
        float[] voice = null;
        try {
            ProcessBuilder builder = new ProcessBuilder("espeak-ng", "-v", "en-us", "-s", "140", "-w", spoken.toString(), VERSE)
                    .redirectErrorStream(true).redirectOutput(log.toFile());
            // A sanitizer runtime preloaded into this JVM (the sanitized test
            // runs) is not for the tools it starts: espeak-ng hangs under it.
            builder.environment().remove("LD_PRELOAD");
            Process p = builder.start();
            if (!p.waitFor(60, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                result.problem = "espeak-ng did not finish; the backing track alone is transcribed";
            } else if (p.exitValue() != 0) {
                result.problem = "espeak-ng exited with " + p.exitValue() + " (" + Files.readString(log).trim() + ")";
            } else {
                voice = readMonoWav(spoken);
            }
        } catch (IOException e) {
            result.problem = "espeak-ng is not available (" + e.getMessage() + "); the backing track alone is transcribed";
        } finally {
            Files.deleteIfExists(log);
        }
        int spokenRate = voice != null ? sampleRateOf(spoken) : RATE;
        Files.deleteIfExists(spoken);
        if (voice != null) {
            float[] voice16 = resample(voice, spokenRate, RATE);
            int offset = (int) (VERSE_START * RATE);
            int length = Math.max(n, offset + voice16.length + RATE / 2);
            float[] longer = new float[length];
            System.arraycopy(mix, 0, longer, 0, n);
            mix = longer;
            for (int i = 0; i < voice16.length; i++) mix[offset + i] += 0.8f * voice16[i];
        }
        Wav.writeMono(dir.resolve("verse.wav"), mix, RATE);
        return mix;
    }

    /** Reads a 16-bit PCM WAV file (one channel, or the first of several). */
    static float[] readMonoWav(Path path) throws IOException {
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(path)).order(ByteOrder.LITTLE_ENDIAN);
        int channels = 1;
        int bits = 16;
        b.position(12);
        while (b.remaining() >= 8) {
            int id = b.getInt();
            int size = b.getInt();
            if (id == 0x20746d66) { // "fmt "
                int at = b.position();
                b.getShort();
                channels = b.getShort();
                b.getInt();
                b.getInt();
                b.getShort();
                bits = b.getShort();
                b.position(at + size);
            } else if (id == 0x61746164) { // "data"
                if (bits != 16 || channels < 1) throw new IOException("not 16-bit PCM: " + path);
                int frames = Math.min(size, b.remaining()) / (2 * channels);
                float[] out = new float[frames];
                for (int i = 0; i < frames; i++) {
                    out[i] = b.getShort(b.position() + 2 * channels * i) / 32768f;
                }
                return out;
            } else {
                b.position(Math.min(b.limit(), b.position() + size + (size & 1)));
            }
        }
        throw new IOException("no audio in " + path);
    }

    static int sampleRateOf(Path path) throws IOException {
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(path), 0, 44).order(ByteOrder.LITTLE_ENDIAN);
        return b.getInt(24);
    }

    /** Windowed-sinc resampling, low-passed below the lower Nyquist frequency. */
    static float[] resample(float[] in, int from, int to) {
        if (from == to) return in.clone();
        double ratio = (double) to / from;
        double cutoff = 0.9 * Math.min(1.0, ratio); // of the input's Nyquist
        int taps = 24;
        int n = (int) Math.floor(in.length * ratio);
        float[] out = new float[n];
        for (int j = 0; j < n; j++) {
            double centre = j / ratio;
            int first = (int) Math.floor(centre) - taps;
            double sum = 0;
            for (int k = first; k <= first + 2 * taps; k++) {
                if (k < 0 || k >= in.length) continue;
                double x = k - centre;
                double sinc = x == 0 ? 1 : Math.sin(Math.PI * cutoff * x) / (Math.PI * cutoff * x);
                double window = 0.5 + 0.5 * Math.cos(Math.PI * x / (taps + 1));
                sum += in[k] * cutoff * sinc * window;
            }
            out[j] = (float) sum;
        }
        return out;
    }

    private static final Pattern SEGMENT = Pattern.compile("\\{\"t0\":([0-9.]+),\"t1\":([0-9.]+),\"words\":\\[");
    private static final Pattern WORD = Pattern.compile("\\{\"t0\":([0-9.]+),\"t1\":([0-9.]+),\"w\":\"((?:[^\"\\\\]|\\\\.)*)\"\\}");

    /** Reads the segments and words of the document. */
    private static void parse(Result result) {
        Matcher s = SEGMENT.matcher(result.document);
        while (s.find()) result.segments++;
        Matcher m = WORD.matcher(result.document);
        while (m.find())
            result.words.add(new Word(Double.parseDouble(m.group(1)), Double.parseDouble(m.group(2)), unescape(m.group(3))));
        List<String> heard = new ArrayList<>();
        for (Word w : result.words) heard.add(plain(w.text));
        for (String lyric : VERSE.split(" ")) {
            result.lyricWords++;
            if (heard.remove(plain(lyric))) result.lyricWordsHeard++;
        }
    }

    private static String plain(String word) {
        return word.toLowerCase(Locale.ROOT).replaceAll("[^\\p{L}\\p{N}']", "");
    }

    static String unescape(String s) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c != '\\' || i + 1 >= s.length()) {
                b.append(c);
                continue;
            }
            char e = s.charAt(++i);
            switch (e) {
                case 'n' -> b.append('\n');
                case 't' -> b.append('\t');
                case 'r' -> b.append('\r');
                case 'u' -> {
                    b.append((char) Integer.parseInt(s.substring(i + 1, Math.min(s.length(), i + 5)), 16));
                    i += 4;
                }
                default -> b.append(e);
            }
        }
        return b.toString();
    }
}
