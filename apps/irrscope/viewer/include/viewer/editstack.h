// Deleting samples with undo and redo: the edit stack of ViewerState, its operations, the Edit
// menu's state, the save filter that leaves deleted samples out and the copy without them.
#pragma once

#include <cstdint>
#include <string>

#include "store/irradiancemap.h"
#include "store/lightmap.h"
#include "viewer/viewerstate.h"

namespace QUtils {
class ProgressCallback;
}

// An undoable operation; constructing one pushes it onto the edit stack, which owns it.
class EditOp {
 public:
  EditOp();
  virtual ~EditOp() = default;
  EditOp(const EditOp&) = delete;
  EditOp& operator=(const EditOp&) = delete;

  virtual void undo() = 0;
  virtual void redo() = 0;
  virtual const char* getName() = 0;
};

// Deletes the selected samples that are not deleted yet and clears the selection.
class EditOpDelete final : public EditOp {
 public:
  EditOpDelete();
  void undo() override;
  void redo() override;
  const char* getName() override { return "Delete"; }

  SampleBitArray bits;  // the samples this operation deleted
};

void undoEdit();
void redoEdit();
// Destroys every operation; the cursor back to 0.
void clearEditStack();

struct EditMenuState {
  bool canUndo;
  bool canRedo;
  std::string undoLabel;  // "Undo <name>\tCtrl+z"
  std::string redoLabel;  // "Redo <name>\tCtrl+y"
};
// What the Undo and Redo items show for the current stack.
EditMenuState editMenuState();

// Keeps the samples whose deletion bit is clear, counting them in storage order.
class SaveMapCb final : public QUtils::LightMap::SaveCb, public QUtils::IrradianceMap::SaveCb {
 public:
  bool keep(QUtils::LightMapSample* sample) override;
  int keep(QUtils::IrradSample* sample) override;
  std::int32_t count() override;

  std::int32_t index = 0;
};

// Inserts the source map's samples that are not deleted into the target map.
class TransferNotDeletedCb final : public QUtils::EnumIrradianceSamplesCallback {
 public:
  TransferNotDeletedCb(QUtils::IrradianceMap* source, QUtils::IrradianceMap* target,
                       QUtils::ProgressCallback* progress);
  int enumSample(QUtils::IrradSample* sample) override;

  QUtils::IrradianceMap* source;
  QUtils::IrradianceMap* target;
  QUtils::ProgressCallback* progress;
  std::int32_t index = 0;
};
