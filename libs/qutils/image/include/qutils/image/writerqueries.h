// Queries against the writer format table, output names with a frame number, checksum texts stored
// in image comments, and the versions of the image libraries linked in.
#pragma once

#include "qutils/errorchain.h"
#include "qutils/table.h"
#include "qutils/textpairs.h"

// The row the name's extension selects (whole extension, any case), or -1; with a destination
// (at least 6 bytes) the row's own extension is copied there.
int FindWriterFormat(const char* fileName, char* extension);
bool IsWritableImageExtension(const char* fileName);
// True for a .qlimg name, or an .exr name while flag 0x100 is set.
bool IsMultiChannelImageFile(const char* fileName, int flags);
// The list becomes the 11 extension lists of the table, in order.
void GetWriterExtensionLists(QUtils::Table<const char*>& lists);

// The source name, with the frame number put in when insertFrame is set. Code 1 "File name too long"
// with the destination untouched when the name does not fit in size bytes.
QUtils::ErrorChain BuildImageFileName(const char* source, bool insertFrame, int frame, int digits,
                                      char* destination, int size);

// 1 and the checksum text (at most 39 characters) from the file's comment, else 0: the loader row of
// the name first, then the row its content shows.
int GetImageChecksum(const char* fileName, char* destination, int size);
// The format id recognised from the content, or -1.
int GetImageFormatId(const char* fileName);

// libjpeg, libpng, libtiff (when its version text can be read) and OpenEXR, in this order.
void GetImageLibraryVersions(QUtils::Table<LibraryVersion>& list);
