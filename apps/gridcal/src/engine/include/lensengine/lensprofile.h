// Text helpers of the measured-distortion ("LensProfile") reader.
#pragma once

#include <string>

#include "qutils/table.h"

namespace QUtils {

// The pieces of `text` between runs of white space (isspace, so CR too); none for a blank text.
void splitWhitespace(const std::string& text, Table<std::string>& out);
// One "%lf" value per token, in order (0 for a token that does not start with a number); false
// when any token does not. Call inside a C-locale guard.
bool parseDoubles(const Table<std::string>& tokens, Table<double>& out);
// Sorts the values ascending in place (NaNs last); the middle value, the mean of the two middle
// values for an even count, 0 for none.
double median(Table<double>& values);

}  // namespace QUtils
