package com.quavora.app.demo;

import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Font;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.geom.Path2D;
import java.awt.geom.RoundRectangle2D;
import java.awt.image.BufferedImage;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.List;
import javax.imageio.ImageIO;

/**
 * Draws the practice picture: the transposed chart notes as bars (green in tune, red off pitch, grey
 * unmeasured), the sung pitch line on top, against song time, with the stems' waveform overviews
 * underneath.
 */
final class PitchPicture {
    static final int WIDTH = 1600;
    static final int HEIGHT = 760;
    /** The song-time axis runs from x = AXIS_LEFT (0 s) to x = AXIS_RIGHT (the song's end). */
    static final int AXIS_LEFT = 70;
    static final int AXIS_RIGHT = WIDTH - 20;

    /** One waveform overview strip: a name and its peak values at valuesPerSecond. */
    static final class Strip {
        final String name;
        final float[] values;
        final int valuesPerSecond;

        Strip(String name, float[] values, int valuesPerSecond) {
            this.name = name;
            this.values = values;
            this.valuesPerSecond = valuesPerSecond;
        }
    }

    private PitchPicture() {}

    static void draw(Path path, Song song, Singer take, float[] track, double hopSeconds, NoteScore score,
                     List<Strip> strips) throws IOException {
        BufferedImage image = new BufferedImage(WIDTH, HEIGHT, BufferedImage.TYPE_INT_RGB);
        Graphics2D g = image.createGraphics();
        g.setRenderingHint(RenderingHints.KEY_ANTIALIASING, RenderingHints.VALUE_ANTIALIAS_ON);
        g.setRenderingHint(RenderingHints.KEY_TEXT_ANTIALIASING, RenderingHints.VALUE_TEXT_ANTIALIAS_ON);
        g.setColor(Color.WHITE);
        g.fillRect(0, 0, WIDTH, HEIGHT);

        int left = AXIS_LEFT, right = AXIS_RIGHT, top = 60;
        int stripHeight = 34;
        int stripsTop = HEIGHT - 30 - strips.size() * (stripHeight + 6);
        int bottom = stripsTop - 40;
        int lowest = Integer.MAX_VALUE, highest = Integer.MIN_VALUE;
        for (int p : song.notePitches) {
            lowest = Math.min(lowest, p + (int) Math.round(take.semitones));
            highest = Math.max(highest, p + (int) Math.round(take.semitones));
        }
        double yLow = lowest - 2.5, yHigh = highest + 2.5;
        Axis x = new Axis(0, song.seconds, left, right);
        Axis y = new Axis(yLow, yHigh, bottom, top);

        g.setColor(new Color(30, 30, 30));
        g.setFont(new Font(Font.SANS_SERIF, Font.BOLD, 20));
        g.drawString(String.format("Sung pitch against the chart: tempo %.2f, %+.0f semitones", take.tempo, take.semitones), left, 30);
        g.setFont(new Font(Font.SANS_SERIF, Font.PLAIN, 13));
        g.drawString("bars: chart notes transposed (green in tune, red off by " + (int) NoteScore.OFF_CENTS
                + " cents or more, grey not measured); blue: pitch measured from the sung take", left, 50);

        // Semitone grid with note names, bar lines with bar numbers.
        g.setFont(new Font(Font.SANS_SERIF, Font.PLAIN, 11));
        for (int p = (int) Math.ceil(yLow); p <= yHigh; p++) {
            boolean natural = "C D EF G A B".charAt(Math.floorMod(p, 12)) != ' ';
            g.setColor(natural ? new Color(225, 225, 225) : new Color(242, 242, 242));
            int py = y.px(p);
            g.drawLine(left, py, right, py);
            g.setColor(new Color(90, 90, 90));
            g.drawString(Song.noteName(p), left - 40, py + 4);
        }
        for (int b = 0; b <= song.bars; b++) {
            int px = x.px(b * Song.BAR);
            g.setColor(new Color(200, 200, 210));
            g.drawLine(px, top, px, bottom);
            g.setColor(new Color(90, 90, 90));
            if (b < song.bars) g.drawString("bar " + (b + 1), px + 3, bottom + 14);
            g.drawString(String.format("%.0f s", b * Song.BAR), px - 8, bottom + 28);
        }

        // Chart notes.
        g.setFont(new Font(Font.SANS_SERIF, Font.BOLD, 12));
        for (int k = 0; k < score.notes; k++) {
            double pitch = song.notePitches[k] + take.semitones;
            int x0 = x.px(song.noteTimes[k]), x1 = x.px(song.noteTimes[k] + song.noteDurations[k]);
            int y0 = y.px(pitch + 0.4), y1 = y.px(pitch - 0.4);
            Color fill = !score.measured(k) ? new Color(200, 200, 200) : score.off(k) ? new Color(244, 160, 150) : new Color(160, 220, 160);
            g.setColor(fill);
            g.fill(new RoundRectangle2D.Double(x0 + 1, y0, x1 - x0 - 2, y1 - y0, 8, 8));
            g.setColor(fill.darker());
            g.draw(new RoundRectangle2D.Double(x0 + 1, y0, x1 - x0 - 2, y1 - y0, 8, 8));
            if (score.off(k)) {
                g.setColor(new Color(190, 30, 20));
                g.drawString(String.format("%+.0f¢", score.meanCents[k]), x0 + 4, y0 - 4);
            }
        }

        // The sung line: consecutive voiced hops joined, broken at unvoiced hops and big jumps.
        g.setColor(new Color(25, 70, 200));
        g.setStroke(new BasicStroke(2.2f, BasicStroke.CAP_ROUND, BasicStroke.JOIN_ROUND));
        Path2D.Double line = new Path2D.Double();
        boolean open = false;
        float previous = Float.NaN;
        for (int i = 0; i < track.length; i++) {
            float m = track[i];
            double songTime = NoteScore.hopCentre(i, hopSeconds, take.rate) * take.tempo;
            if (Float.isNaN(m) || m < yLow || m > yHigh || songTime > song.seconds) {
                open = false;
                previous = Float.NaN;
                continue;
            }
            double px = x.pxExact(songTime), py = y.pxExact(m);
            if (open && Math.abs(m - previous) < 1.5) line.lineTo(px, py);
            else line.moveTo(px, py);
            open = true;
            previous = m;
        }
        g.draw(line);

        // Waveform overviews of the stems, mirrored around each strip's centre line.
        g.setStroke(new BasicStroke(1f));
        g.setFont(new Font(Font.SANS_SERIF, Font.PLAIN, 11));
        for (int s = 0; s < strips.size(); s++) {
            Strip strip = strips.get(s);
            int sy = stripsTop + s * (stripHeight + 6), mid = sy + stripHeight / 2;
            g.setColor(new Color(245, 245, 248));
            g.fillRect(left, sy, right - left, stripHeight);
            g.setColor(new Color(90, 90, 90));
            g.drawString(strip.name, 8, mid - 2);
            // Scaled to the strip's own peak so a quiet stem still shows its shape; the peak is labelled.
            float peak = 0;
            for (float v : strip.values) peak = Math.max(peak, v);
            g.drawString(String.format("peak %.2f", peak), 8, mid + 16);
            Path2D.Double area = new Path2D.Double();
            int count = 0;
            for (int i = 0; i < strip.values.length && (double) i / strip.valuesPerSecond <= song.seconds; i++) count++;
            for (int i = 0; i < count; i++) {
                double h = strip.values[i] / Math.max(peak, 1e-6f) * (stripHeight / 2.0 - 1);
                double px = x.pxExact((double) i / strip.valuesPerSecond);
                if (i == 0) area.moveTo(px, mid - h);
                else area.lineTo(px, mid - h);
            }
            for (int i = count - 1; i >= 0; i--) {
                double h = strip.values[i] / Math.max(peak, 1e-6f) * (stripHeight / 2.0 - 1);
                area.lineTo(x.pxExact((double) i / strip.valuesPerSecond), mid + h);
            }
            area.closePath();
            g.setColor(new Color(110, 110, 150));
            g.fill(area);
        }
        if (strips.isEmpty()) {
            g.setColor(new Color(150, 60, 60));
            g.drawString("no waveform overview (the library returned none)", left, HEIGHT - 12);
        }
        g.dispose();

        Path part = path.resolveSibling(path.getFileName() + ".part");
        if (!ImageIO.write(image, "png", part.toFile())) throw new IOException("no PNG writer in this runtime");
        Files.move(part, path, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    }

    /** Linear map from a value range onto a pixel range. */
    private static final class Axis {
        final double v0, v1, p0, p1;

        Axis(double v0, double v1, double p0, double p1) {
            this.v0 = v0;
            this.v1 = v1;
            this.p0 = p0;
            this.p1 = p1;
        }

        double pxExact(double v) {
            return p0 + (v - v0) / (v1 - v0) * (p1 - p0);
        }

        int px(double v) {
            return (int) Math.round(pxExact(v));
        }
    }
}
