#pragma once
// File dialogs and the message box, in the shape the window's commands expect: a dialog object
// that keeps its file name and chosen filter entry between uses, a filter string of
// "description|pattern|..." pairs, and Execute() that is true when the user chose a file.
// Tests replace the user with a script (SetFileDialogScript, SetMessageBoxScript); everything
// else runs for real. Window thread only.

#include <QString>
#include <functional>
#include <optional>

class QWidget;

class TFileDialog {
 public:
  enum class TKind { Open, Save };
  explicit TFileDialog(TKind kind) : Kind(kind) {}

  TKind Kind;
  QString Filter;       // "LUMIGRID File|*.LGR|全てのファイル|*.*"
  QString DefaultExt;   // "LGR": appended when the user types a name without an extension
  int FilterIndex = 1;  // 1-based entry of Filter shown first; updated to the entry last chosen
  QString FileName;     // full path of the file last chosen
  bool OverwritePrompt = false;  // Save: ask before replacing an existing file
  bool FileMustExist = false;    // Open: only an existing file can be chosen

  // Shows the dialog modally over `parent`. True when the user chose a file (FileName, and
  // FilterIndex, then hold the choice); false on cancel.
  bool Execute(QWidget* parent);
};

// What a scripted user answers when a dialog is executed: a file name (full path, or a bare name
// to which the dialog's rules apply, such as the default extension), or nothing for cancel.
// The script sees the dialog as it is shown (Filter, FilterIndex, FileName...).
using TFileDialogScript = std::function<std::optional<QString>(const TFileDialog&)>;
void SetFileDialogScript(TFileDialogScript script);  // empty function: real dialogs again

// Buttons and answers of the message box.
inline constexpr int MbRetryCancel = 5;
inline constexpr int IdRetry = 4;
inline constexpr int IdCancel = 2;

// Shows a modal message box with `text`, `caption` (empty: the system's default title) and the
// buttons of `flags` (MbRetryCancel), no icon; returns the button pressed.
int MessageBox(QWidget* parent, const QString& text, const QString& caption, int flags);

// Scripted answers of the message box: called with the text, returns the button id.
using TMessageBoxScript = std::function<int(const QString& text)>;
void SetMessageBoxScript(TMessageBoxScript script);
