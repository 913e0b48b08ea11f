package com.quavora.app.demo;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

import com.quavora.app.audio.NativeEngine;

/**
 * A singer's practice session, headless, through the native engine: makes a song of its own, decodes
 * its stems into cache files, loads a piano folder, renders a practice mix offline at another tempo
 * and key with the guide piano and click, analyses a sung take and draws it against the chart, and
 * plays the take back in the mix with a voice effect, and runs the engine live for a few seconds. Every figure printed comes from what the library returned.
 *
 * Arguments: [--out DIR] [--short] [--live SECONDS] [--whisper-model PATH] [--check[=GROUPS]].
 * --short makes a 10 s song; --whisper-model (or QUAVORA_WHISPER_MODEL) names a Whisper model for
 * the lyrics transcription; --check ends with exit status 1 when a result is not what a working
 * library gives, for every group of results or for the comma-separated GROUPS (engine, files, piano,
 * mix, pitch, voice, live, capture, export, video, camera, keys, transcribe).
 */
public final class Demo {
    static final int RATE = 48000;
    static final double TEMPO = 0.85;
    static final double SEMITONES = 2.0;
    static final double HOP = 0.02;
    static final int VALUES_PER_SECOND = 50;
    static final List<String> ALL_GROUPS = List.of("engine", "files", "piano", "mix", "pitch", "voice", "live", "capture", "export", "video", "camera", "keys", "transcribe");

    private final PrintStream out;
    private final Map<String, String> summary = new LinkedHashMap<>();
    private final List<String> failedChecks = new ArrayList<>();
    private final Path dir;
    private final boolean shortRun;
    private final double liveSeconds;
    private final String whisperModel;

    private Demo(PrintStream out, Path dir, boolean shortRun, double liveSeconds, String whisperModel) {
        this.out = out;
        this.dir = dir;
        this.shortRun = shortRun;
        this.liveSeconds = liveSeconds;
        this.whisperModel = whisperModel;
    }

    public static void main(String[] args) throws Exception {
        Locale.setDefault(Locale.ROOT);
        Path dir = Path.of(System.getProperty("user.dir"), "quavora-demo");
        boolean shortRun = false;
        java.util.Set<String> check = null;
        double live = -1;
        String whisperModel = System.getenv("QUAVORA_WHISPER_MODEL");
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--out" -> dir = Path.of(value(args, ++i, "--out"));
                case "--short" -> shortRun = true;
                case "--check" -> check = new java.util.LinkedHashSet<>(ALL_GROUPS);
                case "--live" -> live = Double.parseDouble(value(args, ++i, "--live"));
                case "--whisper-model" -> whisperModel = value(args, ++i, "--whisper-model");
                default -> {
                    if (args[i].startsWith("--check=")) {
                        check = new java.util.LinkedHashSet<>(List.of(args[i].substring(8).split(",")));
                        if (ALL_GROUPS.containsAll(check)) continue;
                    }
                    System.err.println("unknown argument: " + args[i]);
                    System.err.println("usage: Demo [--out DIR] [--short] [--live SECONDS] [--whisper-model PATH] [--check[=" + String.join(",", ALL_GROUPS) + "]]");
                    System.exit(2);
                }
            }
        }
        if (live < 0) live = shortRun ? 1.5 : 4.0;
        // UTF-8 whatever the locale: the overview and the cent signs are not ASCII.
        PrintStream out = new PrintStream(new FileOutputStream(FileDescriptor.out), true, StandardCharsets.UTF_8);
        Demo demo = new Demo(out, dir.toAbsolutePath().normalize(), shortRun, live, whisperModel);
        demo.run();
        if (check != null) {
            List<String> failed = demo.failures(check);
            for (String f : demo.failedChecks)
                out.println((failed.contains(f) ? "check failed: " : "not checked: ") + f);
            if (!failed.isEmpty()) System.exit(1);
            out.println("check (" + String.join(",", check) + "): every result is as expected");
        }
    }

    private static String value(String[] args, int i, String name) {
        if (i >= args.length) {
            System.err.println(name + " needs a value");
            System.exit(2);
        }
        return args[i];
    }

    private void run() throws Exception {
        Files.createDirectories(dir);
        out.println("Quavora demo: a practice session on a song of its own");
        out.println("  output folder:  " + dir);
        out.println("  Java runtime:   " + System.getProperty("java.home") + " (" + System.getProperty("java.version") + ")");
        String appPath = System.getProperty("quavora.app-path");
        out.println("  started by:     " + (appPath != null ? appPath : "java directly (no Launcher)"));
        put("runtime.java_home", System.getProperty("java.home"));
        put("launcher.app_path", appPath != null ? appPath : "none");

        long engine = NativeEngine.nativeCreate(RATE);
        String library = loadedLibrary("libquavora_audio");
        out.println("  native library: " + library);
        out.printf("  engine:         %s at %d Hz%n", engine != 0 ? "created" : "NOT created (null handle)", RATE);
        put("runtime.native_library", library);
        expect("engine", engine != 0, "nativeCreate returned a null handle");
        try {
            Song song = new Song(shortRun);
            List<Path> caches = makeSong(song);
            List<PitchPicture.Strip> strips = waveforms(caches);
            int pianoNotes = piano(engine);
            practiceMix(engine, song, caches, pianoNotes);
            Singer take = singAndAnalyse(song, strips);
            new VoiceInTheMix(this, out, dir).run(song, caches, take);
            live(song, caches);
            if (LoopbackTiming.available()) new LoopbackTiming(this, out).run(take, song.seconds);
            heading("7. Export: the sung take as MP3, the session summary signed, a container block sealed");
            new ProjectExport(out, dir, this::put, this::expect).run(summary);
            new VideoDemo(this, out, dir).run(song);
            keys(engine);
            lyrics(song);
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
        writeSummary();
    }

    // ---- 1. The song and its cache files -------------------------------------------------------

    private List<Path> makeSong(Song song) throws IOException {
        heading("1. Song: " + song.bars + " bars at " + (int) Song.BPM + " bpm, " + fmt(song.seconds) + " s, "
                + song.noteTimes.length + " melody notes, " + song.tickTimes.length + " clicks");
        Path songDir = Files.createDirectories(dir.resolve("song"));
        Path cacheDir = Files.createDirectories(dir.resolve("cache"));
        int sourceRate = 44100; // the stems are CD-rate files; the cache is at the engine's rate
        String[] names = {"chords", "bass", "drums"};
        Progress progress = new Progress(out, "synthesising stems");
        float[][] audio = new float[3][];
        audio[0] = song.renderChords(sourceRate);
        progress.update(1, 3);
        audio[1] = song.renderBass(sourceRate);
        progress.update(2, 3);
        audio[2] = song.renderDrums(sourceRate);
        progress.update(3, 3);
        int[] channels = {2, 1, 2};
        writeChart(song, songDir.resolve("chart.csv"));
        out.println("  melody chart: song/chart.csv (" + song.noteTimes.length + " notes from "
                + Song.noteName(min(song.notePitches)) + " to " + Song.noteName(max(song.notePitches)) + ")");
        put("song.seconds", fmt(song.seconds));
        put("song.notes", song.noteTimes.length);
        put("song.clicks", song.tickTimes.length);

        List<Path> caches = new ArrayList<>();
        for (int s = 0; s < names.length; s++) {
            Path wav = songDir.resolve(names[s] + ".wav");
            Wav.write(wav, audio[s], audio[s].length, channels[s], sourceRate);
            Path cache = cacheDir.resolve(names[s] + ".qpcm");
            long t0 = System.nanoTime();
            int code = NativeEngine.nativeDecode(wav.toString(), cache.toString(), RATE);
            double took = (System.nanoTime() - t0) / 1e9;
            String header = Files.exists(cache) ? cacheHeader(cache) : "no cache file";
            out.printf("  %-7s song/%s.wav (%d ch, %d Hz) -> nativeDecode %d %s in %.3f s; %s%n", names[s], names[s],
                    channels[s], sourceRate, code, decodeMeaning(code), took, header);
            put("decode." + names[s], code);
            put("cache." + names[s], header);
            caches.add(code == 0 ? cache : null);
            if (expect("files", code == 0, "nativeDecode of " + names[s] + " returned " + code)) {
                long frames = cacheFrames(cache);
                long wanted = Math.round(song.seconds * RATE);
                expect("files", Math.abs(frames - wanted) <= RATE / 100, names[s] + " cache holds " + frames + " frames, expected about " + wanted);
                expect("files", cacheChannels(cache) == channels[s], names[s] + " cache has " + cacheChannels(cache) + " channels");
            }
        }
        return caches;
    }

    private List<PitchPicture.Strip> waveforms(List<Path> caches) throws IOException {
        heading("Waveform overview (nativeWaveform, " + VALUES_PER_SECOND + " values a second; one character = 0.5 s)");
        String[] names = {"chords", "bass", "drums"};
        List<PitchPicture.Strip> strips = new ArrayList<>();
        for (int s = 0; s < names.length; s++) {
            Path cache = caches.get(s) != null ? caches.get(s) : dir.resolve("cache").resolve(names[s] + ".qpcm");
            float[] values = NativeEngine.nativeWaveform(cache.toString(), VALUES_PER_SECOND, 1 << 20);
            float peak = 0;
            for (float v : values) peak = Math.max(peak, v);
            out.printf("  %-7s %s%n", names[s], values.length == 0 ? "(no values returned)" : textOverview(values, VALUES_PER_SECOND / 2));
            out.printf("  %-7s %d values, peak %.3f%n", "", values.length, peak);
            put("waveform." + names[s], values.length + " values, peak " + fmt(peak));
            if (values.length > 0) strips.add(new PitchPicture.Strip(names[s], values, VALUES_PER_SECOND));
            if (caches.get(s) != null) {
                long bucket = RATE / VALUES_PER_SECOND;
                long expected = (cacheFrames(cache) + bucket - 1) / bucket;
                expect("files", Math.abs(values.length - expected) <= 1, names[s] + " overview has " + values.length + " values, expected " + expected);
                expect("files", peak > 0.05 && peak <= 1.0, names[s] + " overview peak " + peak);
            }
        }
        return strips;
    }

    // ---- 2. Piano folder and the practice mix --------------------------------------------------

    private int piano(long engine) throws IOException {
        heading("2. Piano folder: a recording every three semitones, as the engine's piano expects");
        Path folder = dir.resolve("piano");
        Progress progress = new Progress(out, "making piano recordings");
        PianoFolder.Result made = shortRun ? PianoFolder.make(folder, 3, 5, 44100, progress)
                                           : PianoFolder.make(folder, 2, 6, 44100, progress);
        for (String p : made.problems) out.println("  problem: " + p);
        out.printf("  piano/: %d MP3 files (C, Ds, Fs, A of each octave) encoded with %s%n", made.files.size(), made.encoder);
        long t0 = System.nanoTime();
        int loaded = NativeEngine.nativeLoadPiano(engine, folder.toString());
        out.printf("  nativeLoadPiano: %d recordings loaded in %.2f s%s%n", loaded, (System.nanoTime() - t0) / 1e9,
                loaded == 0 ? " (the guide melody uses the synthesised tone)" : "");
        put("piano.files", made.files.size());
        put("piano.encoder", made.encoder);
        put("piano.loaded", loaded);
        expect("piano", !made.files.isEmpty(), "no piano MP3 could be made");
        expect("piano", loaded == made.files.size(), "nativeLoadPiano loaded " + loaded + " of " + made.files.size() + " recordings");
        return loaded;
    }

    /** Gives an engine the session: the stems in slots 0 to 2, the chart, the clicks, the practice settings. */
    int loadSession(long engine, Song song, List<Path> caches, boolean print) {
        String[] names = {"chords", "bass", "drums"};
        float[] gains = {0.6f, 0.6f, 0.45f};
        int tracks = 0;
        for (int s = 0; s < caches.size(); s++) {
            boolean ok = caches.get(s) != null && NativeEngine.nativeSetTrack(engine, s, caches.get(s).toString());
            if (ok) tracks++;
            NativeEngine.nativeSetTrackGain(engine, s, gains[s]);
            if (print)
                out.printf("  track %d %-7s %s%n", s, names[s], caches.get(s) == null ? "skipped (no cache file)"
                        : ok ? "loaded" : "nativeSetTrack returned false");
        }
        NativeEngine.nativeSetDuration(engine, song.seconds);
        NativeEngine.nativeSetNotes(engine, song.noteTimes, song.noteDurations, song.notePitches);
        NativeEngine.nativeSetTicks(engine, song.tickTimes, song.tickKinds);
        NativeEngine.nativeSetPiano(engine, true, 0.45f);
        NativeEngine.nativeSetClick(engine, true, 0.3f);
        NativeEngine.nativeSetTempo(engine, TEMPO);
        NativeEngine.nativeSetSemitones(engine, SEMITONES);
        return tracks;
    }

    private void practiceMix(long engine, Song song, List<Path> caches, int pianoNotes) throws IOException {
        heading(String.format("3. Practice mix: tempo %.2f, %+.0f semitones, guide piano (%s) and click, rendered offline",
                TEMPO, SEMITONES, pianoNotes > 0 ? "sampled" : "synthesised"));
        int tracks = loadSession(engine, song, caches, true);
        put("mix.tracks", tracks);
        expect("mix", tracks == caches.size(), "only " + tracks + " of " + caches.size() + " tracks loaded");
        NativeEngine.nativeSeek(engine, 0.0);
        NativeEngine.nativePlay(engine);

        double expectedSeconds = song.seconds / TEMPO;
        int limit = (int) ((expectedSeconds + 3.0) * RATE);
        int block = 1024;
        float[] mix = new float[2 * (limit + block)];
        float[] buffer = new float[2 * block];
        int frames = 0;
        boolean ended = false;
        double busy = 0;
        Progress progress = new Progress(out, "rendering");
        while (frames < limit) {
            long t0 = System.nanoTime();
            NativeEngine.nativeRender(engine, buffer, block);
            busy += (System.nanoTime() - t0) / 1e9;
            System.arraycopy(buffer, 0, mix, 2 * frames, 2 * block);
            frames += block;
            progress.update(frames, (long) (expectedSeconds * RATE));
            if (NativeEngine.nativeConsumeEnded(engine)) {
                ended = true;
                break;
            }
        }
        if (!ended) progress.update(1, 1);
        double position = NativeEngine.nativePosition(engine);
        // The song's end is silence after the last played frame; trim the mix to the heard part.
        int heard = frames;
        while (heard > 0 && mix[2 * heard - 1] == 0f && mix[2 * heard - 2] == 0f) heard--;
        double peak = 0, square = 0;
        long bad = 0;
        for (int i = 0; i < 2 * heard; i++) {
            float v = mix[i];
            if (Float.isNaN(v) || Float.isInfinite(v)) bad++;
            else {
                peak = Math.max(peak, Math.abs(v));
                square += v * v;
            }
        }
        double rms = heard > 0 ? Math.sqrt(square / (2.0 * heard)) : 0;
        double audioSeconds = (double) frames / RATE;
        Path wav = dir.resolve("practice-mix.wav");
        Wav.Written written = Wav.write(wav, mix, 2 * heard, 2, RATE);
        out.printf("  nativeRender: %d frames (%.2f s of audio) in %.3f s of rendering: real-time factor %.1f%n",
                frames, audioSeconds, busy, audioSeconds / busy);
        out.printf("  song end reported: %s; position %.3f s; heard audio %.2f s (a %.2f s song at tempo %.2f lasts %.2f s)%n",
                ended, position, (double) heard / RATE, song.seconds, TEMPO, expectedSeconds);
        out.printf("  level: peak %.3f, RMS %.4f, %d samples clamped, %d not finite%n", peak, rms, written.clipped, bad);
        out.println("  wrote practice-mix.wav (stereo, 16 bit, " + RATE + " Hz)");
        put("mix.frames_rendered", frames);
        put("mix.seconds_heard", fmt((double) heard / RATE));
        put("mix.ended", ended);
        put("mix.real_time_factor", fmt(audioSeconds / busy));
        put("mix.peak", fmt(peak));
        put("mix.rms", fmt(rms));
        put("mix.clamped", written.clipped);
        expect("mix", ended, "the song's end was not reported within " + fmt((double) limit / RATE) + " s of rendering");
        expect("mix", Math.abs((double) heard / RATE - expectedSeconds) < 0.25, "the mix lasts " + fmt((double) heard / RATE)
                + " s, expected about " + fmt(expectedSeconds));
        expect("mix", bad == 0 && rms > 0.01, "the mix is silent or not finite (RMS " + rms + ", " + bad + " bad samples)");
        expect("mix", written.clipped < heard / 1000 + 1, written.clipped + " samples of the mix were clamped");
    }

    // ---- 3. The sung take, its analysis and the picture ---------------------------------------

    private Singer singAndAnalyse(Song song, List<PitchPicture.Strip> strips) throws IOException {
        heading("4. Sung take: the transposed melody at the practice tempo, with vibrato, breaths and some notes off");
        Progress progress = new Progress(out, "singing");
        Singer take = new Singer(song, TEMPO, SEMITONES, RATE);
        progress.update(1, 1);
        Wav.writeMono(dir.resolve("sung-take.wav"), take.samples, RATE);
        out.printf("  wrote sung-take.wav (%.2f s, mono, %d Hz)%n", (double) take.samples.length / RATE, RATE);

        long t0 = System.nanoTime();
        float[] track = NativeEngine.nativeAnalyzePitch(take.samples, RATE, HOP, 0.9f, -45f);
        double took = (System.nanoTime() - t0) / 1e9;
        int voiced = 0;
        for (float v : track) if (!Float.isNaN(v)) voiced++;
        int window = 4096;
        int expectedValues = take.samples.length > window ? (int) ((take.samples.length - window) / (HOP * RATE)) + 1 : 0;
        out.printf("  nativeAnalyzePitch (hop %.0f ms, clarity 0.9, gate -45 dB): %d values in %.2f s, %d voiced%n",
                HOP * 1000, track.length, took, voiced);
        put("pitch.values", track.length);
        put("pitch.voiced", voiced);
        expect("pitch", track.length == expectedValues, "nativeAnalyzePitch gave " + track.length + " values, expected " + expectedValues);

        NoteScore score = new NoteScore(song, take, track, HOP);
        out.println("  note  song s  chart  sung as  intended  measured  mean |error|  hops");
        double totalAbs = 0;
        int measured = 0;
        List<Integer> off = new ArrayList<>(), intendedOff = new ArrayList<>();
        for (int k = 0; k < score.notes; k++) {
            int sungAs = song.notePitches[k] + (int) SEMITONES;
            boolean meant = Math.abs(take.intendedCents[k]) >= NoteScore.OFF_CENTS;
            if (meant) intendedOff.add(k);
            if (score.off(k)) off.add(k);
            if (score.measured(k)) {
                totalAbs += score.meanAbsCents[k];
                measured++;
            }
            out.printf("  %4d  %6.2f  %-5s  %-7s  %+5.0f ¢   %s  %s  %4d%s%n", k, song.noteTimes[k],
                    Song.noteName(song.notePitches[k]), Song.noteName(sungAs), take.intendedCents[k],
                    score.measured(k) ? String.format("%+6.1f ¢", score.meanCents[k]) : "     -  ",
                    score.measured(k) ? String.format("%9.1f ¢  ", score.meanAbsCents[k]) : "        -    ",
                    score.voicedHops[k], score.off(k) ? "  OFF " + (score.meanCents[k] > 0 ? "(sharp)" : "(flat)") : "");
            put("pitch.note." + k, score.measured(k) ? fmt(score.meanAbsCents[k]) + " abs, " + fmt(score.meanCents[k])
                    + " signed, " + score.voicedHops[k] + " hops" : "not measured");
        }
        double meanAbs = measured > 0 ? totalAbs / measured : Double.NaN;
        out.printf("  %d of %d notes measured; mean absolute error over them %.1f cents; off pitch: %s (sung off on purpose: %s)%n",
                measured, score.notes, meanAbs, off, intendedOff);
        put("pitch.notes_measured", measured);
        put("pitch.mean_abs_cents", fmt(meanAbs));
        put("pitch.off_notes", off.toString());
        put("pitch.intended_off_notes", intendedOff.toString());
        expect("pitch", measured == score.notes, "only " + measured + " of " + score.notes + " notes have a pitch measurement");
        expect("pitch", off.equals(intendedOff), "notes found off pitch " + off + " differ from those sung off " + intendedOff);
        List<Integer> astray = new ArrayList<>();
        for (int k = 0; k < score.notes; k++)
            if (score.measured(k) && Math.abs(score.meanCents[k] - take.intendedCents[k]) > 12.0) astray.add(k);
        expect("pitch", astray.isEmpty(), "notes measured more than 12 cents from how they were sung: " + astray);

        Path png = dir.resolve("pitch.png");
        PitchPicture.draw(png, song, take, track, HOP, score, strips);
        out.printf("  wrote pitch.png (%d x %d): chart notes, sung line, waveform overviews%n", PitchPicture.WIDTH, PitchPicture.HEIGHT);
        put("picture", png.getFileName().toString());
        return take;
    }

    // ---- 4. Live under the audio device --------------------------------------------------------

    /**
     * Live on an engine of its own, as the application plays while another engine exports: the
     * offline render's output frames never reached a device, so they stay out of this clock.
     */
    private void live(Song song, List<Path> caches) throws InterruptedException {
        String nullAudio = System.getenv("QUAVORA_NULL_AUDIO");
        heading(String.format("6. Live for %.1f s (%s): start, play, microphone on, record, stop", liveSeconds,
                nullAudio != null && !nullAudio.isEmpty() ? "QUAVORA_NULL_AUDIO=" + nullAudio : "default audio devices"));
        long engine = NativeEngine.nativeCreate(RATE);
        expect("engine", engine != 0, "nativeCreate returned a null handle for the live engine");
        try {
            int tracks = loadSession(engine, song, caches, false);
            int piano = NativeEngine.nativeLoadPiano(engine, dir.resolve("piano").toString());
            out.printf("  a second engine: %d tracks, %d piano recordings, the chart and the clicks loaded%n", tracks, piano);
            live(engine);
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }

    private void live(long engine) throws InterruptedException {
        boolean started = NativeEngine.nativeStart(engine);
        out.printf("  nativeStart: %s; output device \"%s\", input device \"%s\"; latency out %.1f ms, in %.1f ms%n", started,
                NativeEngine.nativeActiveDevice(engine, false), NativeEngine.nativeActiveDevice(engine, true),
                NativeEngine.nativeOutputLatency(engine), NativeEngine.nativeInputLatency(engine));
        NativeEngine.nativeSeek(engine, 0.0);
        NativeEngine.nativePlay(engine);
        boolean mic = NativeEngine.nativeMicStart(engine);
        NativeEngine.nativeRecordStart(engine);
        out.printf("  nativeMicStart: %s; recording%n", mic);
        double[] buffer = new double[5 * 256];
        List<double[]> readings = new ArrayList<>();
        long t0 = System.nanoTime();
        Progress progress = new Progress(out, "live");
        long liveNanos = (long) (liveSeconds * 1e9);
        while (System.nanoTime() - t0 < liveNanos) {
            Thread.sleep(50);
            int n = NativeEngine.nativePollPitch(engine, buffer);
            for (int r = 0; r < n; r++) {
                double[] reading = new double[5];
                System.arraycopy(buffer, 5 * r, reading, 0, 5);
                readings.add(reading);
            }
            progress.update(Math.min(System.nanoTime() - t0, liveNanos), liveNanos);
        }
        double position = NativeEngine.nativePosition(engine);
        boolean playing = NativeEngine.nativePlaying(engine);
        NativeEngine.nativeRecordStop(engine);
        NativeEngine.nativePause(engine);
        double[] segments = NativeEngine.nativeTakeSegments(engine);
        float[] samples = NativeEngine.nativeTakeSamples(engine);
        float level = NativeEngine.nativeMicLevel(engine);
        double[] stats = NativeEngine.nativeAudioStats(engine);
        NativeEngine.nativeMicStop(engine);
        NativeEngine.nativeStop(engine);
        out.printf("  after %.1f s: playing %s, song position %.3f s (tempo %.2f)%n", liveSeconds, playing, position, TEMPO);
        if (stats.length == 5) {
            out.printf("  nativeAudioStats: %.0f dropouts, %.0f late render calls, render load median %.1f %% and maximum"
                    + " %.1f %% of the buffer's time (last 5 s), output buffer %.1f ms%n", stats[0], stats[1],
                    100 * stats[2], 100 * stats[3], stats[4]);
            put("live.dropouts", fmt(stats[0]));
            put("live.late_calls", fmt(stats[1]));
            put("live.render_load_median", fmt(stats[2]));
            put("live.render_load_max", fmt(stats[3]));
            put("live.output_buffer_ms", fmt(stats[4]));
        } else {
            out.printf("  nativeAudioStats: %d values%n", stats.length);
        }
        out.printf("  take: %d samples (%.2f s), %d segments, microphone level %.4f%n", samples.length,
                (double) samples.length / RATE, segments.length / 4, level);
        for (int s = 0; s + 3 < segments.length; s += 4)
            out.printf("    segment %d: take %.3f s = song %.3f s, tempo %.3f, %+.1f semitones%n", s / 4, segments[s],
                    segments[s + 1], segments[s + 2], segments[s + 3]);
        int voiced = 0, whilePlaying = 0;
        for (double[] r : readings) {
            if (!Double.isNaN(r[2])) voiced++;
            if (r[1] != 0) whilePlaying++;
        }
        out.printf("  pitch readings polled: %d (%d while playing, %d with a pitch)%n", readings.size(), whilePlaying, voiced);
        for (int i = 0; i < readings.size(); i++) {
            if (i >= 4 && i < readings.size() - 2) {
                if (i == 4) out.printf("    ... %d more ...%n", readings.size() - 6);
                continue;
            }
            double[] r = readings.get(i);
            out.printf("    song %.3f s, playing %s, midi %s, clarity %.3f, level %.5f%n", r[0], r[1] != 0,
                    Double.isNaN(r[2]) ? "none" : String.format("%.2f", r[2]), r[3], r[4]);
        }
        put("live.started", started);
        put("live.mic", mic);
        put("live.position", fmt(position));
        put("live.take_seconds", fmt((double) samples.length / RATE));
        put("live.segments", segments.length / 4);
        put("live.readings", readings.size());
        put("live.readings_voiced", voiced);
        expect("live", started, "nativeStart returned false");
        expect("capture", mic, "nativeMicStart returned false");
        expect("live", position > 0.3 * liveSeconds * TEMPO, "the song did not advance live (position " + position + ")");
        expect("capture", segments.length >= 4 && Math.abs(segments[2] - TEMPO) < 1e-9 && Math.abs(segments[3] - SEMITONES) < 1e-9,
                "the take has no segment at tempo " + TEMPO + " and " + SEMITONES + " semitones");
        expect("capture", samples.length > 0.3 * liveSeconds * RATE, "the live take holds only " + samples.length + " samples");
        expect("capture", !readings.isEmpty(), "no pitch reading was polled");
    }

    // ---- 10. The computer-keyboard piano ---------------------------------------------------------

    private void keys(long engine) throws IOException {
        heading("10. Keyboard piano: key events forwarded as the toolkit does, played on the loaded piano");
        new KeysDemo(this, out, RATE).play(engine, dir);
    }

    // ---- 11. Lyrics transcription ---------------------------------------------------------------

    private void lyrics(Song song) throws IOException, InterruptedException {
        boolean hasModel = whisperModel != null && !whisperModel.isEmpty();
        heading("11. Lyrics: a verse spoken over the backing track, transcribed "
                + (hasModel ? "with " + whisperModel : "(no Whisper model given)"));
        Lyrics.Result r = Lyrics.run(out, dir, song, hasModel ? whisperModel : "");
        put("transcribe.model", hasModel ? whisperModel : "none");
        put("transcribe.performance_cores", r.performanceCores);
        put("transcribe.audio_seconds", fmt(r.audioSeconds));
        put("transcribe.result", r.failed() ? r.document : r.words.size() + " words in " + r.segments + " segments");
        put("transcribe.progress", r.progress);
        expect("transcribe", r.performanceCores >= 1, "nativePerformanceCores returned " + r.performanceCores);
        if (!hasModel) {
            // The library's answer when it has no model to load.
            expect("transcribe", r.document.equals("!Could not load the Whisper model"),
                    "nativeTranscribe without a model answered " + r.document);
            return;
        }
        put("transcribe.seconds", fmt(r.seconds));
        put("transcribe.lyric_words_heard", r.lyricWordsHeard + " of " + r.lyricWords);
        expect("transcribe", r.document.startsWith("["), "nativeTranscribe failed: " + r.document);
        expect("transcribe", !r.words.isEmpty(), "no word was recognised in the verse");
        expect("transcribe", r.progress == 100, "progress after the run is " + r.progress);
        boolean within = true;
        for (Lyrics.Word w : r.words) within &= w.t0() <= w.t1() && w.t1() <= r.audioSeconds + 0.01;
        expect("transcribe", within, "word times lie outside the verse's " + fmt(r.audioSeconds) + " s");
    }

    // ---- Output helpers ------------------------------------------------------------------------

    private void writeSummary() throws IOException {
        Path path = dir.resolve("summary.txt");
        StringBuilder text = new StringBuilder("# Quavora demo summary: one line per result, as the library returned it\n");
        for (Map.Entry<String, String> e : summary.entrySet()) text.append(e.getKey()).append(": ").append(e.getValue()).append('\n');
        text.append("unexpected_results: ").append(failedChecks.size()).append('\n');
        for (String f : failedChecks) text.append("unexpected: ").append(f).append('\n');
        Path part = path.resolveSibling("summary.txt.part");
        Files.writeString(part, text, StandardCharsets.UTF_8);
        Files.move(part, path, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
        heading("Results in " + dir);
        out.println("  practice-mix.wav  the practice mix (tempo " + TEMPO + ", " + String.format("%+.0f", SEMITONES)
                + " semitones, guide piano, click)");
        out.println("  practice-mix-voice.wav  the practice mix with the sung take in it (style 3, echo, reverb)");
        out.println("  sung-take.wav     the synthetic sung take; sung-take.mp3 its MP3 export");
        out.println("  take-tempo1-*.wav the sung take alone at tempo 1: resampled, and with its pitch kept");
        out.println("  signed-summary.*  the session summary and its signature");
        out.println("  keys.wav          a tune and a chord played from the computer keyboard");
        out.println("  pitch.png         chart notes and the sung pitch line against song time");
        out.println("  verse.wav         the spoken verse over the backing track, 16 kHz mono, as transcribed");
        out.println("  transcript.json   what nativeTranscribe returned for it");
        out.println("  summary.txt       every result above, one per line");
        out.println("  song/, cache/, piano/  the song's stems and chart, their decoded cache files, the piano recordings");
    }

    void heading(String text) {
        out.println();
        out.println(text);
    }

    void put(String key, Object value) {
        summary.put(key, String.valueOf(value));
    }

    /**
     * Records a failed expectation of a group (engine, files, piano, mix, pitch, voice, live, capture, export, video, camera, keys) and
     * returns the condition. Failures of the groups that --check names decide the exit status.
     */
    boolean expect(String group, boolean condition, String failure) {
        if (!condition) failedChecks.add(group + ": " + failure);
        return condition;
    }

    private List<String> failures(java.util.Set<String> groups) {
        List<String> list = new ArrayList<>();
        for (String f : failedChecks)
            if (groups.contains(f.substring(0, f.indexOf(':')))) list.add(f);
        return list;
    }

    private static String fmt(double v) {
        return Double.isNaN(v) ? "NaN" : String.format("%.3f", v);
    }

    private static String decodeMeaning(int code) {
        return switch (code) {
            case 0 -> "(cache file complete)";
            case -1 -> "(no decoder opened the source)";
            case -2 -> "(cache file could not be created)";
            case -3 -> "(read failed while decoding)";
            case -4 -> "(closing the cache file failed)";
            case -5 -> "(no audio frames)";
            case -6 -> "(moving the cache file into place failed)";
            default -> "(unknown result)";
        };
    }

    private static ByteBuffer header(Path cache) throws IOException {
        ByteBuffer b = ByteBuffer.allocate(16).order(ByteOrder.LITTLE_ENDIAN);
        try (FileChannel ch = FileChannel.open(cache)) {
            while (b.hasRemaining() && ch.read(b) > 0) {}
        }
        b.flip();
        return b;
    }

    private static String cacheHeader(Path cache) throws IOException {
        ByteBuffer b = header(cache);
        if (b.remaining() < 16) return "cache file shorter than its header";
        String magic = new String(new byte[] {b.get(0), b.get(1), b.get(2), b.get(3)}, StandardCharsets.US_ASCII);
        return String.format("cache %s, %d Hz, %d ch, %d frames (%.2f s)", magic, b.getInt(4), b.getInt(8),
                Integer.toUnsignedLong(b.getInt(12)), Integer.toUnsignedLong(b.getInt(12)) / (double) Math.max(1, b.getInt(4)));
    }

    private static long cacheFrames(Path cache) throws IOException {
        ByteBuffer b = header(cache);
        return b.remaining() < 16 ? 0 : Integer.toUnsignedLong(b.getInt(12));
    }

    private static int cacheChannels(Path cache) throws IOException {
        ByteBuffer b = header(cache);
        return b.remaining() < 16 ? 0 : b.getInt(8);
    }

    /** The file a library with this name was mapped from, as the process's memory map says. */
    private static String loadedLibrary(String name) {
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
                int slash = line.indexOf('/');
                if (slash >= 0 && line.substring(slash).contains("/" + name)) return line.substring(slash);
            }
            return "not found in /proc/self/maps";
        } catch (IOException e) {
            return "unknown (" + e.getMessage() + ")";
        }
    }

    private static String textOverview(float[] values, int perChar) {
        String levels = " ▁▂▃▄▅▆▇█";
        StringBuilder s = new StringBuilder();
        for (int i = 0; i < values.length; i += perChar) {
            float peak = 0;
            for (int j = i; j < Math.min(values.length, i + perChar); j++) peak = Math.max(peak, values[j]);
            s.append(levels.charAt(Math.min(8, Math.round(peak * 8))));
        }
        return s.toString();
    }

    private static void writeChart(Song song, Path path) throws IOException {
        StringBuilder s = new StringBuilder("# time_s,duration_s,midi_pitch\n");
        for (int i = 0; i < song.noteTimes.length; i++)
            s.append(String.format("%.4f,%.4f,%d%n", song.noteTimes[i], song.noteDurations[i], song.notePitches[i]));
        s.append("# clicks: time_s,kind (0 accent, 1 beat)\n");
        for (int i = 0; i < song.tickTimes.length; i++) s.append(String.format("# %.4f,%d%n", song.tickTimes[i], song.tickKinds[i]));
        Files.writeString(path, s, StandardCharsets.UTF_8);
    }

    private static int min(int[] a) {
        int m = Integer.MAX_VALUE;
        for (int v : a) m = Math.min(m, v);
        return m;
    }

    private static int max(int[] a) {
        int m = Integer.MIN_VALUE;
        for (int v : a) m = Math.max(m, v);
        return m;
    }
}
