// Saving a pixel buffer channel by channel: every channel becomes a single-layer file of its own,
// named after the channel, in the format the writer format table gives.
#pragma once

#include "qutils/errorchain.h"
#include "qutils/interfaces/pixelbuffer.h"

// Saves every channel that is not left out (flags 0x2 and 0x20, channel flags 0x222). The colour
// goes under the plain name unless both folder flags are set; a failed channel adds a code-7 record
// followed by its own records, and the other channels are still saved.
QUtils::ErrorChain SaveImageChannels(const char* fileName, QUtils::PixelBufferInterface* image, int formatIndex,
                                     int frame, char separator, int frameDigits, bool channelFolders, int flags,
                                     bool colorChannelFolder, float pixelAspect);

// One channel (alpha -1: none) to a single-layer file; formatIndex -1 chooses by extension.
QUtils::ErrorChain SaveChannelImageFile(const char* fileName, QUtils::PixelBufferInterface* image, int channel,
                                        int alphaChannel, int formatIndex, int flags, float pixelAspect);
// As SaveChannelImageFile with flags 0 and pixel aspect 1.
QUtils::ErrorChain SaveImageFile(const char* fileName, QUtils::PixelBufferInterface* image, int channel,
                                 int alphaChannel, int formatIndex);

// The file name of a channel; true when a channel folder was put into it. On failure (the name does
// not fit, or the channel's folder name is refused) destination is untouched, false is returned and
// error, when given, gets the reason.
bool MakeChannelFileName(const char* fileName, const ChannelInfo& channel, char separator, bool insertFrame,
                         int frame, int frameDigits, char* destination, int size, bool channelFolders,
                         bool colorChannelFolder, QUtils::ErrorChain* error = nullptr);
