// The display-free half of the don't-show-again notice: the remembered answer and the labels.
#pragma once

#include <vector>

#include <wx/string.h>

class Persistent;

// The stored answer of a notice: true and answer = v - 1 when the key holds v != 0 (the notice
// is not shown); false when it must be shown.
bool rememberedNoticeAnswer(Persistent& store, const char* key, int& answer);
// The button labels of a "|"-separated list ("OK": one, "Yes|No": two, "": none).
std::vector<wxString> splitButtonLabels(const wxString& buttons);
// The answer of the dialog's modal result: above 20 (the close box or Escape) counts as 0.
int noticeAnswer(int modalResult);
