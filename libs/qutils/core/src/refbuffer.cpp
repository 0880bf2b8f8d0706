/*
 * Explicitly instantiates RefCounter and RefBuffer for four element types, so their member code is
 * generated here.
 */
#include "qutils/refbuffer.h"

namespace QUtils {

template struct RefCounter<int>;
template struct RefCounter<float>;
template struct RefCounter<char>;
template struct RefCounter<unsigned char>;

template struct RefBuffer<int>;
template struct RefBuffer<float>;
template struct RefBuffer<char>;
template struct RefBuffer<unsigned char>;

}  // namespace QUtils
