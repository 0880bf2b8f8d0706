// Checksums that a renderer stored as text after "SHA-1=" in an image's comment.
#pragma once

// Copies at most 39 characters after the last "SHA-1=" of the text into `dest` (at
// least 41 bytes) and terminates them; 1 when found, 0 otherwise (dest untouched).
int FindChecksumInText(const char *text, char *dest);

// The checksum in the "comments" text attribute of an OpenEXR file; 0 when the name or
// destination is null, the size is below 41, the attribute is missing or OpenEXR fails.
int GetEXRFileChecksum(const char *fileName, char *dest, int size);
