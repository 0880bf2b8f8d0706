/*
 * Turns a notice's stored answer, button string and modal result into plain values; stored answers
 * are shifted by one so that 0 can mean that nothing is remembered.
 */
#include "app/notice.h"

#include "persist/persistent.h"

bool rememberedNoticeAnswer(Persistent& store, const char* key, int& answer) {
  int v = store.getInt(key, 0);
  if (v == 0) return false;
  answer = v - 1;
  return true;
}

std::vector<wxString> splitButtonLabels(const wxString& buttons) {
  std::vector<wxString> labels;
  wxString rest = buttons;
  // A trailing bar leaves rest empty and adds no label, while a leading or doubled bar yields an
  // empty one.
  while (!rest.empty()) {
    size_t bar = rest.find(wxT('|'));
    if (bar == wxString::npos) {
      labels.push_back(rest);
      break;
    }
    labels.push_back(rest.substr(0, bar));
    rest = rest.substr(bar + 1);
  }
  return labels;
}

int noticeAnswer(int modalResult) { return modalResult > 20 ? 0 : modalResult; }
