// Output names: the input name with "_denoised" (or "_denoised_ocl") before its frame number in
// a sequence, else before its extension, and the frame number moved by -outputOffset. Only the
// file-name part of a path is looked at.
#pragma once

// Where the suffix goes: in a sequence before the last digit run of the file name (before a '.'
// or '_' right in front of it); otherwise, or without digits, at the last '.' of the file name,
// else at the end.
int findFrameInsertPoint(const char* name, int sequence);

// Adds offset to the last number of the file name in place: a '-' right before the digits makes
// it negative; the field keeps its width (a '-' before it counts as one of its positions when
// the result is not negative, a negative result takes a '-'), leading positions become '0' and
// digits that do not fit are dropped.
void applyFrameOffset(char* name, int offset);

// The output name for input into destination (size bytes). False, and destination empty, for a
// null input or when the name would not fit in size - 1 bytes.
bool makeOutputFileName(const char* input, char* destination, int size, int sequence, int offset,
                        const char* suffix);
