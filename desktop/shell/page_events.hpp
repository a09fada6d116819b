#pragma once
// Events on their way from any thread to the page. A flood of them (an agent printing as fast as
// it can) must cost the page little per event and must never stand between the page and the
// answers to its commands, so they go in batches: everything that came while the page was busy
// goes in one call, and only one batch is in the page at a time. Events of which a page keeps
// only the latest few (the log lines) are thinned while they wait, so the queue stays bounded
// whatever the rate.
//
// Portable: the GTK side only asks when to deliver and hands the page the texts it gets here.

#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::desktop {

// Of this event the page shows only the latest keep_last: an older one that has keep_last
// younger ones behind it in the queue would be pushed out by them anyway, and is dropped here.
struct EventBound {
  std::string event;
  std::size_t keep_last = 0;
};

class PageEventQueue {
 public:
  explicit PageEventQueue(std::vector<EventBound> bounds = {});

  // Adds an event with its payload as JSON text; from any thread. True when the caller must
  // arrange a delivery on the main loop: nothing was pending or in the page before.
  bool push(std::string event, std::string payload);

  // On the main loop, when a delivery is due or the page has run the last batch: every pending
  // event, in order, as one JSON array of [event, payload] pairs, which is then the batch in the
  // page. Nothing when none is pending; the queue is then idle, and the next push asks for a
  // delivery again.
  std::optional<std::string> take();

 private:
  struct Pending {
    std::string event;
    std::string payload;
  };
  struct Thinned {
    EventBound bound;
    std::deque<std::list<Pending>::iterator> waiting;  // oldest first
  };

  std::mutex mutex_;  // the shell's only lock; nothing else is taken while it is held
  std::list<Pending> pending_;
  std::vector<Thinned> thinned_;
  bool busy_ = false;  // a delivery is arranged or a batch is in the page
};

}  // namespace ostrel::desktop
