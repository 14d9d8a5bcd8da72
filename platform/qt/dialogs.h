// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// File dialogs and the message box, in the shape the window's commands expect: a dialog object
// that keeps its file name and chosen filter entry between uses, a filter string of
// "description|pattern|..." pairs, and Execute() that is true when the user chose a file.
// Tests replace the user with a script (SetFileDialogScript, SetMessageBoxScript); everything
// else runs for real. Window thread only.

#include <QString>
#include <QStringList>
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
  QString FileName;     // full path of the file last chosen; the next Execute starts at it
  bool OverwritePrompt = false;  // Save: ask before replacing an existing file
  bool FileMustExist = false;    // Open: only an existing file can be chosen

  // Shows the dialog modally over `parent`. True when the user chose a file: FileName then holds
  // its absolute path and FilterIndex the entry chosen. A typed name without an extension gets
  // DefaultExt when saving; when opening, only if no file of the name as typed exists. False on
  // cancel, and then nothing changes.
  bool Execute(QWidget* parent);
};

// The entries of a "description|pattern|description|pattern" filter as Qt name filters,
// "description (pattern)", in order. Patterns separated by ';' become one space-separated list,
// and "*.*" becomes "*", since on this system a name need not contain a dot. A trailing
// description without its pattern is dropped.
QStringList NameFiltersOf(const QString& filter);

// `name` with "." + `ext` appended when the file name part (after the last '/') has no '.'
// at all; a name with a dot, even a trailing one, already has its extension. An empty `ext`
// leaves every name alone.
QString WithDefaultExt(const QString& name, const QString& ext);

// What a scripted user does when a dialog is executed. The script sees the dialog as it is
// shown (Filter, FilterIndex clamped to the entries there are, FileName) and answers a file name,
// or nothing for cancel. It picks a filter entry by setting FilterIndex, as the user would in the
// list; otherwise the entry shown stays chosen. The answer is treated as typed into the dialog
// and is the user's last word: a relative name lies in the folder the dialog starts in (that of
// FileName, else the working folder). Saving, DefaultExt is appended to a name without an
// extension and the name is taken as it is (an overwrite confirmed; even a folder's name, so
// that tests can make a save fail). Opening, the name is taken as typed when that file exists,
// else with DefaultExt; with FileMustExist anything but an existing file counts as the user
// giving up: Execute is false and nothing changes.
using TFileDialogScript = std::function<std::optional<QString>(TFileDialog&)>;
void SetFileDialogScript(TFileDialogScript script);  // empty function: real dialogs again

// Buttons and answers of the message box.
inline constexpr int MbOk = 0;
inline constexpr int MbRetryCancel = 5;
inline constexpr int IdOk = 1;
inline constexpr int IdCancel = 2;
inline constexpr int IdRetry = 4;

// Shows a modal message box with `text`, `caption` (empty: the system's default title, the
// application's name) and the buttons of `flags` (MbRetryCancel: Retry, the default, and Cancel,
// which closing the box also answers; MbOk: one OK button), no icon; returns the button pressed.
int MessageBox(QWidget* parent, const QString& text, const QString& caption, int flags);

// Cancels every dialog open, innermost first, as Escape would: each Execute or MessageBox waiting
// on one returns as if the user had cancelled it. For ending the program from outside, which
// would otherwise wait for the user's answer. Window thread.
void CancelOpenDialogs();

// Scripted answers of the message box: called with what the box would show, returns the button.
using TMessageBoxScript =
    std::function<int(const QString& text, const QString& caption, int flags)>;
void SetMessageBoxScript(TMessageBoxScript script);  // empty function: real boxes again
