/*
 * Lets long-running work keep the window responsive: all and next pump events and restart since_,
 * which some checks so it pumps at most once a millisecond; wait runs a local loop until time
 * passes or over holds.
 */
#include "ui/event_pump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace ui {

void EventPump::all() {
  since_.start();
  QCoreApplication::processEvents();
}

void EventPump::some() {
  // Handling events costs far more than a transfer step; once a millisecond is plenty.
  if (since_.isValid() && since_.nsecsElapsed() < 1000000) return;
  all();
}

void EventPump::next() {
  since_.start();
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void EventPump::wait(std::chrono::milliseconds time, const std::function<bool()>& over) {
  QEventLoop loop;
  QTimer done;
  done.setSingleShot(true);
  QObject::connect(&done, &QTimer::timeout, &loop, &QEventLoop::quit);
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
    if (over && over()) loop.quit();
  });
  done.start(time);
  // over is polled every 10 ms, so wait may return up to that long after it turns true.
  watch.start(10);
  loop.exec();
}

}  // namespace ui
