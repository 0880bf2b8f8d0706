// Photoshop (PSD) loading: the composed image of a document as float RGBA, and its header.
#pragma once

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/imgbuffer.h"

// Loads the merged image (no selectors), a named top-level group or, with the alpha selector
// "QuilonSingleLayer", one named layer. The header record gets width, height, 32, 4, 4.
QUtils::ErrorChain LoadPSDFile(const char* name, const char* layer, const char* alpha, ImgBuffer* target,
                               IMGINFO* info);
QUtils::ErrorChain LoadPSDHeader(const char* name, IMGINFO* info);

// The image status code of a PSD reader result.
int psdStatusToImageCode(int status);
