/*
 * Defines the event types and the show-image event that carry the analysis thread's notices to the
 * dialog.
 */
#include "ui/analysisevents.h"

// Both types come from the toolkit's counter while the program starts.
wxDEFINE_EVENT(EVT_ANALYSIS_PROGRESS, wxCommandEvent);
wxDEFINE_EVENT(EVT_SHOW_IMAGE, wxShowImageEvent);

wxIMPLEMENT_DYNAMIC_CLASS(wxShowImageEvent, wxNotifyEvent);

wxShowImageEvent::wxShowImageEvent(wxEventType type, int id) : wxNotifyEvent(type, id), record() {}

wxShowImageEvent::wxShowImageEvent(wxEventType type, int id, const ShowImageRecord& record)
    : wxNotifyEvent(type, id), record(record) {}

wxShowImageEvent::wxShowImageEvent(const wxShowImageEvent& other) : wxNotifyEvent(other), record(other.record) {}

wxShowImageEvent::~wxShowImageEvent() = default;

// Keeps the derived type and its record when the toolkit copies an event; the copy shares the
// image and points through the same pointers.
wxEvent* wxShowImageEvent::Clone() const { return new wxShowImageEvent(*this); }
