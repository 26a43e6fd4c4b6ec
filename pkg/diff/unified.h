// A unified diff of two texts, line by line, as `diff -u` writes it.
//
// Pure functions; thread-safe.
#ifndef ARKVALE_PKG_DIFF_UNIFIED_H_
#define ARKVALE_PKG_DIFF_UNIFIED_H_

#include <string>
#include <string_view>

namespace arkvale::diff {

// Lines of context around each change.
inline constexpr int kContextLines = 3;

// Beyond this many differing lines (after a common beginning and end are set aside), the
// middle part is shown as wholly removed and wholly added instead of searching for the
// shortest edit; this bounds the work at about kMaxEditDistance^2 steps.
inline constexpr int kMaxEditDistance = 2000;

// The unified diff that turns `before` into `after`:
//   --- LABEL_BEFORE
//   +++ LABEL_AFTER
//   @@ -1,4 +1,4 @@
//    kept line
//   -removed line
//   +added line
// Hunks hold `context` unchanged lines around the changes; changes closer than twice that
// share one hunk. A hunk header gives 1-based start line and line count of each side
// (",1" left out; an empty side names the line before it, as "-0,0"). A text that does not
// end in a line end gets the line "\ No newline at end of file" after its last line.
// Empty when the texts are equal.
std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view labelBefore,
                        std::string_view labelAfter, int context = kContextLines);

}  // namespace arkvale::diff

#endif  // ARKVALE_PKG_DIFF_UNIFIED_H_
