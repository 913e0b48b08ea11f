package com.quavora.app.demo;

import java.io.PrintStream;

/**
 * Progress of one long step. On a terminal a bar is redrawn in place; otherwise (a log, a pipe) a
 * line is printed at every quarter so the output stays readable.
 */
final class Progress {
    private final PrintStream out;
    private final String label;
    private final boolean terminal;
    private final long startNanos = System.nanoTime();
    private int lastShown = -1;

    Progress(PrintStream out, String label) {
        this.out = out;
        this.label = label;
        this.terminal = System.console() != null;
    }

    void update(long done, long total) {
        int percent = total <= 0 ? 100 : (int) Math.min(100, done * 100 / total);
        if (terminal) {
            if (percent == lastShown) return;
            int filled = percent / 4;
            out.print("\r  " + label + " [" + "#".repeat(filled) + ".".repeat(25 - filled) + "] " + percent + "%");
            if (percent == 100) out.println();
            out.flush();
        } else {
            int quarter = percent / 25;
            if (quarter == lastShown / 25 && lastShown >= 0) {
                lastShown = percent;
                return;
            }
            out.printf("  %s: %d%%%n", label, percent);
        }
        lastShown = percent;
    }

    double seconds() {
        return (System.nanoTime() - startNanos) / 1e9;
    }
}
