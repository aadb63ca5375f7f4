// Test-only entry point into the SEC client's retry loop: one GET with a
// given number of retries, the waits between attempts recorded instead of
// slept, so a test reads the whole backoff sequence in no time.
#include <Python.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "py/args.h"
#include "py/ref.h"
#include "sec/sec_client.h"
#include "testing_util.h"

namespace ombrix::testing {
namespace {

std::mutex g_waits_mutex;
std::vector<uint64_t> g_waits;

void record_wait(uint64_t ms) {
  std::lock_guard<std::mutex> lock(g_waits_mutex);
  g_waits.push_back(ms);
}

// sec_backoff_waits(url, retries) -> (waits in ms, error text or None)
PyObject* sec_backoff_waits(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<py::Param, 2> kParams{{{"url", py::ParamKind::Positional, true},
                                                     {"retries", py::ParamKind::Positional, true}}};
  PyObject* a[2] = {};
  if (!py::parse_args("sec_backoff_waits", kParams, args, nargs, kwnames, a)) return nullptr;
  std::string url;
  uint64_t retries = 0;
  if (!py::arg_str(a[0], "url", url) || !py::arg_u64(a[1], "retries", retries)) return nullptr;
  std::string error;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(g_waits_mutex);
    g_waits.clear();
  }
  Py_BEGIN_ALLOW_THREADS
  sec::set_backoff_wait(&record_wait);
  auto client = sec::SecClient::create("ombrix tests test@example.com", 1000, retries);
  if (!client) {
    failed = true;
    error = client.error().message();
  } else if (auto r = client->get(url); !r) {
    failed = true;
    error = r.error().message();
  }
  sec::set_backoff_wait(nullptr);
  Py_END_ALLOW_THREADS
  py::Ref waits = py::Ref::steal(PyList_New(0));
  if (!waits) return nullptr;
  std::lock_guard<std::mutex> lock(g_waits_mutex);
  for (uint64_t ms : g_waits) {
    py::Ref v = py::Ref::steal(PyLong_FromUnsignedLongLong(ms));
    if (!v || PyList_Append(waits.get(), v.get()) < 0) return nullptr;
  }
  py::Ref err = failed ? py::Ref::steal(str_of(error)) : py::Ref::borrow(Py_None);
  if (!err) return nullptr;
  return PyTuple_Pack(2, waits.get(), err.get());
}

std::array<PyMethodDef, 1> g_defs{{
    py::fast_method("sec_backoff_waits", sec_backoff_waits, "sec_backoff_waits(url, retries)\n--\n\n"),
}};

}  // namespace
}  // namespace ombrix::testing

extern "C" int ombrix_testing_add_sec(PyObject* module) { return ombrix::testing::add_functions(module, ombrix::testing::g_defs); }
