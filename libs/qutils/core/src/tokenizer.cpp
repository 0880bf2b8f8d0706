/*
 * Walks through text cut at semicolons, one token per call. begin sets the text and returns the
 * first token, and next goes on from position_ until it returns null. The text is not copied, so
 * it must stay valid during the walk, and each token overwrites the one before it in token_.
 */
#include "qutils/tokenizer.h"

#include <cstring>

namespace QUtils {

const char* Tokenizer::begin(const char* text)
{
    if (!text || !*text) {
        text_ = nullptr;
        position_ = end_ = 0;
        return nullptr;
    }
    setText(text);
    return next();
}

int Tokenizer::setText(const char* text)
{
    text_ = text;
    position_ = 0;
    end_ = text ? static_cast<int>(strnlen(text, kMaxText)) : 0;
    return end_;
}

const char* Tokenizer::take(int from, int to)
{
    int n = to - from;
    // Longer tokens are cut; token_ needs room for kMaxToken characters and the terminator.
    if (n > kMaxToken)
        n = kMaxToken;
    std::memcpy(token_, text_ + from, static_cast<size_t>(n));
    token_[n] = 0;
    return token_;
}

const char* Tokenizer::next()
{
    if (!text_)
        return nullptr;
    while (position_ < end_) {
        const void* found = std::memchr(text_ + position_, ';', static_cast<size_t>(end_ - position_));
        if (!found) {
            const int from = position_;
            position_ = end_;
            return take(from, end_);
        }
        const int at = static_cast<int>(static_cast<const char*>(found) - text_);
        const int from = position_;
        // Stepping past the semicolon before the length test lets empty pieces be skipped: "a;;b"
        // gives "a", "b", then null.
        position_ = at + 1;
        if (at > from)
            return take(from, at);
    }
    return nullptr;
}

}  // namespace QUtils
