// The unit of work handed to a worker pool.
#pragma once

#include <string>

#include "logging/format.h"

namespace pool {

// Every unit of work a pool runs. Tasks travel as std::shared_ptr<Task>: the
// submitter, the pool and the worker running it share the object.
// Outcomes (success, failure, logging, offset commits) are the task's own
// business; the pool neither sees nor reports them.
class Task {
 public:
  virtual ~Task() = default;
  // Performs the work. Called once, on a worker thread.
  virtual void Execute() = 0;
  // Text form written into the pool's log lines.
  virtual std::string String() const { return "{}"; }
  // Whether dropping the task unrun loses nothing for good (its work comes
  // back by itself, e.g. an event consumed again from an uncommitted
  // position). Dropped tasks that are not replayable count as data loss.
  virtual bool Replayable() const { return false; }
};

// Writes a task's text form into a log line only when the line is written:
// String() may be large (an event carries its whole payload).
struct TaskText {
  const Task* task;
};

inline void FormatValue(logging::Out& out, const TaskText& t, bool /*plus*/) {
  if (t.task == nullptr) {
    out += "<nil>";
  } else {
    out += t.task->String();
  }
}

}  // namespace pool
