/*
 * Keeps the undo history of sample deletions and leaves deleted samples out of saves and copies.
 * Both rest on viewerState.deleted, one bit per sample in enumeration order. An operation
 * registers itself on construction, and editCursor names the last one applied, or -1 once all are
 * undone. The save and transfer callbacks find a sample's bit by counting calls, so an instance
 * serves a single pass.
 */
#include "viewer/editstack.h"

#include "qutils/interfaces/progress.h"

namespace {

// Bit i of bits, or 0 past its end.
int bitOf(const SampleBitArray& bits, int i) { return i >= 0 && i < bits.count ? bits.test(i) : 0; }

}  // namespace

EditOp::EditOp() {
  ViewerState& v = viewerState;
  // Operations undone before this one are gone for good.
  const std::int64_t keep = v.editCursor + 1;
  // With three operations and the cursor at 0, operations 1 and 2 are erased and the new one
  // becomes 1.
  if (keep >= 0 && static_cast<std::size_t>(keep) < v.editStack.size())
    v.editStack.erase(v.editStack.begin() + keep, v.editStack.end());
  v.editStack.emplace_back(this);
  v.editCursor = static_cast<std::int64_t>(v.editStack.size()) - 1;
  v.edited = true;
}

EditOpDelete::EditOpDelete() {
  SampleBitArray& selection = viewerState.selection;
  SampleBitArray& deleted = viewerState.deleted;
  bits.resize(selection.count);
  bits.clearAll();
  // Only samples not already deleted are recorded, so undo cannot revive those of an earlier
  // operation. If bits did not get its full size, nothing is deleted, as it could not be undone.
  for (int i = 0; i < selection.count && bits.count == selection.count; ++i)
    if (selection.test(i) && i < deleted.count && !deleted.test(i)) {
      deleted.set(i);
      bits.set(i);
    }
  selection.clearAll();
}

void EditOpDelete::undo() {
  SampleBitArray& deleted = viewerState.deleted;
  for (int i = 0; i < bits.count && i < deleted.count; ++i)
    if (bits.test(i)) deleted.clear(i);
}

void EditOpDelete::redo() {
  SampleBitArray& deleted = viewerState.deleted;
  for (int i = 0; i < bits.count && i < deleted.count; ++i)
    if (bits.test(i)) deleted.set(i);
  viewerState.edited = true;
}

void undoEdit() {
  ViewerState& v = viewerState;
  if (v.editStack.empty() || v.editCursor < 0) return;
  v.editStack[static_cast<std::size_t>(v.editCursor)]->undo();
  --v.editCursor;
}

void redoEdit() {
  ViewerState& v = viewerState;
  if (v.editCursor + 1 >= static_cast<std::int64_t>(v.editStack.size())) return;
  // The cursor moves first here, since the operation to redo is the one after it; undoEdit() moves
  // it last.
  ++v.editCursor;
  v.editStack[static_cast<std::size_t>(v.editCursor)]->redo();
}

void clearEditStack() {
  viewerState.editStack.clear();
  // On an empty stack 0 is harmless: undo and redo also check the size, and the next operation
  // sets the cursor anew.
  viewerState.editCursor = 0;
}

EditMenuState editMenuState() {
  const ViewerState& v = viewerState;
  const auto size = static_cast<std::int64_t>(v.editStack.size());
  EditMenuState s;
  s.canUndo = size > 0 && v.editCursor >= 0;
  s.canRedo = v.editCursor + 1 < size;
  s.undoLabel = "Undo ";
  if (s.canUndo) s.undoLabel += v.editStack[static_cast<std::size_t>(v.editCursor)]->getName();
  s.undoLabel += "\tCtrl+z";
  s.redoLabel = "Redo ";
  if (s.canRedo) s.redoLabel += v.editStack[static_cast<std::size_t>(v.editCursor + 1)]->getName();
  s.redoLabel += "\tCtrl+y";
  return s;
}

bool SaveMapCb::keep(QUtils::LightMapSample*) { return bitOf(viewerState.deleted, index++) == 0; }

int SaveMapCb::keep(QUtils::IrradSample*) { return bitOf(viewerState.deleted, index++) == 0 ? 1 : 0; }

std::int32_t SaveMapCb::count() { return viewerState.deleted.count - viewerState.deleted.countSet(); }

TransferNotDeletedCb::TransferNotDeletedCb(QUtils::IrradianceMap* source, QUtils::IrradianceMap* target,
                                           QUtils::ProgressCallback* progress)
    : source(source), target(target), progress(progress) {
  if (progress) progress->setTotal(viewerState.sampleCount);
}

int TransferNotDeletedCb::enumSample(QUtils::IrradSample* sample) {
  if (bitOf(viewerState.deleted, index) == 0) target->insertSample(*sample, 0);
  // Skipped samples count too, keeping the index in step with the bits and the progress in step
  // with its total.
  ++index;
  if (progress) progress->setCurrent(index - 1);
  return 1;
}
