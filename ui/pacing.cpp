#include "ui/pacing.h"

#include <algorithm>

namespace ui {

std::int64_t PaceRule::changed(std::int64_t now) {
  if (waiting_) return -1;
  waiting_ = true;
  return ever_ ? std::max<std::int64_t>(0, last_ + gap_ - now) : 0;
}

void PaceRule::drawn(std::int64_t now) {
  waiting_ = false;
  ever_ = true;
  last_ = now;
}

Pacer::Pacer(std::chrono::milliseconds gap, std::function<void()> onDraw)
    : rule_(gap.count()), draw_(std::move(onDraw)) {
  clock_.start();
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire late by 5 % of the wait
  QObject::connect(&timer_, &QTimer::timeout, [this] { draw(); });
}

void Pacer::changed() {
  // While a drawing waits this is all a change costs: no clock, no timer.
  if (rule_.waiting()) return;
  timer_.start(static_cast<int>(rule_.changed(clock_.elapsed())));
}

void Pacer::flush() {
  if (rule_.waiting()) draw();
}

void Pacer::drop() {
  timer_.stop();
  rule_.dropped();
}

void Pacer::draw() {
  timer_.stop();
  rule_.drawn(clock_.elapsed());  // before drawing: a change made by it waits its turn
  draw_();
}

}  // namespace ui
