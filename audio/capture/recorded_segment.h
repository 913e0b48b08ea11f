#pragma once

namespace quavora {

// One part of a take: take position t belongs to song position
// songSeconds + (t - takeSeconds) * tempo, until the next segment.
struct RecordedSegment {
    double takeSeconds = 0.0;
    double songSeconds = 0.0;
    double tempo = 1.0;
    double semitones = 0.0;
};

}  // namespace quavora
