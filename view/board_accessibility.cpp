// SPDX-License-Identifier: GPL-2.0-or-later
#include "view/board_accessibility.h"

#include <array>

#include "model/tables.h"
#include "view/board_view.h"

namespace {

// By cell value; 0 is the empty cell.
const std::array<const char*, 9> ColourNames = {"空", "青",   "赤",       "緑", "黄緑",
                                                "紫", "赤紫", "オリーブ", "黄"};
// The General MIDI programs that ProgramSetup gives channels 1..8, by colour.
const std::array<const char*, 9> InstrumentNames = {"",
                                                    "ホンキートンク・ピアノ",
                                                    "ロック・オルガン",
                                                    "ミュート・ギター",
                                                    "オーケストラ・ヒット",
                                                    "シタール",
                                                    "ウッドブロック",
                                                    "琴",
                                                    "トランペット"};
// Indexed by note % 12, so the order is fixed: C comes first because MIDI note 0 is a C.
const std::array<const char*, 12> PitchNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                "F#", "G",  "G#", "A",  "A#", "B"};

}  // namespace

QString ColourName(int32_t value) {
  // Tested before the cast to an index, so a value outside 0..8 gives an empty string instead of a
  // read past the table.
  if (value < 0 || value >= int32_t(ColourNames.size())) return {};
  return QString::fromUtf8(ColourNames[size_t(value)]);
}

QString InstrumentName(int32_t value) {
  if (value < 0 || value >= int32_t(InstrumentNames.size())) return {};
  return QString::fromUtf8(InstrumentNames[size_t(value)]);
}

QString SwatchName(int32_t value) {
  return ColourName(value) + u' ' + InstrumentName(value);
}

QString NoteName(int32_t note) {
  // In C++ a negative note would give a negative remainder, and so a bad index below.
  if (note < 0) return {};
  // Note 60 gives 60 % 12 = 0 and 60 / 12 - 1 = 4, so "C4"; notes 0 to 11 fall in octave -1.
  return QString::fromLatin1(PitchNames[size_t(note % 12)]) + QString::number(note / 12 - 1);
}

QString SessionName(int32_t session) {
  return QStringLiteral("セッション %1").arg(session + 1);
}

QString TBoardMeaning::Name() const {
  return QStringLiteral("ボード");
}

int TBoardMeaning::Rows() const {
  return View.CurrentGridHeight();
}

int TBoardMeaning::Columns() const {
  return View.CurrentGridWidth();
}

QString TBoardMeaning::RowDescription(int row) const {
  return NoteName(RowNote(row, Rows()));
}

QString TBoardMeaning::ColumnDescription(int column) const {
  return QStringLiteral("%1列目").arg(column + 1);
}

QString TBoardMeaning::CellName(int row, int column) const {
  // The value is read from the grid at the time of the call, so a caller announcing a toggle must
  // store the new value first.
  return RowDescription(row) + u' ' + ColumnDescription(column) + u' ' +
         ColourName(View.CellValue(row, column));
}

bool TBoardMeaning::CellLit(int row, int column) const {
  return View.CellValue(row, column) != 0;
}

QRect TBoardMeaning::CellRect(int row, int column) const {
  const TRect r = View.CellRect(column, row);
  // The right and bottom edges are exclusive, so plain differences are the size: edges 1 and 10
  // make a width of 9.
  return QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top);
}

void TBoardMeaning::PressCell(int row, int column) {
  if (row < 0 || column < 0 || row >= Rows() || column >= Columns()) return;
  const TRect r = View.CellRect(column, row);
  // The middle maps back to the same cell when divided by the cell size: edges 1 and 10 give pixel
  // 5, and 5 / 10 is column 0.
  const int x = (r.Left + r.Right) / 2, y = (r.Top + r.Bottom) / 2;
  // Set only around the call, so that ToggleCellAt can drop a repeat of the same gesture while
  // later clicks by hand are not filtered.
  Board.MachineClick = true;
  if (Board.OnMouseUp)
    Board.OnMouseUp(Qt::LeftButton, Qt::NoModifier, x, y);
  else
    View.ToggleCellAt(Qt::LeftButton, x, y);
  Board.MachineClick = false;
}

QString TThumbnailMeaning::Name() const {
  return SessionName(Thumbnail.Tag);
}

bool TThumbnailMeaning::Checked() const {
  // Compared on each call, so a switch of session needs no update here, only the notification
  // SelectSession sends.
  return Thumbnail.Tag == View.CurrentSession();
}

void TThumbnailMeaning::Press() {
  if (Thumbnail.OnClick)
    Thumbnail.OnClick();
  else
    View.SelectSession(Thumbnail);
}
