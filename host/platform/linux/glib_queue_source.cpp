/*
 * Lets the GLib main loop run a main queue's jobs. Before each sleep the loop asks the queue for
 * ready work or its next deadline, and afterwards it asks again and runs what is ready; a post
 * from elsewhere ends the sleep through the wake-up callback.
 */
#include "host/platform/linux/glib_queue_source.h"

#include <algorithm>
#include <chrono>

namespace keln::host {
namespace {

struct QueueSource {
  // Has to stay the first member: GLib allocates the whole struct but hands out a GSource pointer,
  // which queueOf casts back.
  GSource base;
  MainQueue* queue;
};

MainQueue& queueOf(GSource* source) { return *reinterpret_cast<QueueSource*>(source)->queue; }

gboolean prepare(GSource* source, gint* timeout) {
  auto& queue = queueOf(source);
  if (queue.hasReady()) {
    *timeout = 0;
    return TRUE;
  }
  *timeout = -1;
  if (const auto deadline = queue.nextDeadline()) {
    // Rounding up turns 0.4 ms into 1 ms; rounding down would give 0 and keep the loop spinning
    // until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - queue.clock().now());
    *timeout = static_cast<gint>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, G_MAXINT));
  }
  return FALSE;
}

gboolean check(GSource* source) { return queueOf(source).hasReady(); }

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  queueOf(source).runReady();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs queueSourceFuncs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

}  // namespace

GlibQueueSource::GlibQueueSource(MainQueue& queue)
    : queue_(queue), source_(g_source_new(&queueSourceFuncs, sizeof(QueueSource))) {
  reinterpret_cast<QueueSource*>(source_)->queue = &queue_;
  g_source_set_name(source_, "keln main queue");
  g_source_attach(source_, nullptr);
  // Safe from any thread, and quick: it only writes to the context's wake-up descriptor.
  queue_.setWakeup([] { g_main_context_wakeup(nullptr); });
}

GlibQueueSource::~GlibQueueSource() {
  queue_.setWakeup({});
  g_source_destroy(source_);
  g_source_unref(source_);
}

}  // namespace keln::host
