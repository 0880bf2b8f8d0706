// Shell-style wildcard matching of a text against a pattern ("*", "?", bracket sets,
// backslash escapes), with "/" as the path separator.
#pragma once

namespace QUtils {

enum MatchFlags : unsigned {
  MatchNoEscape = 0x01,     // a backslash is an ordinary character
  MatchPathName = 0x02,     // wildcards and sets never match "/"
  MatchPeriod = 0x04,       // a leading "." is matched only by a "."
  MatchLeadingDir = 0x08,   // the pattern may stop where the text continues with "/"
  MatchCaseFold = 0x10,     // compare after tolower
  MatchPrefixDirs = 0x20,   // the text may stop where the pattern continues with "/"
};

// 0 when the text matches the pattern, 1 when it does not.
int matchPattern(const char* pattern, const char* text, unsigned flags);

}  // namespace QUtils
