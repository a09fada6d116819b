/*
 * Collects events from several threads and turns them into JSON batches for the page. push appends
 * under the lock and thins bounded events; take empties the queue with one swap. They share busy_:
 * push sets it, and a take that finds nothing pending clears it, so take must be called again
 * after each batch.
 */
#include "desktop/shell/page_events.hpp"

#include <utility>

#include "base/json.hpp"

namespace ostrel::desktop {

PageEventQueue::PageEventQueue(std::vector<EventBound> bounds) {
  for (EventBound& bound : bounds) thinned_.push_back(Thinned{std::move(bound), {}});
}

bool PageEventQueue::push(std::string event, std::string payload) {
  std::lock_guard lock(mutex_);
  auto added = pending_.insert(pending_.end(), Pending{std::move(event), std::move(payload)});
  for (Thinned& thinned : thinned_) {
    if (thinned.bound.event != added->event) continue;
    thinned.waiting.push_back(added);
    if (thinned.waiting.size() > thinned.bound.keep_last) {
      // Erasing from a list leaves iterators to other elements valid, so with keep_last 2 a third
      // waiting event removes just the first.
      pending_.erase(thinned.waiting.front());
      thinned.waiting.pop_front();
    }
    break;
  }
  return !std::exchange(busy_, true);
}

std::optional<std::string> PageEventQueue::take() {
  std::list<Pending> batch;
  {
    std::lock_guard lock(mutex_);
    busy_ = !pending_.empty();
    if (!busy_) return std::nullopt;
    batch.swap(pending_);
    // These iterators now point into batch, which ends with this call; a later push must not erase
    // through them.
    for (Thinned& thinned : thinned_) thinned.waiting.clear();
  }
  // Put together outside the lock: the relays go on queueing meanwhile.
  std::size_t size = 2;
  for (const Pending& event : batch) size += event.event.size() + event.payload.size() + 8;
  std::string text;
  text.reserve(size);
  text += '[';
  for (const Pending& event : batch) {
    if (text.size() > 1) text += ',';
    text += '[';
    text += to_compact(Json(event.event));
    text += ',';
    text += event.payload;
    text += ']';
  }
  text += ']';
  return text;
}

}  // namespace ostrel::desktop
