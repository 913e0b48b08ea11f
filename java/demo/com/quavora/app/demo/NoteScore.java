package com.quavora.app.demo;

/**
 * Scores a pitch track (one MIDI value per hop, NaN where unvoiced) against the transposed chart:
 * per note the mean signed and mean absolute error in cents over the steady part of the sung note
 * (the glide into it and the release are left out).
 */
final class NoteScore {
    /** A note counts as off pitch when its mean error is at least this far from the chart. */
    static final double OFF_CENTS = 25.0;

    final int notes;
    final int[] voicedHops;
    final double[] meanCents;
    final double[] meanAbsCents;

    /** Take seconds of the centre of hop i's analysis window. */
    static double hopCentre(int i, double hopSeconds, int rate) {
        int window = rate >= 32000 ? 4096 : 2048;
        return (Math.round(i * hopSeconds * rate) + window / 2.0) / rate;
    }

    NoteScore(Song song, Singer take, float[] track, double hopSeconds) {
        notes = song.noteTimes.length;
        voicedHops = new int[notes];
        meanCents = new double[notes];
        meanAbsCents = new double[notes];
        double[] sum = new double[notes], sumAbs = new double[notes];
        int note = 0;
        for (int i = 0; i < track.length; i++) {
            double centre = hopCentre(i, hopSeconds, take.rate);
            while (note < notes && centre > take.sungEnd[note] - 0.06) note++;
            if (note >= notes) break;
            if (centre < take.sungStart[note] + 0.12 || Float.isNaN(track[i])) continue;
            double cents = (track[i] - (song.notePitches[note] + take.semitones)) * 100.0;
            sum[note] += cents;
            sumAbs[note] += Math.abs(cents);
            voicedHops[note]++;
        }
        for (int k = 0; k < notes; k++) {
            meanCents[k] = voicedHops[k] > 0 ? sum[k] / voicedHops[k] : Double.NaN;
            meanAbsCents[k] = voicedHops[k] > 0 ? sumAbs[k] / voicedHops[k] : Double.NaN;
        }
    }

    boolean measured(int k) {
        return voicedHops[k] > 0;
    }

    boolean off(int k) {
        return measured(k) && Math.abs(meanCents[k]) >= OFF_CENTS;
    }
}
