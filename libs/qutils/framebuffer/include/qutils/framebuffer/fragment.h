// Per-pixel samples: a pixel's fragments, the manager that hands them out and takes them back,
// and the list that holds one pixel's fragments.
#pragma once

#include "qutils/plugin.h"

namespace QUtils {

// Colour mapping a producer hands to Fragment::finish.
class ShadingContext {
 public:
  virtual void mapColor(float out[3], const float in[3], double d, void* extra, int flags) = 0;
  // Yes when the added colour is mapped as well.
  virtual int mapsAddedColor() = 0;

 protected:
  ~ShadingContext() = default;
};

// One surface's contribution to a pixel. Value ids: 1 colour, 2 second colour, 3 transmission,
// 4 added colour, 5 depth, 6 object id, 7 normal, 8 second transmission, 9 (no storage),
// 10 weight, 11 third colour; other ids reach the channels with per-fragment values.
class Fragment {
 public:
  Fragment* next = nullptr;  // next fragment of the pixel's list

  virtual int getId() = 0;
  virtual void setId(int id) = 0;
  // Accumulates (mode 0) or composites behind this one (other modes) the other fragment.
  virtual void add(Fragment* other, const float weight[3], int mode) = 0;
  virtual void multiply(const float color[3], int mode) = 0;
  virtual void setColor(const float color[3]) = 0;
  virtual void getChannelValue(int channel, void* out) = 0;
  virtual void setChannelValue(int channel, const void* source) = 0;
  virtual void* getChannelValuePtr(int channel) = 0;
  virtual void getValue(int id, void* out) = 0;
  virtual void setValue(int id, const void* source) = 0;
  virtual void* getValuePtr(int id) = 0;
  virtual void reset(int mode) = 0;
  virtual void finish(ShadingContext* context, int mode, double d, void* extra) = 0;
  // Colour plus added colour, and a fourth value from the second colour and the channels.
  virtual void getTotal(float out[4]) = 0;

 protected:
  ~Fragment() = default;
};

// Hands fragments out and takes them back.
class FragmentManager : public PluginBase {
 public:
  virtual Fragment* allocFragment() = 0;
  // Answers 0.
  virtual int freeFragment(Fragment* fragment) = 0;
};

// The fragments of one pixel, found by id, with the manager they come from.
class InterfaceList {
 public:
  InterfaceList() = default;
  explicit InterfaceList(FragmentManager* owner) : manager(owner) {}

  FragmentManager* getManager() const { return manager; }

  // The first fragment with that id, else a new one appended; null without a manager.
  Fragment* findOrCreate(int id);
  // The same; found is 1 when the fragment was there, 0 otherwise.
  Fragment* findOrCreateFlag(int id, int& found);
  // A new fragment with that id, first in the list; null without a manager.
  Fragment* pushFront(int id);
  // Hands every fragment back; the manager stays.
  void releaseAll();
  // Hands every fragment back and forgets the manager; answers 0.
  int releaseAndDetach();
  // Accumulates every fragment of the other list into the one with the same id here.
  void addWeighted(InterfaceList& other, float w);
  void scale(float w);
  void setColor(const float color[3]);
  void finish(ShadingContext* context, int mode, double d, void* extra);

  FragmentManager* manager = nullptr;
  Fragment* head = nullptr;
};

}  // namespace QUtils
