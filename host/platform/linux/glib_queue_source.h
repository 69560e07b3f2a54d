#pragma once

#include <glib.h>

#include "host/runtime/main_queue.h"

namespace keln::host {

// Drives a main queue from the GLib main loop of the default context: a source that is ready
// when a job waits or a timer is due, sleeps until the queue's next deadline, and is woken by
// the queue's posts from any thread. The queue must run on the real clock and outlive the source.
class GlibQueueSource {
 public:
  explicit GlibQueueSource(MainQueue& queue);
  ~GlibQueueSource();
  GlibQueueSource(const GlibQueueSource&) = delete;
  GlibQueueSource& operator=(const GlibQueueSource&) = delete;

 private:
  MainQueue& queue_;
  GSource* source_;
};

}  // namespace keln::host
