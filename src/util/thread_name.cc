/*
 * Names a given thread or the calling one through one shared helper.
 */
#include "util/thread_name.h"

#include <pthread.h>

#include <string>

namespace zududor::util {
namespace {

void name(pthread_t thread, std::string_view text) {
  // pthread_setname_np refuses a name over 15 bytes outright, so a longer one is cut first.
  const std::string kept(text.substr(0, 15));
  ::pthread_setname_np(thread, kept.c_str());
}

}  // namespace

void name_thread(std::thread& thread, std::string_view text) { name(thread.native_handle(), text); }

void name_this_thread(std::string_view text) { name(::pthread_self(), text); }

}  // namespace zududor::util
