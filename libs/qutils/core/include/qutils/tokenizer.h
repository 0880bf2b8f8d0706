// Walks a ";"-separated list held by the caller, one token at a time, skipping empty tokens.
#pragma once

namespace QUtils {

class Tokenizer {
public:
    enum { kMaxToken = 1023, kMaxText = 51200 };

    // Sets the text and returns its first token; null for a null or empty text.
    const char* begin(const char* text);
    // The next token (valid until the next call), or null when the text is used up.
    const char* next();
    // Sets the text (not copied; at most its first 51,200 characters are read); returns that length.
    int setText(const char* text);

private:
    const char* text_ = nullptr;
    char token_[kMaxToken + 1] = {};
    int position_ = 0;
    int end_ = 0;

    const char* take(int from, int to);
};

}  // namespace QUtils
