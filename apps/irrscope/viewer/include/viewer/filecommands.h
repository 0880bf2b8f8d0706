// The File menu's work on the viewer's state: loading, brightness, saving, adding and the
// properties text. The window is reached only through a small port, so this runs without one.
#pragma once

#include <string>

#include "store/irradiancemap.h"

enum class SaveAnswer { kSave, kDiscard, kCancel };

class FileCommandsUi {
 public:
  virtual ~FileCommandsUi() = default;
  virtual void showMessage(const std::string& text, const std::string& caption) = 0;
  virtual void enableFromFile(bool enabled) = 0;
  virtual void setTitle(const std::string& title) = 0;
  // The Yes / No / Cancel question; a port that cannot ask keeps everything.
  virtual SaveAnswer askSave(const std::string& /*text*/, const std::string& /*caption*/) { return SaveAnswer::kCancel; }
  // The save chooser, then the save; true when written.
  virtual bool saveAs() { return false; }
};

// Deletes each nonzero name of sampleLists and sets it to 0.
void dropSampleDisplayLists();

// Loads fileName as a map, else as a light cache. The current map or cache is replaced only on
// success; on failure nothing changes and the message shows. True when loaded.
bool loadViewerFile(FileCommandsUi& ui);
// sampleCount and brightness = 1 / (2 mean), 1 when the mean is not above 1e-12.
void initBrightness();
// Saves the light cache, else the map, through the deletion filter once edited. 0 or nonzero;
// a failure's message names the system's reason when there is one.
int saveViewerFile(FileCommandsUi& ui);
// "(13: Permission denied)" for an errno value.
std::string systemReason(int code);
// Adds the samples of fileName to the light cache or the map. True when added.
bool addViewerFile(FileCommandsUi& ui, bool incremental);
// Before what is shown is dropped: with unsaved edits asks whether to save them. True when the
// caller may go on (saved or discarded); false on Cancel or when the asked-for save did not happen.
bool settleUnsavedEdits(FileCommandsUi& ui);
// The name with ".extension" appended when its file name has no extension of its own.
std::string withTypeExtension(const std::string& name, const std::string& extension);
// The properties box's text and caption for what is current (the counts a save would write);
// false when nothing is.
bool viewerProperties(std::string& text, std::string& caption);
// setParams with viewParams (renderIds of the map's own block), build, then the map's block again.
void buildWithViewParams(QUtils::IrradianceMap& map);
// Fills samplePointers with the map's samples (or frees it for a light cache).
void rebuildSamplePointers();
