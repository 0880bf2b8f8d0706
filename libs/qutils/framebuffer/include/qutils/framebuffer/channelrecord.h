// One entry of a region's channel table: what a channel holds, how it is named and where its
// pixels live, with the channel types and the flag bits a record carries.
#pragma once

namespace QUtils {

class ChunkedBuffer;
class RegionChannelCallback;

enum class ChannelType : int {
  None = 0,    // no storage
  Float = 1,   // one float
  Color = 2,   // R, G, B floats
  Float2 = 3,  // two floats
  Int = 4,     // one 32-bit integer
  Vector = 5,  // three floats
  Float4 = 6,  // four floats
};

// Bytes per pixel of a channel type code; 0 for None and for codes outside 0-6.
int bytesPerChannelType(int type);

// Bits of ChannelRecord::flags.
namespace ChannelFlags {
inline constexpr int NoFragmentValue = 0x1;  // no per-fragment value (fragmentSize 0)
inline constexpr int NoBuffer = 0x2;         // never has a pixel buffer
inline constexpr int RawValues = 0x10;       // values bypass the colour mapping when converted
inline constexpr int FullFloat = 0x40;       // stored as 32-bit floats in half-float OpenEXR files
inline constexpr int ForeignBuffer = 0x80;   // the buffer belongs to someone else: never made or freed
inline constexpr int IdMask = 0x100;         // a bloom or glare id mask read from a file
inline constexpr int NotSaved = 0x200;       // left out of .qlimg files
}  // namespace ChannelFlags

struct ChannelRecord {
  static constexpr int NAME_SIZE = 64;  // 63 characters and the terminator

  int type = 1;  // ChannelType code
  char name[NAME_SIZE] = {};
  int id = -1;                              // render-element id; -1 = none
  ChunkedBuffer* buffer = nullptr;          // null: no pixel store
  RegionChannelCallback* handler = nullptr;  // never owned by the region
  int fragmentOffset = 0;                   // byte offset of the value in a fragment's value block
  int fragmentSize = 0;                     // bytes of that value
  int flags = 0;                            // ChannelFlags
};

}  // namespace QUtils
