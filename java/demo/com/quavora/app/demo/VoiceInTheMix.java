package com.quavora.app.demo;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

import com.quavora.app.audio.NativeEngine;

/**
 * The sung take back in the practice mix: its segments become clips that place it on the song, it
 * plays through voice style 3 with the echo on the song's beat and some reverb, and the practice mix
 * is rendered again with the voice in it. The voice's part is measured as the difference from the
 * practice mix without it: where it sits against the dry take, its echo and its reverb.
 */
final class VoiceInTheMix {
    static final int STYLE = 3; // natural voice with a tempo-synced echo
    static final float GAIN = 0.6f;
    static final float PRESENCE = 1.0f;
    static final float REVERB = 0.35f;

    private final Demo demo;
    private final PrintStream out;
    private final Path dir;

    VoiceInTheMix(Demo demo, PrintStream out, Path dir) {
        this.demo = demo;
        this.out = out;
        this.dir = dir;
    }

    /**
     * The clips that play a take's segments in place (segments as the engine's recorder gives them:
     * take seconds, song seconds, tempo, semitones): each segment's audio from its song position at its
     * tempo, ending where the next segment's audio begins.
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

    void run(Song song, List<Path> caches, Singer take) throws IOException {
        out.println();
        out.printf("5. The take in the mix: voice style %d (echo on the beat of %.2f s), presence %.1f, gain %.1f, reverb send %.2f%n",
                STYLE, Song.BEAT, PRESENCE, GAIN, REVERB);
        // The take was sung from the start of the song at the practice tempo and key: one segment.
        double[] segments = {0.0, 0.0, take.tempo, take.semitones};
        double[] clips = clipsOf(segments, take.samples.length, take.rate);
        for (int i = 0; i < clips.length; i += 4)
            out.printf("  segment %d (take %.3f s = song %.3f s, tempo %.2f) -> clip song %.3f to %.3f s from take %.3f s%n", i / 4,
                    segments[i], segments[i + 1], segments[i + 2], clips[i], clips[i + 1], clips[i + 2]);

        long engine = NativeEngine.nativeCreate(Demo.RATE);
        demo.expect("engine", engine != 0, "nativeCreate returned a null handle for the voice mix");
        float[] mix;
        int heard;
        boolean ended = false;
        try {
            demo.loadSession(engine, song, caches, false);
            NativeEngine.nativeLoadPiano(engine, dir.resolve("piano").toString());
            NativeEngine.nativeSetVoice(engine, 0, take.samples, take.rate, clips);
            NativeEngine.nativeSetVoiceGain(engine, 0, GAIN);
            NativeEngine.nativeSetVoicePresence(engine, 0, PRESENCE);
            NativeEngine.nativeSetVoiceStyle(engine, 0, STYLE);
            NativeEngine.nativeSetVoiceEchoBeat(engine, Song.BEAT);
            NativeEngine.nativeSetVoiceReverb(engine, REVERB);
            NativeEngine.nativeSeek(engine, 0.0);
            NativeEngine.nativePlay(engine);

            double expectedSeconds = song.seconds / Demo.TEMPO;
            int limit = (int) ((expectedSeconds + 3.0) * Demo.RATE);
            int block = 1024;
            mix = new float[2 * (limit + block)];
            float[] buffer = new float[2 * block];
            int frames = 0;
            long busy = 0;
            Progress progress = new Progress(out, "rendering with the voice");
            while (frames < limit) {
                long t0 = System.nanoTime();
                NativeEngine.nativeRender(engine, buffer, block);
                busy += System.nanoTime() - t0;
                System.arraycopy(buffer, 0, mix, 2 * frames, 2 * block);
                frames += block;
                progress.update(frames, (long) (expectedSeconds * Demo.RATE));
                if (NativeEngine.nativeConsumeEnded(engine)) {
                    ended = true;
                    break;
                }
            }
            if (!ended) progress.update(1, 1);
            heard = frames;
            while (heard > 0 && mix[2 * heard - 1] == 0f && mix[2 * heard - 2] == 0f) heard--;
            out.printf("  nativeRender: %.2f s of audio in %.3f s (real-time factor %.1f); song end reported: %s%n",
                    (double) frames / Demo.RATE, busy / 1e9, frames / (double) Demo.RATE / (busy / 1e9), ended);
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
        Wav.Written written = Wav.write(dir.resolve("practice-mix-voice.wav"), mix, 2 * heard, 2, Demo.RATE);
        out.printf("  wrote practice-mix-voice.wav (stereo, 16 bit, %d Hz, %.2f s, %d samples clamped)%n", Demo.RATE,
                (double) heard / Demo.RATE, written.clipped);
        demo.put("voice.ended", ended);
        demo.put("voice.seconds_heard", String.format("%.3f", (double) heard / Demo.RATE));
        demo.put("voice.clamped", written.clipped);
        demo.expect("voice", ended, "the song's end was not reported while rendering with the voice");
        demo.expect("voice", written.clipped < heard / 1000 + 1, written.clipped + " samples of the mix with the voice were clamped");

        measure(mix, heard, take);
        atSongTempo(take);
    }

    /**
     * The sung take alone at tempo 1, as the engine has always played it (resampled: its pitch moves
     * with the tempo) and with its pitch kept: each rendered, written and measured every 20 ms against
     * the sung take at the same song time.
     */
    private void atSongTempo(Singer take) throws IOException {
        out.println();
        out.printf("5b. The take (sung at tempo %.2f) played back alone at tempo 1, resampled and with nativeSetVoiceKeepPitch%n",
                take.tempo);
        double[] clips = clipsOf(new double[] {0.0, 0.0, take.tempo, take.semitones}, take.samples.length, take.rate);
        float[] sung = NativeEngine.nativeAnalyzePitch(take.samples, take.rate, Demo.HOP, 0.9f, -45f);
        double shift = 1200 * Math.log(1.0 / take.tempo) / Math.log(2); // what resampling adds at tempo 1
        for (boolean keep : new boolean[] {false, true}) {
            long engine = NativeEngine.nativeCreate(Demo.RATE);
            demo.expect("voice", engine != 0, "nativeCreate returned a null handle for the take at tempo 1");
            int frames = (int) ((double) take.samples.length / take.rate * take.tempo * Demo.RATE);
            float[] mono = new float[frames];
            long t0 = System.nanoTime();
            try {
                NativeEngine.nativeSetVoice(engine, 0, take.samples, take.rate, clips);
                NativeEngine.nativeSetVoiceGain(engine, 0, 1f);
                NativeEngine.nativeSetVoiceKeepPitch(engine, keep);
                NativeEngine.nativeSetTempo(engine, 1.0);
                NativeEngine.nativeSeek(engine, 0.0);
                NativeEngine.nativePlay(engine);
                int block = 1024;
                float[] buffer = new float[2 * block];
                for (int done = 0; done < frames; done += block) {
                    NativeEngine.nativeRender(engine, buffer, block);
                    for (int i = 0; i < block && done + i < frames; i++) mono[done + i] = buffer[2 * i];
                }
            } finally {
                NativeEngine.nativeDestroy(engine);
            }
            double took = (System.nanoTime() - t0) / 1e9;
            String name = keep ? "take-tempo1-kept.wav" : "take-tempo1-resampled.wav";
            Wav.writeMono(dir.resolve(name), mono, Demo.RATE);
            // Hop h of the playback is centred at song time h * HOP + 2048 samples, where the take
            // plays that time divided by its tempo: the take's own hop there.
            float[] heard = NativeEngine.nativeAnalyzePitch(mono, Demo.RATE, Demo.HOP, 0.9f, -45f);
            double centre = 2048.0 / Demo.RATE;
            double[] diffs = new double[heard.length];
            int n = 0;
            for (int h = 0; h < heard.length; h++) {
                int s = (int) Math.round(((h * Demo.HOP + centre) / take.tempo - centre) / Demo.HOP);
                if (Float.isNaN(heard[h]) || s < 0 || s >= sung.length || Float.isNaN(sung[s])) continue;
                diffs[n++] = 100.0 * (heard[h] - sung[s]);
            }
            java.util.Arrays.sort(diffs, 0, n);
            double median = n > 0 ? diffs[n / 2] : Double.NaN;
            out.printf("  %-9s wrote %s (%.2f s, rendered in %.2f s); pitch against the sung take at the same song time:"
                    + " median %+.1f cents over %d hops%s%n", keep ? "kept:" : "resampled:", name, (double) frames / Demo.RATE,
                    took, median, n, keep ? "" : String.format(" (resampling at tempo 1 / %.2f adds %+.1f cents)", take.tempo, shift));
            String key = keep ? "voice.tempo1_kept_cents" : "voice.tempo1_resampled_cents";
            demo.put(key, String.format("%+.1f", median));
            double expected = keep ? 0.0 : shift;
            demo.expect("voice", n > 100 && Math.abs(median - expected) <= 5.0,
                    (keep ? "with its pitch kept" : "resampled") + " the take at tempo 1 is " + median + " cents off the sung"
                    + " pitch over " + n + " hops, expected " + expected);
        }
    }

    /** The voice's part of the mix, as the difference from the practice mix without it. */
    private void measure(float[] mix, int heard, Singer take) throws IOException {
        float[] without = readStereo(dir.resolve("practice-mix.wav"));
        int frames = Math.min(heard, without.length / 2);
        demo.expect("voice", Math.abs(heard - without.length / 2) <= 1024,
                "the mix with the voice lasts " + heard + " frames, the practice mix " + without.length / 2);
        float[] left = new float[frames], right = new float[frames];
        for (int i = 0; i < frames; i++) {
            left[i] = mix[2 * i] - without[2 * i];
            right[i] = mix[2 * i + 1] - without[2 * i + 1];
        }
        double rms = rms(left, 0, frames);
        // Where the dry take sits in the voice's part: the take played at the tempo it was sung at
        // plays take sample i at output frame i, so the correlation peaks at lag 0, give or take the
        // few frames by which the effect's filters shift the voice's phase.
        int window = Math.min(frames, Math.min(take.samples.length, 6 * Demo.RATE));
        int reach = Demo.RATE / 200;
        int bestLag = 0;
        double best = -1;
        for (int lag = -reach; lag <= reach; lag++) {
            double c = correlation(left, take.samples, lag, window);
            if (c > best) {
                best = c;
                bestLag = lag;
            }
        }
        // The echo: the beat at the practice tempo, folded into a quarter to half a second.
        double beat = Song.BEAT / Demo.TEMPO;
        while (beat > 0.5) beat *= 0.5;
        while (beat <= 0.25) beat *= 2;
        int echo = (int) (beat * Demo.RATE);
        int echoLag = echo;
        double echoBest = -1;
        for (int lag = echo - 200; lag <= echo + 200; lag++) {
            double c = correlation(left, take.samples, lag, window);
            if (c > echoBest) {
                echoBest = c;
                echoLag = lag;
            }
        }
        // The reverb's two sides differ; the voice itself is the same in both.
        double sides = 0;
        for (int i = 0; i < frames; i++) sides += (double) (left[i] - right[i]) * (left[i] - right[i]);
        double sidesRms = Math.sqrt(sides / Math.max(frames, 1));

        out.printf("  the voice's part of the mix (mix with the voice minus practice-mix.wav): RMS %.4f%n", rms);
        out.printf("  against the dry take: correlation %.3f at a lag of %d frames (in place: 0, the effect's filters"
                + " shift the phase by a few frames)%n", best, bestLag);
        out.printf("  echo: correlation %.3f at a lag of %d frames, %d after the voice = %.4f s (the beat %.2f s at tempo %.2f,"
                + " folded: %.4f s = %d frames)%n", echoBest, echoLag, echoLag - bestLag, (echoLag - bestLag) / (double) Demo.RATE,
                Song.BEAT, Demo.TEMPO, beat, echo);
        out.printf("  reverb: left minus right RMS %.4f (the dry voice is the same on both sides)%n", sidesRms);
        demo.put("voice.part_rms", String.format("%.4f", rms));
        demo.put("voice.lag_frames", bestLag);
        demo.put("voice.correlation", String.format("%.3f", best));
        demo.put("voice.echo_lag_frames", echoLag);
        demo.put("voice.echo_correlation", String.format("%.3f", echoBest));
        demo.put("voice.reverb_sides_rms", String.format("%.4f", sidesRms));
        demo.expect("voice", rms > 0.01, "the voice is not heard in the mix (RMS " + rms + ")");
        demo.expect("voice", Math.abs(bestLag) <= 5 && best > 0.5,
                "the voice is not in place: correlation " + best + " at lag " + bestLag);
        demo.expect("voice", Math.abs(echoLag - bestLag - echo) <= 1 && echoBest > 0.1,
                "no echo " + echo + " frames after the voice: correlation " + echoBest + " at lag " + echoLag);
        demo.expect("voice", sidesRms > 0.001, "no reverb in the mix (left minus right RMS " + sidesRms + ")");
    }

    /** Normalised correlation of x[i + lag] with y[i] over i in [0, n). */
    private static double correlation(float[] x, float[] y, int lag, int n) {
        double xy = 0, xx = 0, yy = 0;
        for (int i = Math.max(0, -lag); i < n && i + lag < x.length && i < y.length; i++) {
            double a = x[i + lag], b = y[i];
            xy += a * b;
            xx += a * a;
            yy += b * b;
        }
        return xx > 0 && yy > 0 ? xy / Math.sqrt(xx * yy) : 0;
    }

    private static double rms(float[] x, int from, int to) {
        double s = 0;
        for (int i = from; i < to; i++) s += (double) x[i] * x[i];
        return to > from ? Math.sqrt(s / (to - from)) : 0;
    }

    /** The interleaved samples of a 16-bit stereo WAV file that Wav wrote (44-byte header). */
    private static float[] readStereo(Path wav) throws IOException {
        byte[] bytes = Files.readAllBytes(wav);
        ByteBuffer b = ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN);
        int count = Math.max(0, (bytes.length - 44) / 2);
        float[] samples = new float[count];
        for (int i = 0; i < count; i++) samples[i] = b.getShort(44 + 2 * i) / 32767f;
        return samples;
    }
}
