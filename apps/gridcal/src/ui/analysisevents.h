// The analysis run's own GUI events: the progress notice the thread posts after each photo, and
// the show-image event that carries one detection record to the GUI thread.
#pragma once

#include <wx/event.h>

#include "lensengine/showimage.h"

// A wxCommandEvent with id 0 and no payload.
wxDECLARE_EVENT(EVT_ANALYSIS_PROGRESS, wxCommandEvent);

class wxShowImageEvent : public wxNotifyEvent {
 public:
  explicit wxShowImageEvent(wxEventType type = wxEVT_NULL, int id = 0);
  wxShowImageEvent(wxEventType type, int id, const ShowImageRecord& record);
  wxShowImageEvent(const wxShowImageEvent& other);
  ~wxShowImageEvent() override;
  wxEvent* Clone() const override;

  // Its image and points belong to the analysing thread, which waits until the GUI is done.
  ShowImageRecord record;

 private:
  wxDECLARE_DYNAMIC_CLASS(wxShowImageEvent);
};

wxDECLARE_EVENT(EVT_SHOW_IMAGE, wxShowImageEvent);
