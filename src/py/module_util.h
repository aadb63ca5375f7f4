// Building the module and its submodules: the add operation, heap types and
// the per-object access rule shared by every class.
#pragma once

#include <Python.h>

#include <unistd.h>

#include <cstdint>

namespace ombrix::py {

// Sets `module.name = obj` and appends `name` to the module's `__all__`
// (created as an empty list on the first add). Steals `obj` in every case.
// Returns -1 with the Python error set on failure.
int module_add(PyObject* module, const char* name, PyObject* obj);

// Creates a submodule named `short_name`, lets `fill` add its entries (with
// module_add), attaches it to `parent` under its name and enters it into
// sys.modules as "ombrix.<short_name>". Returns -1 on failure.
int add_submodule(PyObject* parent, const char* short_name, int (*fill)(PyObject* submodule));

// Creates a heap type once per process and returns a borrowed reference to
// it afterwards. `spec` carries no Py_TPFLAGS_BASETYPE, so Python code cannot
// subclass it.
PyObject* heap_type(PyObject** cache, PyType_Spec* spec);

// The access rule of every class: a call takes a shared claim (reads) or an
// exclusive claim (changes) for its duration. A shared claim fails with
// RuntimeError "Already mutably borrowed" while an exclusive one is held; an
// exclusive claim fails with "Already borrowed" while any claim is held, so a
// re-entrant write from a callback reads the same whatever the outer call is.
class BorrowFlag {
 public:
  bool try_shared() {
    wait_while([&] { return state_ < 0; });
    if (state_ < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    ++state_;
    return true;
  }
  bool try_exclusive() {
    wait_while([&] { return state_ != 0; });
    if (state_ != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
    state_ = -1;
    return true;
  }
  void release_shared() { --state_; }
  void release_exclusive() { state_ = 0; }

  // A holder that runs engine work without the interpreter lock says so for
  // that time: a conflicting claim from another thread then waits for it
  // (the work ends without running Python code) instead of failing. Only
  // another thread can meet such a holder, so re-entrant calls from
  // callbacks still fail at once.
  void begin_unlocked_work() { ++unlocked_holders_; }
  void end_unlocked_work() { --unlocked_holders_; }

 private:
  template <class Conflict>
  void wait_while(Conflict conflict) {
    // Every field is read and written with the interpreter lock held.
    while (conflict() && unlocked_holders_ > 0) {
      Py_BEGIN_ALLOW_THREADS
      ::usleep(200);
      Py_END_ALLOW_THREADS
    }
  }
  int64_t state_ = 0;  // >0: shared claims, -1: exclusive
  int64_t unlocked_holders_ = 0;
};

// RAII claims; test ok() right after construction.
class SharedClaim {
 public:
  explicit SharedClaim(BorrowFlag& f) : f_(f), ok_(f.try_shared()) {}
  ~SharedClaim() { if (ok_) f_.release_shared(); }
  SharedClaim(const SharedClaim&) = delete;
  SharedClaim& operator=(const SharedClaim&) = delete;
  bool ok() const { return ok_; }

 private:
  BorrowFlag& f_;
  bool ok_;
};

class ExclusiveClaim {
 public:
  explicit ExclusiveClaim(BorrowFlag& f) : f_(f), ok_(f.try_exclusive()) {}
  ~ExclusiveClaim() { if (ok_) f_.release_exclusive(); }
  ExclusiveClaim(const ExclusiveClaim&) = delete;
  ExclusiveClaim& operator=(const ExclusiveClaim&) = delete;
  bool ok() const { return ok_; }

 private:
  BorrowFlag& f_;
  bool ok_;
};

}  // namespace ombrix::py
