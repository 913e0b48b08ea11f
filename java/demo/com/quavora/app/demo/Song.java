package com.quavora.app.demo;

import java.util.ArrayList;
import java.util.List;
import java.util.Random;

/**
 * The demo's own song: a chord progression in C major at 120 beats a minute, a melody chart with a
 * breath after every four-bar phrase, a click on every beat, and the three backing stems (chords,
 * bass, drums) synthesised from the same bars.
 */
final class Song {
    static final double BPM = 120.0;
    static final double BEAT = 60.0 / BPM;
    static final double BAR = 4 * BEAT;

    // Chords by name: voicing (MIDI) and bass root.
    private static final int[][] C = {{55, 60, 64}, {36}};
    private static final int[][] AM = {{57, 60, 64}, {45}};
    private static final int[][] F = {{57, 60, 65}, {41}};
    private static final int[][] G = {{55, 59, 62}, {43}};

    /** One bar of melody: {beat offset, length in beats, pitch} triples. */
    private static double[][] bar(double... triples) {
        double[][] out = new double[triples.length / 3][];
        for (int i = 0; i < out.length; i++) out[i] = new double[] {triples[3 * i], triples[3 * i + 1], triples[3 * i + 2]};
        return out;
    }

    // Phrases of four bars over C, Am, F, G. The last bar of a phrase ends early: the singer breathes.
    private static final double[][][] PHRASE_A = {
        bar(0, 1, 64, 1, 1, 67, 2, 1, 67, 3, 1, 69),
        bar(0, 2, 72, 2, 1, 69, 3, 1, 67),
        bar(0, 1, 65, 1, 1, 69, 2, 1, 72, 3, 1, 69),
        bar(0, 3, 67)};
    private static final double[][][] PHRASE_B = {
        bar(0, 1, 67, 1, 1, 64, 2, 1, 60, 3, 1, 64),
        bar(0, 2, 69, 2, 2, 67),
        bar(0, 1, 65, 1, 1, 64, 2, 1, 62, 3, 1, 65),
        bar(0, 3, 62)};
    private static final double[][][] PHRASE_C = {
        bar(0, 1, 64, 1, 1, 67, 2, 1, 72, 3, 1, 71),
        bar(0, 2, 69, 2, 2, 72),
        bar(0, 1, 72, 1, 1, 69, 2, 1, 65, 3, 1, 69),
        bar(0, 2, 67, 2, 2, 71)};
    private static final double[][][] ENDING = {
        bar(0, 2, 72, 2, 2, 69),
        bar(0, 3, 72)};

    final int bars;
    final double seconds;
    final int[][][] chords; // per bar: voicing, bass root
    final double[] noteTimes;
    final double[] noteDurations;
    final int[] notePitches;
    final double[] tickTimes;
    final int[] tickKinds;

    /** The full song is 15 bars (30 s): one bar of count-in, three phrases and a two-bar ending. The short one is 5 bars. */
    Song(boolean shortSong) {
        List<int[][]> chordList = new ArrayList<>();
        List<double[][]> melody = new ArrayList<>();
        chordList.add(C);
        melody.add(bar());
        double[][][][] phrases = shortSong ? new double[][][][] {PHRASE_A} : new double[][][][] {PHRASE_A, PHRASE_B, PHRASE_C};
        for (double[][][] phrase : phrases) {
            int[][][] progression = {C, AM, F, G};
            for (int i = 0; i < 4; i++) {
                chordList.add(progression[i]);
                melody.add(phrase[i]);
            }
        }
        if (!shortSong) {
            chordList.add(F);
            melody.add(ENDING[0]);
            chordList.add(C);
            melody.add(ENDING[1]);
        }
        bars = chordList.size();
        seconds = bars * BAR;
        chords = chordList.toArray(new int[0][][]);

        List<double[]> notes = new ArrayList<>();
        for (int b = 0; b < melody.size(); b++)
            for (double[] n : melody.get(b)) notes.add(new double[] {b * BAR + n[0] * BEAT, n[1] * BEAT, n[2]});
        noteTimes = new double[notes.size()];
        noteDurations = new double[notes.size()];
        notePitches = new int[notes.size()];
        for (int i = 0; i < notes.size(); i++) {
            noteTimes[i] = notes.get(i)[0];
            noteDurations[i] = notes.get(i)[1];
            notePitches[i] = (int) notes.get(i)[2];
        }
        int beats = bars * 4;
        tickTimes = new double[beats];
        tickKinds = new int[beats];
        for (int i = 0; i < beats; i++) {
            tickTimes[i] = i * BEAT;
            tickKinds[i] = i % 4 == 0 ? 0 : 1; // accent on the first beat of a bar
        }
    }

    static double hz(double midi) {
        return 440.0 * Math.pow(2.0, (midi - 69.0) / 12.0);
    }

    static String noteName(int midi) {
        String[] names = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
        return names[Math.floorMod(midi, 12)] + (Math.floorDiv(midi, 12) - 1);
    }

    private int frames(int rate) {
        return (int) Math.round(seconds * rate);
    }

    /** Chords: a soft electric-piano tone struck on beats 1 and 3, voices spread across the stereo field. */
    float[] renderChords(int rate) {
        int n = frames(rate);
        float[] out = new float[2 * n];
        for (int b = 0; b < bars; b++) {
            int[] voicing = chords[b][0];
            for (int half = 0; half < 2; half++) {
                double start = b * BAR + half * 2 * BEAT;
                for (int v = 0; v < voicing.length; v++) {
                    double pan = 0.5 + 0.35 * (v - 1);
                    double f = hz(voicing[v]);
                    int s0 = (int) (start * rate);
                    int len = (int) (2 * BEAT * rate);
                    for (int i = 0; i < len && s0 + i < n; i++) {
                        double t = (double) i / rate;
                        double env = Math.min(1.0, t / 0.005) * Math.exp(-t * 1.6) * Math.min(1.0, (len - i) / (0.03 * rate));
                        double w = Math.sin(2 * Math.PI * f * t) + 0.3 * Math.sin(4 * Math.PI * f * t) * Math.exp(-t * 6)
                                + 0.1 * Math.sin(6 * Math.PI * f * t) * Math.exp(-t * 9);
                        double x = 0.12 * env * w;
                        out[2 * (s0 + i)] += (float) (x * (1 - pan));
                        out[2 * (s0 + i) + 1] += (float) (x * pan);
                    }
                }
            }
        }
        return out;
    }

    /** Bass: a plucked tone, root on 1, the "and" of 2 and 3, the fifth on 4. Mono. */
    float[] renderBass(int rate) {
        int n = frames(rate);
        float[] out = new float[n];
        double[][] pattern = {{0, 0}, {1.5, 0}, {2, 0}, {3, 7}};
        for (int b = 0; b < bars; b++) {
            int root = chords[b][1][0];
            for (double[] p : pattern) {
                double f = hz(root + p[1]);
                int s0 = (int) ((b * BAR + p[0] * BEAT) * rate);
                int len = (int) (0.48 * rate);
                for (int i = 0; i < len && s0 + i < n; i++) {
                    double t = (double) i / rate;
                    double env = Math.min(1.0, t / 0.004) * Math.exp(-t * 4.0) * Math.min(1.0, (len - i) / (0.02 * rate));
                    double w = Math.sin(2 * Math.PI * f * t) + 0.4 * Math.sin(4 * Math.PI * f * t) + 0.15 * Math.sin(6 * Math.PI * f * t);
                    out[s0 + i] += (float) (0.35 * env * w);
                }
            }
        }
        return out;
    }

    /** Drums: kick on 1 and 3, snare on 2 and 4, closed hi-hat on every eighth. Stereo, seeded noise. */
    float[] renderDrums(int rate) {
        int n = frames(rate);
        float[] out = new float[2 * n];
        Random noise = new Random(7);
        for (int eighth = 0; eighth < bars * 8; eighth++) {
            int s0 = (int) (eighth * BEAT / 2 * rate);
            int beatInBar = (eighth / 2) % 4;
            boolean onBeat = eighth % 2 == 0;
            if (onBeat && (beatInBar == 0 || beatInBar == 2)) { // kick: a falling sine
                double phase = 0;
                for (int i = 0; i < (int) (0.3 * rate) && s0 + i < n; i++) {
                    double t = (double) i / rate;
                    phase += (45 + 90 * Math.exp(-t * 30)) / rate;
                    double x = 0.7 * Math.exp(-t * 12) * Math.sin(2 * Math.PI * phase);
                    out[2 * (s0 + i)] += (float) x;
                    out[2 * (s0 + i) + 1] += (float) x;
                }
            }
            if (onBeat && (beatInBar == 1 || beatInBar == 3)) { // snare: noise and a body tone
                double lp = 0;
                for (int i = 0; i < (int) (0.2 * rate) && s0 + i < n; i++) {
                    double t = (double) i / rate;
                    lp += 0.5 * (noise.nextGaussian() - lp);
                    double x = Math.exp(-t * 22) * (0.25 * lp + 0.3 * Math.sin(2 * Math.PI * 185 * t) * Math.exp(-t * 20));
                    out[2 * (s0 + i)] += (float) (0.9 * x);
                    out[2 * (s0 + i) + 1] += (float) (1.1 * x);
                }
            }
            double prev = 0; // hi-hat: first difference of noise, short decay, right of centre
            for (int i = 0; i < (int) (0.06 * rate) && s0 + i < n; i++) {
                double t = (double) i / rate;
                double r = noise.nextGaussian();
                double x = 0.06 * Math.exp(-t * 70) * (r - prev);
                prev = r;
                out[2 * (s0 + i)] += (float) (0.7 * x);
                out[2 * (s0 + i) + 1] += (float) (1.3 * x);
            }
        }
        return out;
    }
}
