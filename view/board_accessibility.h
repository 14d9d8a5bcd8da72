// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The board and the thumbnails as a screen reader sees them: the board a table of cells named by
// pitch, column and colour, each pressed as a click on it; each thumbnail a radio button named by
// its session. Also the Japanese names the window gives its colours, instruments and notes.
// Window thread only.

#include <QString>
#include <cstdint>

#include "platform/qt/accessibility.h"

class TBoardView;
class TImage;

// The colour of cell value 1..8 in Japanese ("青"); 「空」 for 0.
QString ColourName(int32_t value);
// The instrument that colour 1..8 plays, in Japanese ("ホンキートンク・ピアノ").
QString InstrumentName(int32_t value);
// A colour swatch's name: colour and instrument ("青 ホンキートンク・ピアノ").
QString SwatchName(int32_t value);
// A MIDI note's name, 60 being "C4"; sharps as "C#4".
QString NoteName(int32_t note);
// A thumbnail's name, by session 0..7: 「セッション 1」 … 「セッション 8」.
QString SessionName(int32_t session);

// The board as a table: rows top to bottom, columns left to right, as the current grid has them.
class TBoardMeaning : public TImageMeaning {
 public:
  TBoardMeaning(TBoardView& view, TImage& board) : View(view), Board(board) {}
  bool IsTable() const override { return true; }
  QString Name() const override;
  int Rows() const override;
  int Columns() const override;
  QString RowDescription(int row) const override;
  QString ColumnDescription(int column) const override;
  // 「F6 1列目 空」, 「C2 32列目 青」.
  QString CellName(int row, int column) const override;
  bool CellLit(int row, int column) const override;
  QRect CellRect(int row, int column) const override;
  // The left button released at the middle of the cell, through the board's own handler, as a
  // click no hand made (TImage::MachineClick).
  void PressCell(int row, int column) override;

 private:
  TBoardView& View;
  TImage& Board;
};

// A thumbnail as a radio button, checked while its session is current.
class TThumbnailMeaning : public TImageMeaning {
 public:
  TThumbnailMeaning(TBoardView& view, TImage& thumbnail) : View(view), Thumbnail(thumbnail) {}
  bool IsTable() const override { return false; }
  QString Name() const override;
  bool Checked() const override;
  // A click on the thumbnail, through its own handler.
  void Press() override;

 private:
  TBoardView& View;
  TImage& Thumbnail;
};
