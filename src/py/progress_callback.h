// PyProgressCallback: the ProgressSink that hands each progress event to a
// Python callable as a dict and turns a pending interrupt (Ctrl-C) into a
// stop request.
//
// emit may be called from any thread; it takes the interpreter lock for the
// call. A callable that raises never stops the work (its exception is
// discarded); only an interrupt does: one pending when the event comes (the
// event is then not delivered), or a KeyboardInterrupt out of the callable,
// which is where Python runs the handler of a Ctrl-C pressed meanwhile.
#pragma once

#include <Python.h>

#include "graph/io/ntriples/progress.h"
#include "py/ref.h"

namespace ombrix::py {

class PyProgressCallback final : public ProgressSink {
 public:
  // `callable` passed PyCallable_Check; a strong reference is kept.
  explicit PyProgressCallback(PyObject* callable) : callable_(Ref::borrow(callable)) {}
  ~PyProgressCallback() override;
  bool emit(const ProgressEvent& event) override;

 private:
  Ref callable_;
};

// The event's dict ("kind", "phase", ... in insertion order); insertions
// that fail are skipped. New reference, or nullptr.
PyObject* progress_event_dict(const ProgressEvent& event);

}  // namespace ombrix::py
