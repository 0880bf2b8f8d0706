/*
 * Puts the document reader behind two calls that report through an ErrorChain. The full load
 * renders the selection onto a document's canvas, then copies that canvas pixel by pixel into the
 * caller's buffer; the header call reads only the size. Both translate the reader's status into
 * the separate numbering of image codes and describe the image as 32-bit with four channels.
 */
#include "image/codecs/codecsupport.h"
#include "image/codecs/psd/psddocument.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/psd.h"
#include "qutils/imagestatus.h"

using QUtils::ErrorChain;

namespace {

void fillInfo(IMGINFO* info, int width, int height) {
  if (!info) return;
  info->width = width;
  info->height = height;
  info->bits = 32;
  info->channels = 4;
  info->bytesPerPixel = 4;
}

// The cause of a failed read by its status.
const char* statusCause(int status) {
  switch (status) {
    case 1: return "Failed to open file";
    case 2: return "PSD data cut short or out of place";
    case 4: return "Invalid PSD file structure";
    case 5: return "PSD colour mode, depth or compression not supported for this read";
    default: return nullptr;
  }
}

ErrorChain statusResult(const char* function, int status) {
  return QUtils::codec::loadResult(function, psdStatusToImageCode(status), statusCause(status));
}

}  // namespace

// The two numberings overlap without agreeing: reader status 4 becomes image code 3, while 3
// becomes 7, so a raw status must not be returned as a code. Anything unlisted falls to 6.
int psdStatusToImageCode(int status) {
  switch (status) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 7;
    case 4: return 3;
    case 5: return 5;
    default: return 6;
  }
}

ErrorChain LoadPSDFile(const char* name, const char* layer, const char* alpha, ImgBuffer* target, IMGINFO* info) {
  PsdString layerSelector, alphaSelector;
  layerSelector.fromUtf8(layer);
  alphaSelector.fromUtf8(alpha);
  PsdDocument doc;
  const int status = LoadPSDImage(name, layerSelector, alphaSelector, doc);
  // Tested before the general mapping, which would turn 9 into 6 and lose the size.
  if (status == kPsdOverPixelLimit) return QUtils::checkImagePixels("LoadPSDFile", doc.width, doc.height);
  // Cut merged data still gives the rows decoded before the cut.
  if (status != 0 && !(status == 2 && doc.mergedCutOff)) return statusResult("LoadPSDFile", status);
  const int width = int(doc.width), height = int(doc.height);
  if (int code = QUtils::codec::checkImageSize(width, height)) return QUtils::makeImageErrorCode(code);
  if (target) {
    target->setSize(width, height);
    if (!target->allocate()) return QUtils::makeImageErrorCode(4);
    float rgba[4];
    for (int y = 0; y < height; y++) {
      for (int x = 0; x < width; x++) {
        doc.getPixel(y, x, rgba);
        target->setPixelFloat(x, y, rgba[0], rgba[1], rgba[2], rgba[3]);
      }
    }
  }
  fillInfo(info, width, height);
  // Status can still be 2 here, with mergedCutOff set, so the caller gets an error along with
  // filled pixels and info.
  return statusResult("LoadPSDFile", status);
}

ErrorChain LoadPSDHeader(const char* name, IMGINFO* info) {
  FILE* file = name ? OpenImageFileRetrying(name, "rb") : nullptr;
  if (!file) return QUtils::makeImageErrorCode(1);
  int width = 0, height = 0;
  int status = readPsdHeader(file, &width, &height);
  fclose(file);
  if (status) return statusResult("LoadPSDHeader", status);
  fillInfo(info, width, height);
  return ErrorChain();
}
