package com.quavora.app.demo;

import java.util.Random;

/**
 * A synthetic sung take: a voice on the vowel "ah" that follows the transposed melody at the practice
 * tempo, with vibrato on held notes, glides between notes, breaths in the rests, and a few notes
 * deliberately sung flat or sharp. The take starts at song time 0, so take second x is song second
 * x times the tempo.
 */
final class Singer {
    /** Notes sung off pitch: {note index, cents}. Indices beyond the chart are ignored. */
    private static final int[][] OFF_NOTES = {{3, -50}, {6, 55}, {9, -40}, {14, 45}, {20, -55}, {27, 40}, {33, -45}};

    final float[] samples;
    final int rate;
    final double tempo;
    final double semitones;
    /** Per note: intended deviation in cents, and where it is sung in take seconds. */
    final double[] intendedCents;
    final double[] sungStart;
    final double[] sungEnd;

    Singer(Song song, double tempo, double semitones, int rate) {
        this.rate = rate;
        this.tempo = tempo;
        this.semitones = semitones;
        int notes = song.noteTimes.length;
        Random random = new Random(42);
        intendedCents = new double[notes];
        sungStart = new double[notes];
        sungEnd = new double[notes];
        for (int i = 0; i < notes; i++) intendedCents[i] = Math.round((random.nextDouble() - 0.5) * 12); // a natural few cents
        for (int[] off : OFF_NOTES)
            if (off[0] < notes) intendedCents[off[0]] = off[1];
        for (int i = 0; i < notes; i++) {
            double end = song.noteTimes[i] + song.noteDurations[i];
            boolean legato = i + 1 < notes && song.noteTimes[i + 1] - end < 1e-6;
            sungStart[i] = song.noteTimes[i] / tempo + 0.015 * random.nextDouble();
            sungEnd[i] = end / tempo - (legato ? 0.0 : 0.08);
        }
        double takeSeconds = song.seconds / tempo;
        samples = new float[(int) Math.ceil(takeSeconds * rate)];
        sing(song, random);
    }

    private void sing(Song song, Random random) {
        int n = samples.length;
        int notes = song.noteTimes.length;
        double glide = 1 - Math.exp(-1.0 / (0.025 * rate)); // 25 ms pitch glide
        double pitch = Double.NaN;
        double phase = 0;
        double vibratoPhase = 0;
        double amplitude = 0;
        double breathLow = 0, breathHigh = 0, breathPrev = 0;
        int note = -1;
        double[] harmonics = new double[64];
        for (int i = 0; i < n; i++) {
            double t = (double) i / rate;
            while (note + 1 < notes && t >= sungStart[note + 1]) note++;
            boolean voiced = note >= 0 && t < sungEnd[note];
            double target = note >= 0 ? song.notePitches[note] + semitones + intendedCents[note] / 100.0 : Double.NaN;
            if (voiced) {
                if (Double.isNaN(pitch) || amplitude < 1e-3) pitch = target - 0.4; // a phrase starts with a small scoop
                pitch += (target - pitch) * glide;
            }
            // Envelope: 50 ms attack, 70 ms release, a slight dip where legato notes change.
            double goal = voiced ? 1.0 : 0.0;
            if (voiced && t - sungStart[note] < 0.04 && note > 0 && sungEnd[note - 1] >= sungStart[note] - 0.02) goal = 0.8;
            amplitude += (goal - amplitude) * (1 - Math.exp(-1.0 / ((goal > amplitude ? 0.05 : 0.07) * rate / 3)));

            double x = 0;
            if (amplitude > 1e-4 && !Double.isNaN(pitch)) {
                double held = voiced ? t - sungStart[note] : 0;
                double depth = 0.2 * Math.min(1.0, Math.max(0.0, (held - 0.2) / 0.3)); // vibrato, +-20 cents once held
                vibratoPhase += 2 * Math.PI * 5.5 / rate;
                double f0 = Song.hz(pitch + depth * Math.sin(vibratoPhase));
                phase += 2 * Math.PI * f0 / rate;
                if (phase > 2 * Math.PI) phase -= 2 * Math.PI;
                if ((i & 127) == 0) formants(f0, harmonics);
                // sin(k phase) by rotation, one pair of trigonometric calls a sample.
                double s1 = Math.sin(phase), c1 = Math.cos(phase), s = s1, c = c1;
                for (int k = 1; k < harmonics.length && harmonics[k] != 0; k++) {
                    x += harmonics[k] * s;
                    double sNext = s * c1 + c * s1;
                    c = c * c1 - s * s1;
                    s = sNext;
                }
                x *= amplitude;
            }
            // Breaths: filtered noise in the rests between phrases; a little breathiness always.
            double r = random.nextGaussian();
            breathHigh = r - breathPrev;
            breathPrev = r;
            breathLow += 0.35 * (breathHigh - breathLow);
            double breath = 0.004 * amplitude;
            if (!voiced && note + 1 < notes) {
                double restStart = note >= 0 ? sungEnd[note] : 0, restEnd = sungStart[note + 1];
                if (restEnd - restStart > 0.25) {
                    double inhale = Math.min(0.45, restEnd - restStart - 0.1);
                    double from = restEnd - inhale - 0.03;
                    if (t >= from && t < from + inhale) breath = 0.05 * Math.sin(Math.PI * (t - from) / inhale);
                }
            }
            samples[i] = (float) (0.5 * x + breath * breathLow);
        }
    }

    /** Harmonic amplitudes of a 1/k source through three vowel formants (730, 1090, 2440 Hz), up to 5 kHz. */
    private void formants(double f0, double[] out) {
        double[][] formant = {{730, 80, 1.0}, {1090, 90, 0.5}, {2440, 120, 0.25}};
        double sum = 0;
        java.util.Arrays.fill(out, 0);
        for (int k = 1; k < out.length && k * f0 < 5000; k++) {
            double f = k * f0, gain = 0.05;
            for (double[] fm : formant) gain += fm[2] / (1 + Math.pow((f - fm[0]) / fm[1], 2));
            out[k] = gain / k;
            sum += out[k];
        }
        for (int k = 1; k < out.length; k++) out[k] /= Math.max(sum, 1e-9);
    }
}
