// The JPEG loader's verdict on a JPEG datastream held in memory, without its pixels: for JPEG
// data inside other containers, whose own decoders pass on only some of libjpeg's warnings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qutils/errorchain.h"

namespace QUtils::codec {

// LoadJPGArray's result for the datastream, its decoded pixels dropped.
ErrorChain judgeJPEGDatastream(const uint8_t* data, size_t size);

}  // namespace QUtils::codec
