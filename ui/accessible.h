// What screen readers learn of the window: a Hungarian name (and a description where the
// name is not enough) for every control, and the status panel as a progress bar that draws
// its own bar and text.
#pragma once

#include <QAccessible>
#include <QFrame>
#include <QLabel>
#include <chrono>
#include <functional>

#include "ui/pacing.h"

namespace ui {

// Names every control of the window, found by object name.
void nameControls(QWidget& window);

// A label of the panel: it holds its text, font, colours and place, and the panel draws
// it, so that changing it repaints nothing by itself.
class PanelLabel : public QLabel {
 public:
  explicit PanelLabel(QWidget* panel);

 protected:
  void paintEvent(QPaintEvent*) override {}
};

// The bordered panel of the bar and the status text, both drawn by the panel in one opaque
// pass, at most once a frame. To assistive technology it is one progress bar: value 0-100,
// the status text as its description.
class ProgressPanel : public QFrame {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kFrameGap{33};  // ~30 frames a second

  explicit ProgressPanel(QWidget* parent);
  void setStatusLabel(const QLabel* label);
  // The bar: its place, height and colour (the palette's Window); the width is barPixels.
  void setBar(QWidget* bar) { bar_ = bar; }
  QString statusText() const;
  int percent() const { return percent_; }
  // Both announce the change on the accessibility bus.
  void setPercent(int percent);
  void statusChanged();
  // The bar's width as the next frame draws it; a new width asks for a frame.
  void setBarPixels(int px);
  // Called at the start of each frame, to bring in what changed since: what it sets is drawn
  // in this frame and asks for no other (setBarPixels included).
  void setBeforeFrame(std::function<void()> settle) { settle_ = std::move(settle); }
  int barPixels() const { return barPx_; }
  // Something the panel shows changed: the next frame draws the latest of it and announces
  // a status text that is new since the last frame.
  void changed() { frames_.changed(); }
  void flush() { frames_.flush(); }  // a waiting frame, now
  bool frameWaiting() const { return frames_.waiting(); }
  void setFrameGap(std::chrono::milliseconds gap) { frames_.setGap(gap); }

 signals:
  // Each announcement made, also while no assistive technology listens.
  void announced(QAccessible::Event event, int percent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void announce(QAccessibleEvent& event);
  void frame();

  const QLabel* status_ = nullptr;
  QWidget* bar_ = nullptr;
  int barPx_ = 0;
  int percent_ = 0;
  QString shownStatus_;  // as last announced
  std::function<void()> settle_;
  bool framing_ = false;
  Pacer frames_;
};

}  // namespace ui
