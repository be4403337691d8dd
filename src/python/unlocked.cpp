/*
 * Records the main thread's ident once at module start, so each SignalWatch can tell when it is
 * built whether its work may be polled. On the main thread its check briefly takes the lock, runs
 * pending signal handlers and keeps a raised exception, which reraise restores once unlocked holds
 * the lock again.
 */
#include "python/unlocked.hpp"

#include <pythread.h>

namespace korva::py {

namespace {

unsigned long g_main_thread = 0;

}  // namespace

bool init_unlocked() {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!threading) return false;
  Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return false;
  Ref ident = Ref::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return false;
  g_main_thread = PyLong_AsUnsignedLong(ident.get());
  return !PyErr_Occurred();
}

namespace detail {

// Compared once per watch: a watch built on any other thread gives a null poll below.
SignalWatch::SignalWatch() : main_thread_(PyThread_get_thread_ident() == g_main_thread) {}

InterruptScope::Poll SignalWatch::poll() const {
  // A null poll leaves the scope unpolled, since other threads never run signal handlers.
  return main_thread_ ? &SignalWatch::check : nullptr;
}

bool SignalWatch::check(void* self) {
  auto* watch = static_cast<SignalWatch*>(self);
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool stop = PyErr_CheckSignals() < 0;
  if (stop) watch->raised_ = take_exception();
  PyGILState_Release(state);
  return stop;
}

bool SignalWatch::reraise() {
  if (!raised_) return false;
  restore_exception(std::move(raised_));
  return true;
}

}  // namespace detail

}  // namespace korva::py
