// Which rows an analysis command runs over, whether their photos can be analysed, and the point
// overlay of a hand-analysed entry.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/manual/analysisrecord.h"
#include "lensengine/calibrationentry.h"
#include "lensengine/modelfits.h"

enum class Answer { Yes, No, Cancel };
// Asks a question under "Question"; withCancel adds the Cancel button to Yes and No.
using AskFn = std::function<Answer(const std::string& text, bool withCancel)>;

extern const char* const kOnlySelectedQuestion;
extern const char* const kReprocessQuestionTail;  // after "T" or "Some of t"

// The ascending rows to analyse out of rowCount, from the ascending selected rows: the selection
// when it is partial and the answer is Yes, every row otherwise (Cancel: none); then, when some
// are analysed, No to the reprocess question drops those.
std::vector<int> chooseRowsToAnalyze(int rowCount, const std::vector<int>& selected,
                                     const std::function<bool(int)>& isAnalysed, const AskFn& ask);

// False as soon as a row's photo is "<N/A>" or no regular file (a FIFO or device would block the
// loader); true otherwise, also for no rows.
bool canAnalyze(const DistortionProfile& profile, const std::vector<int>& rows);

// The traced lines' fit points scaled from the record's photo size to width x height, each line
// followed by the separator (-1, -1), as measured positions.
GridPointTable manualRecordPoints(const ManualAnalysisRecord& record, int width, int height);
