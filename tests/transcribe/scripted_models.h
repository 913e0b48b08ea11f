// The scripted models the transcription tests run, and what they must say.
#pragma once

#include <string>
#include <vector>

#include "support/whisper_model.h"

namespace qxtest {

// Vocabulary words of every scripted model, by index.
enum Word { Hello, Comma, World, SpacedComma, Quoted, Backslash, Control, Again };
inline std::vector<std::string> scriptedWords() {
    return {" Hello", ",", " world", " ,", " \"quoted\"", " back\\slash", std::string(" a\x01z"), " again"};
}

// Two segments: <|0.00|> Hello , world <|1.00|><|1.00|> " ," "quoted" back\slash a^Az <|2.00|> end.
inline std::vector<int> twoSegments(const WhisperTokens& t) {
    return {t.timestamp(0.0),       WhisperTokens::word(Hello),       WhisperTokens::word(Comma),
            WhisperTokens::word(World), t.timestamp(1.0),             t.timestamp(1.0),
            WhisperTokens::word(SpacedComma), WhisperTokens::word(Quoted), WhisperTokens::word(Backslash),
            WhisperTokens::word(Control), t.timestamp(2.0),           t.eot};
}

// The words the two segments must give, in order.
inline std::vector<std::vector<std::string>> twoSegmentWords() {
    return {{"Hello,", "world"}, {",", "\"quoted\"", "back\\slash", std::string("a\x01z")}};
}

// A model with the two-segment script; language index 2 ("de") for
// multilingual vocabularies.
inline WhisperModelDesign scriptedSpec(int vocab = 51864) {
    WhisperModelDesign design;
    design.vocab = vocab;
    design.words = scriptedWords();
    const WhisperTokens tokens(vocab);
    design.script = decoderScript(tokens, twoSegments(tokens), 2);
    return design;
}

}  // namespace qxtest
