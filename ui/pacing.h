// How often a changing picture is redrawn: at most once per gap, the latest state each
// time, and nothing at all (no timer, no wake-up) while nothing changed.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>

namespace ui {

// The rule alone, on milliseconds of any one clock.
class PaceRule {
 public:
  explicit PaceRule(std::int64_t gapMs) : gap_(gapMs) {}
  // A change at now: how long until it is drawn, or -1 when a drawing already waits (it
  // will show this change too).
  std::int64_t changed(std::int64_t now);
  void drawn(std::int64_t now);         // when the wait is over, or earlier by a flush
  void dropped() { waiting_ = false; }  // what would have been drawn was replaced
  bool waiting() const { return waiting_; }
  void setGap(std::int64_t gapMs) { gap_ = gapMs; }

 private:
  std::int64_t gap_;
  std::int64_t last_ = 0;
  bool ever_ = false;
  bool waiting_ = false;
};

// The rule on the event loop: a single-shot timer, armed only while a change waits.
class Pacer {
 public:
  Pacer(std::chrono::milliseconds gap, std::function<void()> draw);
  void changed();
  void flush();  // a waiting change is drawn now
  void drop();   // a waiting change is not drawn
  bool waiting() const { return rule_.waiting(); }
  void setGap(std::chrono::milliseconds gap) { rule_.setGap(gap.count()); }

 private:
  void draw();

  PaceRule rule_;
  QElapsedTimer clock_;
  QTimer timer_;
  std::function<void()> draw_;
};

}  // namespace ui
