/*
 * Holds the image writer settings for the whole process, so that any thread can read or change
 * them. Plain numbers are separate atomics and need no lock. Texts, tables and structures share
 * one mutex, and each call holds it only for its own read or change. A caller that needs several
 * settings to agree has to arrange that itself, since no call covers both groups in one step.
 */
#include "qutils/image/writersettings.h"

#include <atomic>
#include <mutex>

#include "qutils/stringhashtable.h"

namespace QUtils {

namespace {

// These initial values are repeated in reset(); change both together.
std::atomic<int> exrCompressionValue{0};
std::atomic<int> exrBitsValue{32};
std::atomic<int> pngLevelValue{5};
std::atomic<int> pngBitsValue{8};
std::atomic<int> jpegQualityValue{85};
std::atomic<int> tiffBitsValue{8};
std::atomic<int> tiffInterleavedValue{0};
std::atomic<int> sgiBitsValue{8};
std::atomic<int> tgaTypeValue{2};

// Guards the values below, which cannot be read or written in one step. The text is kept and
// handed out as a private copy: string reference counts are not shared across threads.
std::mutex recordLock;
CharString exrExtraAttributesValue;
ExrCameraAttributes exrCameraValue;
RawImageDescription rawImageValue;
StringHashTable renderInfoValue;

// Copies every entry with its own text, so that no string buffer is shared between threads.
void copyTable(const StringHashTable& from, StringHashTable& to) {
  // The target loses its old entries before the source is read, so the two must be different
  // tables.
  to = StringHashTable();
  for (StringHashTable::Iterator it = from.begin(); it != from.end(); it.next())
    to.set(it.key(), CharString(it.value().ptr()));
}

// Relaxed order is enough because each number stands alone: a load never sees half a value, but
// seeing one new number says nothing about the others.
int get(const std::atomic<int>& value) { return value.load(std::memory_order_relaxed); }
void put(std::atomic<int>& value, int v) { value.store(v, std::memory_order_relaxed); }

}  // namespace

int ImageWriterSettings::exrCompression() { return get(exrCompressionValue); }
void ImageWriterSettings::setExrCompression(int value) { put(exrCompressionValue, value); }
int ImageWriterSettings::exrBitsPerChannel() { return get(exrBitsValue); }
void ImageWriterSettings::setExrBitsPerChannel(int value) { put(exrBitsValue, value); }

CharString ImageWriterSettings::exrExtraAttributes() {
  std::lock_guard<std::mutex> hold(recordLock);
  // Building from the character pointer makes a new buffer, while copying the object could share
  // the stored one. The copy is made before the lock is released.
  return CharString(exrExtraAttributesValue.ptr());
}

void ImageWriterSettings::setExrExtraAttributes(const CharString& text) {
  std::lock_guard<std::mutex> hold(recordLock);
  // The caller may go on using its own string in its thread, so the stored text must not share
  // that buffer.
  exrExtraAttributesValue = CharString(text.ptr());
}

ExrCameraAttributes ImageWriterSettings::exrCameraAttributes() {
  std::lock_guard<std::mutex> hold(recordLock);
  return exrCameraValue;
}

void ImageWriterSettings::setExrCameraAttributes(const ExrCameraAttributes& camera) {
  std::lock_guard<std::mutex> hold(recordLock);
  exrCameraValue = camera;
}

int ImageWriterSettings::pngCompressionLevel() { return get(pngLevelValue); }
void ImageWriterSettings::setPngCompressionLevel(int value) { put(pngLevelValue, value); }
int ImageWriterSettings::pngBitsPerChannel() { return get(pngBitsValue); }
void ImageWriterSettings::setPngBitsPerChannel(int value) { put(pngBitsValue, value); }
int ImageWriterSettings::jpegQuality() { return get(jpegQualityValue); }
void ImageWriterSettings::setJpegQuality(int value) { put(jpegQualityValue, value); }
int ImageWriterSettings::tiffBitsPerChannel() { return get(tiffBitsValue); }
void ImageWriterSettings::setTiffBitsPerChannel(int value) { put(tiffBitsValue, value); }
int ImageWriterSettings::tiffInterleaved() { return get(tiffInterleavedValue); }
void ImageWriterSettings::setTiffInterleaved(int value) { put(tiffInterleavedValue, value); }
int ImageWriterSettings::sgiBitsPerChannel() { return get(sgiBitsValue); }
void ImageWriterSettings::setSgiBitsPerChannel(int value) { put(sgiBitsValue, value); }
int ImageWriterSettings::tgaImageType() { return get(tgaTypeValue); }
void ImageWriterSettings::setTgaImageType(int value) { put(tgaTypeValue, value); }

RawImageDescription ImageWriterSettings::rawImage() {
  std::lock_guard<std::mutex> hold(recordLock);
  return rawImageValue;
}

// Lets the caller look at the record in place. The reference is good only during the callback,
// which must not call back into a function here that takes recordLock: std::mutex is not
// recursive. The plain number accessors take no lock and can be used.
void ImageWriterSettings::readRawImage(const std::function<void(const RawImageDescription&)>& read) {
  std::lock_guard<std::mutex> hold(recordLock);
  read(rawImageValue);
}

// Reading, changing and storing happen under one lock, so two threads that change different fields
// do not undo each other's work. Fetching a copy and writing it back could not give that. The
// callback is bound by the same rule as in readRawImage().
void ImageWriterSettings::updateRawImage(const std::function<void(RawImageDescription&)>& change) {
  std::lock_guard<std::mutex> hold(recordLock);
  change(rawImageValue);
}

void ImageWriterSettings::setRenderInfo(const StringHashTable& table) {
  std::lock_guard<std::mutex> hold(recordLock);
  copyTable(table, renderInfoValue);
}

// The caller's table is replaced, not merged, and keeps its own texts once the lock is gone.
void ImageWriterSettings::getRenderInfo(StringHashTable& table) {
  std::lock_guard<std::mutex> hold(recordLock);
  copyTable(renderInfoValue, table);
}

// The numbers are set one by one before the lock is taken, so a thread reading at the same time
// can see a mix of old and default values. Call it when no writer is at work.
void ImageWriterSettings::reset() {
  setExrCompression(0);
  setExrBitsPerChannel(32);
  setPngCompressionLevel(5);
  setPngBitsPerChannel(8);
  setJpegQuality(85);
  setTiffBitsPerChannel(8);
  setTiffInterleaved(0);
  setSgiBitsPerChannel(8);
  setTgaImageType(2);
  std::lock_guard<std::mutex> hold(recordLock);
  exrExtraAttributesValue = CharString();
  exrCameraValue = ExrCameraAttributes();
  rawImageValue = RawImageDescription();
  renderInfoValue = StringHashTable();
}

}  // namespace QUtils
